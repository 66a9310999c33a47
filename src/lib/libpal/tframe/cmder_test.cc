#include "libpal/tframe/cmder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/queue.h"
#include "libpal/env/clock.h"
#include "support/alloc_fail.h"
#include "support/log_capture.h"
#include "support/thread_names.h"
#include "support/wait_until.h"

namespace {

// What the procedures of a test thread saw; handed to them as user.
struct probe {
  std::mutex mu;
  std::vector<std::string> events;  // "init", "exit", "msg:<id>:<text>", "free:<arg>"
  std::vector<uint64_t> timer_ms;
  std::atomic<int> msgs{0};
  std::atomic<int> cmds{0};
  std::atomic<bool> gate{true};  // a message with id 99 spins until it is open
  std::atomic<int> gated{0};     // messages with id 99 that reached the gate
  bool stop_in_init = false;
  bool reinit_on_msg = false;
  void add(std::string e) {
    std::scoped_lock g(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::scoped_lock g(mu);
    return events;
  }
};

probe* of(cmder_arg* a) {
  return static_cast<probe*>(a->user);
}

void on_init(cmder_arg* a) {
  of(a)->add("init");
  if (of(a)->stop_in_init) a->stop = 1;
}
void on_exit(cmder_arg* a) {
  of(a)->add("exit");
}
void on_timer(cmder_arg* a) {
  std::scoped_lock g(of(a)->mu);
  of(a)->timer_ms.push_back(os_clock_ms());
}
void on_msg(uint32_t id, void* payload, cmder_arg* a) {
  probe* p = of(a);
  if (id == 99) {
    p->gated.fetch_add(1);
    QV_EXPECT_EVENTUALLY(p->gate.load());
  }
  p->add("msg:" + std::to_string(id) + ":" +
         (payload != nullptr ? static_cast<const char*>(payload) : "(none)"));
  if (p->reinit_on_msg) a->need_reinit = 1;
  p->msgs.fetch_add(1);
}
void on_free(void* user, uint64_t arg) {
  static_cast<probe*>(user)->add("free:" + std::to_string(arg));
}
// "add" returns the argument plus the data's number; "sleep" sleeps for the argument in ms.
int32_t on_cmd(const char* cmd, void* data, cmder_arg* a) {
  of(a)->cmds.fetch_add(1);
  if (std::strcmp(cmd, "sleep") == 0) {
    os_sleep_ms(static_cast<int64_t>(a->arg));
    return 7;
  }
  return static_cast<int32_t>(a->arg) + *static_cast<int*>(data);
}

// Opens the gate 50 ms after cmder_exit has told the thread to stop, so the stop is seen before
// the gated message ends, however late the caller gets to cmder_exit.
std::thread open_after_stop(cmder* c, probe* p) {
  return std::thread([c, p] {
    QV_EXPECT_EVENTUALLY(c->arg.stop.load() != 0);
    os_sleep_ms(50);
    p->gate = true;
  });
}

cmder_param params(probe* p, int interval = 0, int limit = 0) {
  cmder_param prm{};
  prm.user = p;
  prm.queue_limit = limit;
  prm.timer_interval_ms = interval;
  prm.name = "cmd_t";
  prm.init_proc = on_init;
  prm.exit_proc = on_exit;
  prm.cmd_proc = on_cmd;
  prm.msg_proc = on_msg;
  prm.free_proc = on_free;
  return prm;
}

TEST(Cmder, TimerRunsAtStartThenOncePerIntervalEvenUnderSteadyMessages) {
  probe p;
  cmder_param prm = params(&p, 100);
  prm.timer_proc = on_timer;
  const uint64_t t0 = os_clock_ms();
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cmder_wait_ready(&c->status, 1000), 0);
  {
    std::scoped_lock g(p.mu);
    ASSERT_EQ(p.timer_ms.size(), 1u);  // before the thread became ready
  }
  // Messages every 20 ms, faster than the interval, until the timer has run five times: it is
  // not starved. A busy machine may take longer to get there; it only has to get there.
  auto timer_runs = [&] {
    std::scoped_lock g(p.mu);
    return p.timer_ms.size();
  };
  const auto limit_ms = static_cast<uint64_t>(qv_test::kWaitLimit.count());
  while (timer_runs() < 5 && os_clock_ms() - t0 < limit_ms) {
    ASSERT_EQ(cmder_post_msg(c, "tick"), 0);
    os_sleep_ms(20);
  }
  ASSERT_EQ(cmder_exit(c), 0);
  const uint64_t ran_ms = os_clock_ms() - t0;
  std::scoped_lock g(p.mu);
  EXPECT_GE(p.timer_ms.size(), 5u);
  // Once at the start, then at most once per interval of the time the thread ran.
  EXPECT_LE(p.timer_ms.size(), ran_ms / 100 + 1);
  for (size_t i = 1; i < p.timer_ms.size(); ++i) EXPECT_GE(p.timer_ms[i] - p.timer_ms[i - 1], 100u);
}

TEST(Cmder, MessagesCarryPrivateCopiesAndFreeProcFollowsEach) {
  probe p;
  cmder_param prm = params(&p);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  char text[] = "hello";
  ASSERT_EQ(cmder_post_msg3(c, 5, text, 11, 0), 0);
  text[0] = 'J';  // the thread has its own copy
  ASSERT_EQ(cmder_post_msg3(c, 6, nullptr, 12, 0), 0);
  ASSERT_EQ(cmder_post_msg2(c, "two", 13), 0);
  ASSERT_EQ(cmder_wait_idle(c, qv_test::kWaitMs, nullptr), 0);
  ASSERT_EQ(cmder_exit(c), 0);
  const std::vector<std::string> want = {"init",    "msg:5:hello", "free:11", "msg:6:(none)",
                                         "free:12", "msg:0:two",   "free:13", "exit"};
  EXPECT_EQ(p.seen(), want);
}

TEST(Cmder, ExitHandsQueuedMessagesToFreeProcInOrderAndRunsNone) {
  probe p;
  p.gate = false;
  cmder_param prm = params(&p);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cmder_post_msg3(c, 99, "first", 0, 0), 0);
  for (uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(cmder_post_msg3(c, 1, "queued", i, 0), 0);
  // The stop must find the gated message running, or it is dropped with the others.
  QV_EXPECT_EVENTUALLY(p.gated.load() == 1);
  std::thread opener = open_after_stop(c, &p);
  ASSERT_EQ(cmder_exit(c), 0);
  opener.join();
  const std::vector<std::string> want = {"init",   "msg:99:first", "free:0", "exit",  "free:1",
                                         "free:2", "free:3",       "free:4", "free:5"};
  EXPECT_EQ(p.seen(), want);
}

TEST(Cmder, StopInInitEndsWithoutExitProcAndPostsFailAfterTheReadinessWait) {
  probe p;
  p.stop_in_init = true;
  cmder_param prm = params(&p);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  QV_ASSERT_EVENTUALLY(c->status.load() == CMDER_EXIT_STATUS);
  log_capture cap;
  const uint64_t t0 = os_clock_ms();
  EXPECT_EQ(cmder_post_msg(c, "x"), -3);
  EXPECT_GE(os_clock_ms() - t0, 900u);
  EXPECT_TRUE(cap.has("status=2 status!=CMDER_READY_STATUS error!\n"));
  ASSERT_EQ(cmder_exit(c), 0);
  EXPECT_EQ(p.seen(), std::vector<std::string>{"init"});
}

TEST(Cmder, ReinitRequestRerunsInitProcOrEndsTheThreadWithoutOne) {
  for (bool with_init : {true, false}) {
    SCOPED_TRACE(with_init);
    probe p;
    p.reinit_on_msg = true;
    cmder_param prm = params(&p);
    if (!with_init) prm.init_proc = nullptr;
    cmder* c = cmder_init(&prm);
    ASSERT_NE(c, nullptr);
    log_capture cap;
    ASSERT_EQ(cmder_post_msg(c, "a"), 0);
    ASSERT_EQ(cmder_wait_idle(c, qv_test::kWaitMs, nullptr), 0);
    if (with_init) {
      QV_EXPECT_EVENTUALLY(cap.has("call init_proc\n"));
      ASSERT_EQ(cmder_exit(c), 0);
      EXPECT_EQ(p.seen(), (std::vector<std::string>{"init", "msg:0:a", "free:0", "init", "exit"}));
    } else {
      QV_EXPECT_EVENTUALLY(c->status.load() == CMDER_EXIT_STATUS);
      EXPECT_TRUE(cap.has("need_reinit but ctx->init_proc=NULL\n"));
      EXPECT_EQ(p.seen(), (std::vector<std::string>{"msg:0:a", "free:0", "exit"}));
      ASSERT_EQ(cmder_exit(c), 0);
    }
  }
}

TEST(Cmder, WaitIdleReturnsAtOnceTimesOutOrAborts) {
  probe p;
  cmder_param prm = params(&p);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cmder_wait_ready(&c->status, 1000), 0);
  EXPECT_EQ(cmder_wait_idle(c, 0, nullptr), 0);

