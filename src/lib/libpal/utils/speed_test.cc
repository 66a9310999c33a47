// The speed meter driven without waiting (forced recomputations measure a span of one second),
// the progress line it draws, the rate limiter's sleeps, and the integer setting check.
#include "libpal/utils/speed.h"

#include <gtest/gtest.h>

#include <string>

#include "libpal/env/clock.h"
#include "libpal/utils/int_check.h"
#include "libpal/utils/rate_limit.h"
#include "support/log_capture.h"
#include "support/time_bound.h"

namespace {

constexpr uint64_t MiB = 1u << 20;

TEST(Speed, SummaryKeepsMinimumAndMaximumOfIntervalRates) {
  speed_param p{1, 0, nullptr};
  speed_ctx* s = speed_new(&p);
  ASSERT_NE(s, nullptr);
  speed_add(s, 10 * MiB);  // first report: computed at once over a span of 1 s
  speed_add(s, 30 * MiB);  // within the second: counted only
  testing::internal::CaptureStderr();
  speed_show_end(s);
  speed_add(s, 20 * MiB);
  speed_show_end(s);
  std::string drawn = testing::internal::GetCapturedStderr();
  EXPECT_EQ(drawn.substr(0, 1), "\r");
  EXPECT_NE(drawn.find("now=20.00MB/S"), std::string::npos) << drawn;
  EXPECT_STREQ(speed_get_summary(s),
               "all=62914560bytes (60M) avg=60.00MB/S min=10.00MB/S max=30.00MB/S");
  EXPECT_STREQ(speed_get_max_str(s), "30.00MB/S");
  EXPECT_STREQ(speed_get_now_str(s), "20.00MB/S");
  testing::internal::CaptureStderr();
  speed_free(s);
  drawn = testing::internal::GetCapturedStderr();
  EXPECT_EQ(drawn.back(), '\n');
  EXPECT_EQ(drawn.find('\n'), drawn.size() - 1);
}

TEST(Speed, ShorterLineIsPaddedOverTheLongerOne) {
  speed_param p{3, 0, " [suffix]"};
  speed_ctx* s = speed_new(&p);
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStderr();
  speed_show(s, 123456789);
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, "\rall=123456789 (1.23 Y) speed=123456789 B/S (1.23 Y) [suffix]");
  // No progress since: the rate drops to 0 and the line gets shorter.
  testing::internal::CaptureStderr();
  speed_show_end(s);
  std::string second = testing::internal::GetCapturedStderr();
  const std::string text = "\rall=123456789 (1.23 Y) speed=0 B/S (0 B) [suffix]";
  EXPECT_EQ(second, text + std::string(first.size() - text.size(), ' '));
  // The remembered length is the unpadded one.
  testing::internal::CaptureStderr();
  speed_show_end(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), text);
  testing::internal::CaptureStderr();
  speed_free(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), text + "\n");
}

TEST(Speed, PositionsModeIgnoresGoingBackAndBar) {
  speed_param p{3, 0, nullptr};
  speed_ctx* s = speed_new(&p);
  ASSERT_NE(s, nullptr);
  speed_add(s, 1000);
  speed_add(s, 400);  // lower than the last position: ignored
  EXPECT_EQ(s->all, 1000u);
  speed_add(s, 5000);
  EXPECT_EQ(s->all, 5000u);
  testing::internal::CaptureStderr();
  speed_show_end(s);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("speed=4000 B/S"), std::string::npos) << line;
  testing::internal::CaptureStderr();
  speed_free(s);
  (void)testing::internal::GetCapturedStderr();

  speed_param bar{4, 100, nullptr};
  s = speed_new(&bar);
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStderr();
  speed_show(s, 50);
  line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line, "\r100 50B/S [" + std::string(25, '=') + std::string(25, ' ') + "] 50.00% ");
  testing::internal::CaptureStderr();
  speed_free(s);
  (void)testing::internal::GetCapturedStderr();
}

TEST(RateLimit, SleepsWholeMultiplesOfTheChunkTime) {
  // sleep_ms: what the limiter sleeps by its rule; the time taken is at least min_ms and stays
  // within what a plain sleep of sleep_ms takes, with room.
  const struct {
    const char* what;
    uint64_t ago_ms, bytes, cap;
    uint64_t min_ms;
    int sleep_ms;
  } cases[] = {
      {"under twice the cap: no sleep", 100, 150000, 1000000, 0, 0},
      {"three times the cap: two chunk times", 100, 300000, 1000000, 190, 200},
      {"measured 0 ms counts as 1 ms", 0, 64000, 1000000, 55, 63},
      {"no cap", 0, 1u << 30, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    speed_limit lim;
    speed_limit_init(&lim, c.cap);
    lim.start = os_clock_ms() - c.ago_ms;
    uint64_t t0 = os_clock_ms();
    speed_limit_wait(&lim, c.bytes);
    uint64_t took = os_clock_ms() - t0;
    EXPECT_GE(took, c.min_ms);
    QV_EXPECT_TIME_WITHIN(static_cast<double>(took), qv_test::measured_sleep_ms(c.sleep_ms));
    if (c.cap != 0) {
      EXPECT_GE(lim.start, t0 + c.min_ms);
    }
  }
}

TEST(IntCheck, ClampsWithWarning) {
  log_capture cap;
  EXPECT_EQ(var_int_check(0, "read_timeout", 1, 600, 15), 15);
  std::string log = cap.all();
  EXPECT_NE(log.find("[read_timeout]=0 < min=1 fix=15"), std::string::npos) << log;
  cap.clear();
  EXPECT_EQ(var_int_check(601, "read_timeout", 1, 600, 15), 15);
  log = cap.all();
  EXPECT_NE(log.find("[read_timeout]=601 > max=600 fix=15"), std::string::npos) << log;
  cap.clear();
  EXPECT_EQ(var_int_check(0, nullptr, 1, 600, 15), 15);
  EXPECT_EQ(cap.all(), "");
  EXPECT_EQ(var_int_check(600, "x", 1, 600, 15), 600);
  EXPECT_EQ(var_int_check(2000000000, "x", 1, 0, 15), 2000000000);
  EXPECT_EQ(var_int_check(-5, "x", -5, 0, 15), -5);
}

}  // namespace
