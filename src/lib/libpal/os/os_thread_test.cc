#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>

#include "libpal/env/clock.h"
#include "libpal/env/env_var.h"
#include "libpal/env/tid_name.h"
#include "support/log_capture.h"
#include "support/thread_names.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

long return_seven(void*) {
  return 7;
}

struct gate {
  std::atomic<bool> open{false};
  std::atomic<bool> done{false};
  char name[128] = {};
  size_t stack = 0;
};

long wait_for_gate(void* p) {
  auto* g = static_cast<gate*>(p);
  (void)os_thread_name_get(g->name, sizeof(g->name));
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &g->stack);
    (void)pthread_attr_destroy(&attr);
  }
  QV_EXPECT_EVENTUALLY(g->open.load());
  g->done.store(true);
  return 3;
}

// Runs until its owner gives up on it.
long until_stopped(void* p) {
  auto* g = static_cast<gate*>(p);
  QV_EXPECT_EVENTUALLY(os_thread_should_stop());
  g->done.store(true);
  return 0;
}

long exits_itself(void*) {
  os_thread_exit_self(0x100000009L);
}

TEST(OsThread, WaitReturnsTheValueOnceThenZero) {
  os_thread* th = os_thread_init("seven", return_seven, nullptr, 0);
  ASSERT_NE(th, nullptr);
  int v = -1;
  ASSERT_EQ(os_thread_wait(th, -1, &v), 0);
  EXPECT_EQ(v, 7);
  // A second wait finds the thread joined already.
  ASSERT_EQ(os_thread_wait(th, -1, &v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(os_thread_exit(th), 0);
}

TEST(OsThread, ZeroTimeoutChecksOnceAndNamesTheThread) {
  gate g;
  os_thread* th = os_thread_init("gated", wait_for_gate, &g, 0);
  ASSERT_NE(th, nullptr);
  uint64_t t0 = os_clock_ms();
  EXPECT_EQ(os_thread_wait(th, 0, nullptr), -2);
  EXPECT_EQ(os_thread_wait(th, 20, nullptr), -2);
  EXPECT_GE(os_clock_ms() - t0, 20u);
  g.open.store(true);
  int v = 0;
  ASSERT_EQ(os_thread_wait(th, qv_test::kWaitMs, &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(std::string(g.name).rfind("gated_", 0), 0u) << g.name;
#if defined(__SANITIZE_THREAD__)
  EXPECT_GE(g.stack, OS_THREAD_STACK_DEFAULT);  // the thread sanitizer enlarges small stacks
#else
  EXPECT_EQ(g.stack, OS_THREAD_STACK_DEFAULT);
#endif
  EXPECT_EQ(os_thread_exit(th), 0);
}

TEST(OsThread, ExitOnARunningThreadLeavesTheFreeToIt) {
  gate g;
  os_thread* th = os_thread_init("letgo", wait_for_gate, &g, 0);
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(os_thread_exit(th), -1);
  g.open.store(true);
  QV_EXPECT_EVENTUALLY(g.done.load());
  // The thread frees the handle as it ends (ASan reports a leak or double free otherwise).
  QV_EXPECT_EVENTUALLY(!qv_test::thread_alive("letgo"));
}

TEST(OsThread, TimedOutWaitStopsAndReleasesTheThread) {
  gate g;
  os_thread* th = os_thread_init("never", until_stopped, &g, 0);
  ASSERT_NE(th, nullptr);
  uint64_t t0 = os_clock_ms();
  EXPECT_EQ(os_thread_wait_kill_exit(th, 200, nullptr), -2);
  uint64_t spent = os_clock_ms() - t0;
  EXPECT_GE(spent, 200u);
  QV_EXPECT_TIME_WITHIN(static_cast<double>(spent), qv_test::measured_sleep_ms(200));
  QV_EXPECT_EVENTUALLY(g.done.load());
  QV_EXPECT_EVENTUALLY(!qv_test::thread_alive("never"));
}

TEST(OsThread, ExitSelfDeliversTheLow32Bits) {
  os_thread* th = os_thread_init("selfexit", exits_itself, nullptr, 0);
  ASSERT_NE(th, nullptr);
  int v = 0;
  ASSERT_EQ(os_thread_wait(th, qv_test::kWaitMs, &v), 0);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(os_thread_exit(th), 0);
}

TEST(OsThread, StackSizeFromTheEnvironment) {
  log_capture cap;
  ASSERT_EQ(os_setenv("QV_THREAD_STACK_SIZE", "1M", 1), 0);
  gate g;
  g.open.store(true);
  os_thread* th = os_thread_init("bigstack", wait_for_gate, &g, 0);
  (void)os_unsetenv("QV_THREAD_STACK_SIZE");
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(os_thread_wait_kill_exit(th, 5000, nullptr), 0);
  EXPECT_EQ(g.stack, 1048576u);
  EXPECT_TRUE(cap.has("QV_ENV_STACK_SIZE=1048576")) << cap.all();

  // A caller's size wins; one below the platform minimum leaves the platform default.
  gate small;
  small.open.store(true);
  th = os_thread_init("tiny", wait_for_gate, &small, 16);
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(os_thread_wait_kill_exit(th, 5000, nullptr), 0);
  EXPECT_GT(small.stack, 16u);
}

TEST(OsThread, OverlongNameRunsUnnamed) {
  log_capture cap;
  std::string name(300, 'n');
  gate g;
  g.open.store(true);
  os_thread* th = os_thread_init(name.c_str(), wait_for_gate, &g, 0);
  ASSERT_NE(th, nullptr);
  EXPECT_EQ(os_thread_wait_kill_exit(th, 5000, nullptr), 0);
  EXPECT_EQ(std::string(g.name).find("nnnn"), std::string::npos) << g.name;
  EXPECT_TRUE(cap.has("need_size")) << cap.all();
}

TEST(OsThreadDeathTest, MissingFunctionStopsTheProcess) {
  EXPECT_DEATH((void)os_thread_init("x", nullptr, nullptr, 0), "");
}

}  // namespace