  p.gate = false;
  ASSERT_EQ(cmder_post_msg3(c, 99, "busy", 0, 0), 0);
  uint64_t t0 = os_clock_ms();
  EXPECT_EQ(cmder_wait_idle(c, 50, nullptr), -2);
  EXPECT_GE(os_clock_ms() - t0, 50u);
  std::atomic<int32_t> abort_word{0};
  std::thread aborter([&] {
    os_sleep_ms(30);
    abort_word = 1;
  });
  EXPECT_EQ(cmder_wait_idle(c, -1, &abort_word), -4);
  aborter.join();
  p.gate = true;
  EXPECT_EQ(cmder_wait_idle(c, qv_test::kWaitMs, nullptr), 0);
  ASSERT_EQ(cmder_exit(c), 0);
}

TEST(Cmder, ExecWaitResults) {
  probe p;
  cmder_param prm = params(&p);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  int data = 40;
  EXPECT_EQ(cmder_exec_wait2(c, "add", &data, 1000, 2), 42);
  EXPECT_EQ(cmder_exec_wait(c, "add", &data, -1), 40);

  // Timed out while still queued behind a busy message: taken back, never run.
  p.gate = false;
  ASSERT_EQ(cmder_post_msg3(c, 99, "busy", 0, 0), 0);
  const int cmds = p.cmds.load();
  EXPECT_EQ(cmder_exec_wait(c, "add", &data, 50), -1);
  p.gate = true;
  EXPECT_EQ(cmder_wait_idle(c, qv_test::kWaitMs, nullptr), 0);
  EXPECT_EQ(p.cmds.load(), cmds);
  ASSERT_EQ(cmder_exit(c), 0);

  // Without cmd_proc the thread answers -4.
  prm.cmd_proc = nullptr;
  c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  log_capture cap;
  EXPECT_EQ(cmder_exec_wait(c, "orphan", &data, qv_test::kWaitMs), -4);
  EXPECT_TRUE(cap.has("get cmd=[orphan] cmd_proc=NULL\n"));
  ASSERT_EQ(cmder_exit(c), 0);
}

