#include "libpal/env/cond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "libpal/env/clock.h"
#include "support/time_bound.h"

namespace {

class PcondTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(c_, nullptr); }
  void TearDown() override { pcond_free(c_); }
  pcond_ctx* c_ = pcond_new();
};

TEST_F(PcondTest, SignalIsKeptUntilOneWaitConsumesIt) {
  EXPECT_EQ(pcond_signal(c_), 0);
  EXPECT_EQ(pcond_signal(c_), 0);  // signals do not count up
  EXPECT_EQ(pcond_wait(c_, 0), 0);
  EXPECT_EQ(pcond_wait(c_, 0), -2);
}

TEST_F(PcondTest, ResetDropsAPendingSignal) {
  EXPECT_EQ(pcond_signal(c_), 0);
  EXPECT_EQ(pcond_reset(c_), 0);
  EXPECT_EQ(pcond_wait(c_, 0), -2);
}

TEST_F(PcondTest, TimedWaitLastsItsTime) {
  uint64_t t0 = os_clock_ms();
  EXPECT_EQ(pcond_wait(c_, 30), -2);
  uint64_t spent = os_clock_ms() - t0;
  EXPECT_GE(spent, 30u);
  QV_EXPECT_TIME_WITHIN(static_cast<double>(spent), qv_test::measured_sleep_ms(30));
}

TEST_F(PcondTest, UnlimitedWaitEndsOnSignalFromAnotherThread) {
  std::atomic<int> result{1};
  std::thread waiter([&] { result = pcond_wait(c_, -1); });
  os_sleep_ms(20);
  EXPECT_EQ(result.load(), 1) << "the wait must not return before the signal";
  EXPECT_EQ(pcond_signal(c_), 0);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST_F(PcondTest, OneSignalReleasesOneWait) {
  std::atomic<int> ok{0}, timed_out{0};
  auto wait = [&] {
    int r = pcond_wait(c_, 300);
    (r == 0 ? ok : timed_out)++;
  };
  std::thread a(wait), b(wait);
  os_sleep_ms(20);
  EXPECT_EQ(pcond_signal(c_), 0);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(timed_out.load(), 1);
}

TEST(PlMutex, LockUnlockAndNullHandles) {
  pl_mutex* m = mutex_malloc();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mutex_lock(m), 1);
  EXPECT_EQ(mutex_unlock(m), 1);
  EXPECT_EQ(mutex_lock(nullptr), 0);
  EXPECT_EQ(mutex_unlock(nullptr), 0);
  EXPECT_EQ(mutex_timedlock(nullptr, nullptr), 0);
  mutex_free(m);
  mutex_free(nullptr);
}

TEST(PlMutex, TimedLockGivesUpAtTheDeadline) {
  pl_mutex* m = mutex_malloc();
  ASSERT_EQ(mutex_lock(m), 1);
  std::atomic<int> got{-1};
  uint64_t spent = 0;
  std::thread other([&] {
    os_timespec d;
    os_deadline_ms(&d, 30);
    struct timespec ts = {static_cast<time_t>(d.tv_sec), static_cast<long>(d.tv_nsec)};
    uint64_t t0 = os_clock_ms();
    got = mutex_timedlock(m, &ts);
    spent = os_clock_ms() - t0;
  });
  other.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_GE(spent, 25u);
  EXPECT_EQ(mutex_unlock(m), 1);
  struct timespec far = {static_cast<time_t>(os_time_sec() + 10), 0};
  EXPECT_EQ(mutex_timedlock(m, &far), 1);
  EXPECT_EQ(mutex_unlock(m), 1);
  struct timespec never = {std::numeric_limits<time_t>::max(), 0};
  EXPECT_EQ(mutex_timedlock(m, &never), 1);
  EXPECT_EQ(mutex_unlock(m), 1);
  mutex_free(m);
}

}  // namespace
