#include "libpal/env/clock.h"
#include "support/time_bound.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>

namespace {

TEST(OsClock, TimespecAddMs) {
  struct Case {
    os_timespec in;
    int64_t ms;
    os_timespec want;
  } cases[] = {
      {{1, 999000000}, 1, {2, 0}},
      {{1, 0}, 0, {1, 0}},
      {{0, 600000000}, 1500, {2, 100000000}},
      {{5, 999999999}, 999, {6, 998999999}},
      {{7, 123}, 3000, {10, 123}},
      {{7, 123}, -1, {INT64_MAX, 0}},
      // Past the farthest time the result stays the farthest time.
      {{INT64_MAX, 0}, 1, {INT64_MAX, 0}},
      {{INT64_MAX, 0}, INT64_MAX, {INT64_MAX, 0}},
      {{INT64_MAX - 1, 600000000}, 1300, {INT64_MAX, 0}},
      {{INT64_MAX - 2, 600000000}, 1300, {INT64_MAX - 1, 900000000}},
      {{INT64_MIN + 1, 0}, -2000, {INT64_MIN, 0}},
      // Negative amounts borrow a second instead of leaving negative nanoseconds.
      {{10, 0}, -1500, {8, 500000000}},
      {{10, 100}, -2, {9, 998000100}},
      {{0, 0}, -1000, {-1, 0}},
      {{5, 999999999}, -999, {5, 999999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.tv_sec << "." << c.in.tv_nsec << " + " << c.ms);
    os_timespec t = c.in;
    EXPECT_EQ(os_timespec_add_ms(&t, c.ms), &t);
    EXPECT_EQ(t.tv_sec, c.want.tv_sec);
    EXPECT_EQ(t.tv_nsec, c.want.tv_nsec);
  }
}

TEST(OsClock, MonotonicUnitsAgree) {
  uint64_t ns = os_clock_ns();
  uint64_t us = os_clock_us();
  uint64_t ms = os_clock_ms();
  EXPECT_LE(ns / 1000, us);
  EXPECT_LE(us / 1000, ms);
  EXPECT_LE(ms, os_clock_ns() / 1000000);
  os_timeval tv;
  EXPECT_EQ(os_gettimeofday(&tv), 1);
  EXPECT_GE(tv.tv_usec, 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_LE(tv.tv_sec - os_time_sec(), 1);
  EXPECT_GT(os_uptime_ms(), 0u);
}

TEST(OsClock, SleepsLastTheirTime) {
  uint64_t t0 = os_clock_ms();
  os_sleep_ms(25);
  const uint64_t slept = os_clock_ms() - t0;
  EXPECT_GE(slept, 25u);
  t0 = os_clock_ms();
  os_sleep_f(0.03);
  EXPECT_GE(os_clock_ms() - t0, 30u);
  // Only -1 means for ever; other negative times do not sleep.
  t0 = os_clock_ms();
  os_sleep_f(-0.5);
  os_sleep_ms(-5);
  QV_EXPECT_TIME_WITHIN(static_cast<double>(os_clock_ms() - t0), static_cast<double>(slept));
}

TEST(OsClock, ThreadAndProcessIds) {
  EXPECT_EQ(os_getpid(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(os_gettid(), static_cast<uint32_t>(syscall(SYS_gettid)));
  uint32_t other = 0;
  std::thread([&] { other = os_gettid(); }).join();
  EXPECT_NE(other, os_gettid());
}

// The ids are kept per thread: a forked child must see its own, not its parent's.
TEST(OsClock, IdsAreFreshAfterFork) {
  (void)os_gettid();
  (void)os_getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = os_getpid() == static_cast<uint32_t>(getpid()) &&
              os_gettid() == static_cast<uint32_t>(syscall(SYS_gettid));
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