TEST(Cmder, ExecWaitOutlastingItsPollsWaitsForTheResult) {
  probe p;
  cmder_param prm = params(&p);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  // The command runs past the time-out and all 30 polls (100 ms each); the caller's frame holds
  // the node, so the caller must stay until the command's end and then get its result. The
  // time-out leaves a loaded machine time to start the command: one still queued is taken back.
  const uint64_t t0 = os_clock_ms();
  EXPECT_EQ(cmder_exec_wait2(c, "sleep", nullptr, 1000, 4400), 7);
  EXPECT_GE(os_clock_ms() - t0, 4400u);
  ASSERT_EQ(cmder_exit(c), 0);
}

TEST(Cmder, ExecWaitStillQueuedWhenTheThreadStopsGetsMinusThree) {
  probe p;
  p.gate = false;
  cmder_param prm = params(&p);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cmder_post_msg3(c, 99, "busy", 0, 0), 0);
  std::atomic<int> result{1};
  int data = 0;
  std::thread caller([&] { result = cmder_exec_wait(c, "add", &data, -1); });
  QV_EXPECT_EVENTUALLY(c->pending.load() >= 2);
  std::thread opener = open_after_stop(c, &p);
  ASSERT_EQ(cmder_exit(c), 0);
  caller.join();
  opener.join();
  EXPECT_EQ(result.load(), -3);
  EXPECT_EQ(p.cmds.load(), 0);
}

