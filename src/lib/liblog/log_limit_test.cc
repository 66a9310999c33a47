// The limit on lines peers can make the process write, on a clock of the test's own (seconds far
// from the wall clock's, so that no other line of the process shares them): twenty a second,
// beside them the first warning about each source not heard from in a minute (four a second), the
// count of those left out before the next line written or at a timer's call, levels the log
// does not write counted nowhere, and the lines of a thread that serves a peer not yet known.
#include "liblog/log_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "liblog/liblog.h"
#include "support/log_capture.h"

namespace {

constexpr uint64_t kBase = uint64_t{1} << 50;  // ms of the test's clock
constexpr uint64_t kSecond = 1000;

// The lines of the count of those left out that a capture holds, and their sum.
int left_out_counted(int* lines = nullptr) {
  int sum = 0, n = 0;
  for (const std::string& m : log_capture::messages()) {
    const size_t at = m.find(" lines about peers' connections and logins were left out");
    if (at == std::string::npos) continue;
    sum += std::stoi(m.substr(0, at));
    n++;
  }
  if (lines != nullptr) *lines = n;
  return sum;
}

TEST(LogLimit, TwentyASecondAndTheFirstOfEachSource) {
  const int level = log_get_level(nullptr);
  (void)log_set_level(nullptr, LV_VERB);
  log_capture cap;
  const uint64_t t = kBase;
  // Sources 1 and 2 have had lines written this minute; 100 to 104 have not.
  ASSERT_TRUE(log_limit_due_from(LV_WARN, 1, t));
  ASSERT_TRUE(log_limit_due_from(LV_WARN, 2, t));
  int due = 2;
  for (int i = 0; i < 40; i++) due += log_limit_due_from(LV_WARN, 1, t + 10) ? 1 : 0;
  EXPECT_EQ(LOG_LIMIT_PER_SEC, due);
  // Past the second's twenty: the first line of a source not heard from, four of them; a source
  // heard from this minute, and a line of no known source, are left out.
  EXPECT_FALSE(log_limit_due_from(LV_WARN, 2, t + 20));
  EXPECT_FALSE(log_limit_due_from(LV_WARN, 0, t + 20));
  for (uint64_t s = 100; s < 100 + LOG_LIMIT_FIRST_PER_SEC; s++) {
    EXPECT_TRUE(log_limit_due_from(LV_ERR, s, t + 30)) << s;
    EXPECT_FALSE(log_limit_due_from(LV_ERR, s, t + 31)) << s;  // its first line is written
  }
  EXPECT_FALSE(log_limit_due_from(LV_WARN, 100 + LOG_LIMIT_FIRST_PER_SEC, t + 40));
  // A line below warn level is never a source's first: a source's refusal is what names it.
  EXPECT_FALSE(log_limit_due_from(LV_DBG, 200, t + 41));
  // A level the log does not write is neither written nor counted.
  (void)log_set_level(nullptr, LV_WARN);
  EXPECT_FALSE(log_limit_due_from(LV_DBG, 999, t + 50));
  (void)log_set_level(nullptr, LV_VERB);
  // The first line written in the next second comes after the count of those left out, once a
  // second: every line is written or counted, once.
  const int left = 40 - (LOG_LIMIT_PER_SEC - 2) + 2 + LOG_LIMIT_FIRST_PER_SEC + 2;
  EXPECT_EQ(0, left_out_counted());
  EXPECT_TRUE(log_limit_due_from(LV_WARN, 1, t + kSecond));
  int lines = 0;
  EXPECT_EQ(left, left_out_counted(&lines)) << log_capture::all();
  EXPECT_EQ(1, lines);
  // Lines left out later in that second are counted at the next one's first.
  for (int i = 0; i < LOG_LIMIT_PER_SEC; i++) (void)log_limit_due_from(LV_WARN, 1, t + kSecond + 2);
  EXPECT_EQ(left, left_out_counted(&lines));
  EXPECT_EQ(1, lines);
  // With no line after them, they are counted by a timer's call in a later second, once.
  log_limit_count(t + kSecond + 3);
  EXPECT_EQ(left, left_out_counted(&lines)) << "counted in the second they were left out in";
  log_limit_count(t + 2 * kSecond);
  const int with_later = left_out_counted(&lines);
  EXPECT_GT(with_later, left) << log_capture::all();
  EXPECT_EQ(2, lines);
  log_limit_count(t + 3 * kSecond);
  EXPECT_EQ(with_later, left_out_counted(&lines)) << "nothing left out since";
  EXPECT_EQ(2, lines);
  // A minute after its last line, a source's first line is due again beyond the second's twenty;
  // one with a line within the minute is not.
  const uint64_t later = t + LOG_LIMIT_WINDOW_S * kSecond;
  for (int i = 0; i < LOG_LIMIT_PER_SEC; i++) EXPECT_TRUE(log_limit_due_from(LV_WARN, 0, later));
  EXPECT_FALSE(log_limit_due_from(LV_WARN, 1, later + 1));
  EXPECT_TRUE(log_limit_due_from(LV_WARN, 2, later + 2));
  (void)log_set_level(nullptr, level);
}

// A critical line is never held: it ends the process, or reports its crash from the thread that
// made it, which may be one serving a peer not yet known (log_limit_pass asks here) while a
// flood has taken the second's lines.
TEST(LogLimit, ACriticalLineIsNeverHeld) {
  const int level = log_get_level(nullptr);
  (void)log_set_level(nullptr, LV_DBG);
  log_capture cap;
  const uint64_t t = kBase + 1000 * kSecond;
  for (int i = 0; i < 2 * LOG_LIMIT_PER_SEC; i++) (void)log_limit_due_from(LV_WARN, 0, t);
  EXPECT_FALSE(log_limit_due_from(LV_ERR, 0, t));
  for (int i = 0; i < 3; i++) EXPECT_TRUE(log_limit_due_from(LV_CRIT, 0, t + 1)) << i;
  (void)log_set_level(nullptr, level);
}

// A thread that serves a peer not yet known says so with a scope: every line it logs is held to
// the limit, whichever module writes it, until the peer has proven who it is; a thread with no
// scope writes every line its level lets through.
TEST(LogLimit, AThreadServingAPeerIsHeldToIt) {
  const int level = log_get_level(nullptr);
  (void)log_set_level(nullptr, LV_DBG);
  const auto lines = [] {
    log_capture cap;
    for (int i = 0; i < 3 * LOG_LIMIT_PER_SEC; i++) LOGW("test", "a warning %d\n", i);
    for (int i = 0; i < 3 * LOG_LIMIT_PER_SEC; i++) LOGD("test", "a detail %d\n", i);
    LOGV("test", "below the level\n");
    return std::make_pair(log_capture::count_at(LV_WARN, "a warning"),
                          log_capture::count_at(LV_DBG, "a detail"));
  };
  const auto free_lines = lines();
  EXPECT_EQ(3u * LOG_LIMIT_PER_SEC, free_lines.first);
  EXPECT_EQ(3u * LOG_LIMIT_PER_SEC, free_lines.second);
  {
    const log_limit_scope peer(0);
    const auto held = lines();
    // One second's twenty, its details half of them at most; the next second's too when the
    // lines crossed into it.
    EXPECT_GE(held.first, static_cast<size_t>(LOG_LIMIT_PER_SEC / 2));
    EXPECT_LE(held.first + held.second, 2u * LOG_LIMIT_PER_SEC);
    EXPECT_LE(held.second, static_cast<size_t>(LOG_LIMIT_PER_SEC));
    log_limit_lift();
    EXPECT_EQ(free_lines, lines());
  }
  EXPECT_EQ(free_lines, lines());
  (void)log_set_level(nullptr, level);
}

}  // namespace
