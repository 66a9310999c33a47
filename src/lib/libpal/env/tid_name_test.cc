#include "libpal/env/tid_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "support/wait_until.h"

namespace {

using testing::MatchesRegex;

std::string label() {
  char buf[300];
  return os_thread_name_get(buf, sizeof(buf));
}

TEST(ThreadName, NamedThreadReadsNameCrcAndId) {
  std::thread([] {
    std::string tid = std::to_string(os_gettid());
    EXPECT_EQ(label(), tid) << "an unnamed thread shows its bare id";
    ASSERT_EQ(os_thread_name_set("listen"), 0);
    EXPECT_THAT(label(), MatchesRegex("listen_[0-9a-f]{4}_" + tid));
    // The OS name of a thread other than the initial one is the label (it fits 15 bytes).
    char os_name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), os_name, sizeof(os_name)), 0);
    EXPECT_THAT(os_name, MatchesRegex("listen_[0-9a-f]{4}"));
    // A second name replaces the first.
    ASSERT_EQ(os_thread_name_set("work"), 0);
    EXPECT_THAT(label(), MatchesRegex("work_[0-9a-f]{4}_" + tid));
    EXPECT_EQ(os_thread_name_del(), 0);
    EXPECT_EQ(label(), tid);
  }).join();
}

TEST(ThreadName, NamesArePerThread) {
  std::string a, b;
  std::thread ta([&] {
    (void)os_thread_name_set("alpha");
    os_sleep_ms(10);
    a = label();
    (void)os_thread_name_del();
  });
  std::thread tb([&] {
    (void)os_thread_name_set("beta");
    os_sleep_ms(10);
    b = label();
    (void)os_thread_name_del();
  });
  ta.join();
  tb.join();
  EXPECT_THAT(a, MatchesRegex("alpha_[0-9a-f]{4}_[0-9]+"));
  EXPECT_THAT(b, MatchesRegex("beta_[0-9a-f]{4}_[0-9]+"));
}

TEST(ThreadName, LongLabelKeptInMapButNotGivenToTheOs) {
  std::thread([] {
    char before[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), before, sizeof(before)), 0);
    ASSERT_EQ(os_thread_name_set("a_rather_long_thread_name"), 0);
    EXPECT_THAT(label(), MatchesRegex("a_rather_long_thread_name_[0-9a-f]{4}_[0-9]+"));
    char after[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), after, sizeof(after)), 0);
    EXPECT_STREQ(after, before);
    (void)os_thread_name_del();
  }).join();
}

TEST(ThreadName, ShortBufferGetsNoPartialLabel) {
  std::thread([] {
    ASSERT_EQ(os_thread_name_set("listen"), 0);
    char buf[8];
    os_thread_name_get(buf, sizeof(buf));
    EXPECT_STREQ(buf, "") << "the strict write empties a buffer that is too small";
    (void)os_thread_name_del();
  }).join();
}

// Allocations of a thread that sets t_slow_allocs take a while, so others can arrive meanwhile.
thread_local bool t_slow_allocs = false;
void* slow_malloc(size_t size) {
  if (t_slow_allocs) os_sleep_ms(20);
  return std::malloc(size);
}
void* plain_realloc(void* ptr, size_t size) {
  return std::realloc(ptr, size);
}
void plain_free(void* ptr) {
  std::free(ptr);
}

// The map is made on first use, and the platform's start already uses it (its signal thread is
// named); a test of the first use re-executes into a process where the platform has not started.
struct before_platform_start {
  before_platform_start() { setenv("QV_TEST_BEFORE_START", "1", 1); }
  ~before_platform_start() { unsetenv("QV_TEST_BEFORE_START"); }
};

// Threads that arrive while the first one is still making the map wait for it instead of being
// refused. The map is made once per process, so this runs in a fresh one.
TEST(ThreadNameDeathTest, LateArrivalsWaitForTheMapBeingMade) {
  before_platform_start fresh;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pl_malloc_init(slow_malloc, plain_realloc, plain_free);
        std::atomic<bool> started{false};
        std::atomic<int> refused{0};
        std::thread first([&] {
          t_slow_allocs = true;
          started = true;
          if (os_thread_name_set("first") != 0) refused++;
          t_slow_allocs = false;
        });
        if (!qv_test::wait_until([&] { return started.load(); })) std::exit(2);
        os_sleep_ms(5);
        std::vector<std::thread> late;
        for (int i = 0; i < 8; i++) {
          late.emplace_back([&] {
            if (os_thread_name_set("late") != 0) refused++;
          });
        }
        first.join();
        for (std::thread& t : late) t.join();
        std::exit(refused.load());
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadNameDeathTest, ClosedMapAnswersAtOnce) {
  // Closing is for good, so it runs in a child process.
  EXPECT_EXIT(
      {
        (void)os_thread_name_set("main");
        os_thread_name_exit();
        bool ok = os_thread_name_set("late") == -1 && label() == std::to_string(os_gettid()) &&
                  os_thread_name_del() == 0;
        os_thread_name_exit();  // a second close is harmless
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Holds the thread that makes the map in its first allocation, so that a second thread names
// itself while the map is still being made.
thread_local bool t_hold_first_alloc = false;
std::atomic<bool> g_making{false};

void* holding_malloc(size_t size) {
  if (t_hold_first_alloc) {
    t_hold_first_alloc = false;
    g_making = true;
    os_sleep_ms(100);
  }
  return std::malloc(size);
}

// Fails the first allocation of a thread that asked for it.
thread_local bool t_fail_first_alloc = false;

void* failing_malloc(size_t size) {
  if (t_fail_first_alloc) {
    t_fail_first_alloc = false;
    return nullptr;
  }
  return std::malloc(size);
}

// 0 when a map that cannot be made refuses names, and the logged failure (whose line asks for
// the thread's label) does not wait for the creation it is part of.
int name_when_the_map_cannot_be_made() {
  pl_malloc_init(failing_malloc, std::realloc, std::free);
  t_fail_first_alloc = true;
  bool ok = os_thread_name_set("alpha") == -1 && label() == std::to_string(os_gettid());
  return ok ? 0 : 1;
}

// Two threads name themselves while the first of them is still making the map; 0 when both
// names were kept.
int name_two_threads_during_first_use() {
  pl_malloc_init(holding_malloc, std::realloc, std::free);
  int ra = -1;
  int rb = -1;
  std::string a;
  std::string b;
  std::thread ta([&] {
    t_hold_first_alloc = true;
    ra = os_thread_name_set("alpha");
    a = label();
  });
  const bool making = qv_test::wait_until([] { return g_making.load(); });
  std::thread tb([&] {
    rb = os_thread_name_set("beta");
    b = label();
  });
  ta.join();
  tb.join();
  if (!making) return 2;
  return ra == 0 && rb == 0 && a.starts_with("alpha_") && b.starts_with("beta_") ? 0 : 1;
}

TEST(ThreadNameDeathTest, NamingDuringTheFirstUseWaitsForTheMap) {
  before_platform_start fresh;
  // The map is made on first use, so this runs in a fresh process: re-executed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(name_two_threads_during_first_use()), testing::ExitedWithCode(0), "");
}

TEST(ThreadNameDeathTest, MapThatCannotBeMadeRefusesNames) {
  before_platform_start fresh;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(name_when_the_map_cannot_be_made()), testing::ExitedWithCode(0),
              "mutex_malloc");
}

}  // namespace