TEST(Cmder, FullBoundedQueueRefusesPostsAndExecWaits) {
  probe p;
  p.gate = false;
  cmder_param prm = params(&p, 0, 1);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cmder_post_msg3(c, 99, "busy", 0, 0), 0);
  QV_EXPECT_EVENTUALLY(queue_size(c->q) == 0);  // the busy message is running
  ASSERT_EQ(cmder_post_msg3(c, 1, "fills", 1, 0), 0);
  EXPECT_EQ(cmder_post_msg3(c, 2, "refused", 2, 30), -2);
  int data = 0;
  EXPECT_EQ(cmder_exec_wait(c, "add", &data, 30), -2);
  log_capture cap;
  EXPECT_EQ(cmder_post_func(c, "f", nullptr, nullptr), -1);
  EXPECT_TRUE(cap.has("rqueue_push failed\n"));
  p.gate = true;
  EXPECT_EQ(cmder_wait_idle(c, qv_test::kWaitMs, nullptr), 0);
  ASSERT_EQ(cmder_exit(c), 0);
  EXPECT_EQ(p.msgs.load(), 2);
}

void slow_func(void* arg) {
  auto* flag = static_cast<std::atomic<int>*>(arg);
  flag->store(1);
  QV_EXPECT_EVENTUALLY(flag->load() == 2);
}
void count_func(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

TEST(Cmder, PostedFunctionsDeletedRunningAndFinished) {
  probe p;
  cmder_param prm = params(&p);
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  std::atomic<int> slow{0};
  std::atomic<int> runs{0};
  cmder_node* running = cmder_post_func_handle(c, "slow", slow_func, &slow);
  ASSERT_NE(running, nullptr);
  cmder_node* queued = cmder_post_func_handle(c, "queued", count_func, &runs);
  ASSERT_NE(queued, nullptr);
  QV_EXPECT_EVENTUALLY(slow.load() == 1);
  log_capture cap;
  EXPECT_EQ(cmder_wait_close_func(queued, 1), 0);  // deleted before it ran
  EXPECT_EQ(cmder_wait_close_func(running, 5), -1);
  EXPECT_TRUE(cap.has("wait_close timeout\n"));
  EXPECT_TRUE(cap.has("close failed\n"));
  slow = 2;
  EXPECT_EQ(cmder_wait_close_func(running, 5000), 0);
  ASSERT_EQ(cmder_post_func(c, "auto", count_func, &runs), 0);
  EXPECT_EQ(cmder_wait_idle(c, qv_test::kWaitMs, nullptr), 0);
  EXPECT_TRUE(cap.has("del [queued] func\n"));
  EXPECT_EQ(runs.load(), 1);
  cmder_node* done = cmder_post_func_handle(c, "done", count_func, &runs);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(cmder_wait_idle(c, qv_test::kWaitMs, nullptr), 0);
  EXPECT_EQ(cmder_wait_close_func(done, 0), 0);
  EXPECT_EQ(runs.load(), 2);
  ASSERT_EQ(cmder_exit(c), 0);
}

// A procedure that only ends once its thread is asked to stop keeps running past cmder_exit's
// wait; the thread then frees the record itself after exit_proc.
std::atomic<int> g_late_exit{0};
void until_stop(uint32_t, void*, cmder_arg* a) {
  QV_EXPECT_EVENTUALLY(os_thread_should_stop());
  (void)a;
}
void late_exit(cmder_arg*) {
  g_late_exit = 1;
}

TEST(Cmder, ThreadOutlivingTheExitWaitIsLeftToFinishAndFreesTheRecord) {
  cmder_param prm{};
  prm.name = "late";
  prm.msg_proc = until_stop;
  prm.exit_proc = late_exit;
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cmder_post_msg(c, "spin"), 0);
  ASSERT_EQ(cmder_post_msg(c, "never runs"), 0);
  log_capture cap;
  const uint64_t t0 = os_clock_ms();
  ASSERT_EQ(cmder_exit(c), 0);
  EXPECT_GE(os_clock_ms() - t0, 2000u);
  EXPECT_TRUE(cap.has("os_thread_wait_kill_exit ret=-2\n"));
  QV_EXPECT_EVENTUALLY(g_late_exit.load() == 1);
  // The thread's last steps (free the record and its queued message) end before the program's
  // leak check.
  QV_EXPECT_EVENTUALLY(!qv_test::thread_alive("late"));
}

TEST(Cmder, ManyCallersAgainstOneThread) {
  probe p;
  cmder_param prm = params(&p, 5);
  prm.timer_proc = on_timer;
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::atomic<int> answered{0}, taken_back{0}, cancelled{0}, posted{0}, funcs{0}, rounds{0};
  // Each caller goes on past kRounds until some call has been answered: on a busy machine the
  // thread may not have come to any node within these short time-outs.
  const auto give_up = std::chrono::steady_clock::now() + qv_test::kWaitLimit;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      int data = t;
      for (int i = 0; i < kRounds || (answered.load() == 0 &&
                                      std::chrono::steady_clock::now() < give_up);
           ++i) {
        rounds.fetch_add(1);
        // Time-outs from none to a few ms: some calls race the thread for their node.
        const int r = cmder_exec_wait2(c, "add", &data, i % 4, 1000);
        if (r == 1000 + t) {
          answered.fetch_add(1);
        } else if (r == -1) {
          taken_back.fetch_add(1);
        } else if (r == -3) {
          cancelled.fetch_add(1);
        } else {
          ADD_FAILURE() << "result " << r;
        }
        if (cmder_post_msg3(c, 7, "m", static_cast<uint64_t>(i), 100) == 0) posted.fetch_add(1);
        cmder_node* h = cmder_post_func_handle(c, "f", count_func, &funcs);
        if (h != nullptr) {
          while (cmder_wait_close_func(h, 100) != 0) {
          }
        }
      }
    });
  }
  for (std::thread& th : callers) th.join();
  EXPECT_EQ(cmder_wait_idle(c, qv_test::kWaitMs, nullptr), 0);
  EXPECT_EQ(c->pending.load(), 0);
  ASSERT_EQ(cmder_exit(c), 0);
  EXPECT_EQ(answered + taken_back + cancelled, rounds.load());
  EXPECT_EQ(p.cmds.load(), answered.load());  // a command ran exactly for each answer
  EXPECT_EQ(p.msgs.load(), posted.load());
  EXPECT_EQ(posted.load(), rounds.load());
  EXPECT_GT(answered.load(), 0);
}

TEST(Cmder, FailingAllocationsLeaveNothingBehind) {
  probe p;
  cmder_param prm = params(&p);
  // Each allocation of the start in turn fails. Blocks of a start cross to the new thread, so
  // the leak checker at the program's end, not the per-thread count, watches this walk.
  for (uint64_t n = 1;; ++n) {
    cmder* c = nullptr;
    bool hit = false;
    {
      alloc_fail::scope armed(n);
      c = cmder_init(&prm);
      hit = armed.hit();
    }
    if (c != nullptr) {
      ASSERT_EQ(cmder_exit(c), 0);
    }
    if (!hit) {
      EXPECT_NE(c, nullptr);
      break;
    }
  }
  cmder* c = cmder_init(&prm);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cmder_wait_ready(&c->status, 1000), 0);
  {
    alloc_fail::scope all(0, true);
    EXPECT_EQ(cmder_post_msg(c, "x"), -4);
    EXPECT_EQ(cmder_post_func_handle(c, "f", count_func, nullptr), nullptr);
    int data = 0;
    EXPECT_EQ(cmder_exec_wait(c, "add", &data, 100), -2);
    EXPECT_EQ(all.live(), 0);
  }
  EXPECT_EQ(c->pending.load(), 0);
  ASSERT_EQ(cmder_exit(c), 0);
}

}  // namespace
