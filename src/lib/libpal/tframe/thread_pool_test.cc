#include "libpal/tframe/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_host.h"
#include "support/alloc_fail.h"
#include "support/log_capture.h"
#include "support/thread_names.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

// The worker each task ran on, by the worker's name without the thread-name suffix, in the
// order the tasks ran.
struct trail {
  std::mutex mu;
  std::vector<std::string> workers;
  std::vector<int> order;
};

struct trail_task {
  trail* t;
  int index;
};

std::string worker_of_caller() {
  char buf[256] = {};
  (void)os_thread_name_get(buf, sizeof(buf));
  std::string name(buf);
  for (int i = 0; i < 2; ++i) name.resize(name.rfind('_'));  // drop "_XXXX_tid" of the label
  return name;
}

void record(void* p) {
  auto* k = static_cast<trail_task*>(p);
  std::scoped_lock g(k->t->mu);
  k->t->workers[static_cast<size_t>(k->index)] = worker_of_caller();
  k->t->order.push_back(k->index);
}

void sleep_ms(void* p) {
  os_sleep_ms(static_cast<int64_t>(reinterpret_cast<intptr_t>(p)));
}

void count(void* p) {
  static_cast<std::atomic<int>*>(p)->fetch_add(1);
}

// Spins until the gate opens.
void gated(void* p) {
  auto* g = static_cast<std::atomic<int>*>(p);
  QV_EXPECT_EVENTUALLY(g->load() != 0);
}

TEST(ThreadPool, CountZeroTakesOneWorkerPerProcessorNamedByIndex) {
  thread_pool_param prm{0, "cpu_pool", nullptr};
  thread_pool* pool = thread_pool_init(&prm);
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(prm.count, os_cpu_count());
  trail t;
  t.workers.resize(static_cast<size_t>(prm.count));
  std::vector<trail_task> tasks;
  for (int i = 0; i < prm.count; ++i) tasks.push_back({&t, i});
  for (trail_task& k : tasks) ASSERT_EQ(thead_ctx_create(pool, record, &k), 0);
  ASSERT_EQ(thread_pool_wait_idle(pool, qv_test::kWaitMs), 0);
  std::set<std::string> got(t.workers.begin(), t.workers.end());
  std::set<std::string> want;
  for (int i = 0; i < prm.count; ++i) want.insert("cpu_pool_" + std::to_string(i));
  EXPECT_EQ(got, want);
  EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPool, TasksGoRoundRobinFromWorkerOne) {
  struct row {
    int workers;
    int tasks;
    std::vector<int> want;  // worker index of each task
  };
  const row rows[] = {
      {4, 6, {1, 2, 3, 0, 1, 2}},
      {1, 5, {0, 0, 0, 0, 0}},
      {3, 7, {1, 2, 0, 1, 2, 0, 1}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.workers);
    thread_pool_param prm{r.workers, "rr", nullptr};
    thread_pool* pool = thread_pool_init(&prm);
    ASSERT_NE(pool, nullptr);
    trail t;
    t.workers.resize(static_cast<size_t>(r.tasks));
    std::vector<trail_task> tasks;
    for (int i = 0; i < r.tasks; ++i) tasks.push_back({&t, i});
    for (trail_task& k : tasks) ASSERT_EQ(thead_ctx_create(pool, record, &k), 0);
    ASSERT_EQ(thread_pool_wait_idle(pool, qv_test::kWaitMs), 0);
    for (int i = 0; i < r.tasks; ++i) {
      EXPECT_EQ(t.workers[static_cast<size_t>(i)],
                "rr_" + std::to_string(r.want[static_cast<size_t>(i)]))
          << "task " << i;
    }
    if (r.workers == 1) {
      EXPECT_EQ(t.order, (std::vector<int>{0, 1, 2, 3, 4}));  // posting order on the one worker
    }
    EXPECT_EQ(thread_ctx_exit(pool), 0);
  }
}

// A task posted to a worker by its index runs there (the index taken modulo the workers), and
// the rotation of the plain posts goes on from where it was.
TEST(ThreadPool, PostToAWorkerLeavesTheRotation) {
  thread_pool_param prm{3, "to", nullptr};
  thread_pool* pool = thread_pool_init(&prm);
  ASSERT_NE(pool, nullptr);
  // Each post: the worker asked for, or -1 for a plain post; and the worker it runs on.
  const std::pair<int, int> posts[] = {{2, 2}, {-1, 1}, {0, 0}, {4, 1}, {-1, 2}, {7, 1}, {-1, 0}};
  constexpr size_t kPosts = std::size(posts);
  trail t;
  t.workers.resize(kPosts);
  std::vector<trail_task> tasks;
  for (size_t i = 0; i < kPosts; ++i) tasks.push_back({&t, static_cast<int>(i)});
  for (size_t i = 0; i < kPosts; ++i) {
    const int to = posts[i].first;
    ASSERT_EQ(to < 0 ? thead_ctx_create(pool, record, &tasks[i])
                     : thread_pool_post_to(pool, static_cast<uint32_t>(to), record, &tasks[i]),
              0);
  }
  ASSERT_EQ(thread_pool_wait_idle(pool, qv_test::kWaitMs), 0);
  for (size_t i = 0; i < kPosts; ++i)
    EXPECT_EQ(t.workers[i], "to_" + std::to_string(posts[i].second)) << "post " << i;
  EXPECT_EQ(thread_ctx_exit(pool), 0);
}

// The sleeps the worker had taken when it ran the task (voluntary context switches of its
// thread), when the task began and ended, then the task's flag.
struct stream_task {
  std::atomic<long> sleeps{-1};
  std::atomic<uint64_t> began_ns{0}, ended_ns{0};
  std::atomic<int> done{0};
};

void note_sleeps(void* p) {
  auto* k = static_cast<stream_task*>(p);
  k->began_ns.store(os_clock_ns());
  rusage ru{};
  (void)getrusage(RUSAGE_THREAD, &ru);
  k->sleeps.store(ru.ru_nvcsw);
  k->ended_ns.store(os_clock_ns());
  k->done.store(1);
}

// A poster that does a little work of its own (30 us here) between posts finds the worker still
// watching its queue, not asleep, once the worker has seen tasks come that quickly; when the
// stream ends the worker sleeps and the idle pool takes next to no processor time.
//
// Only rounds that the clock shows were quick are judged: the worker's wait before the previous
// task lasted at most 90 us (so it now watches for 100 us) and the poster's post returned within
// 60 us of the previous task's end. On a busy machine either side may lose its processor for a time
// slice, and the worker then rightly sleeps; a worker that does not watch sleeps in every quick
// round too.
TEST(ThreadPool, AWorkerFedInAStreamWatchesForTheNextTaskThenSleeps) {
  thread_pool_param prm{1, "stream", nullptr};
  thread_pool* pool = thread_pool_init(&prm);
  ASSERT_NE(pool, nullptr);
  constexpr int kTasks = 200;
  constexpr uint64_t kQuickWaitNs = 90000, kQuickPostNs = 60000;
  int quick = 0, slept = 0;
  // Streams until enough quick rounds were seen, or for two seconds: a machine that is that
  // busy gives too few quick rounds to judge.
  const uint64_t give_up = os_clock_ns() + 2000000000ull;
  for (bool first = true; first || (quick < 100 && os_clock_ns() < give_up); first = false) {
    std::vector<stream_task> tasks(kTasks);
    std::vector<uint64_t> posted(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_EQ(thead_ctx_create(pool, note_sleeps, &tasks[i]), 0);
      posted[i] = os_clock_ns();
      while (tasks[i].done.load() == 0) thread_pool_relax();
      const uint64_t until = os_clock_ns() + 30000;
      while (os_clock_ns() < until) thread_pool_relax();
    }
    for (int i = 2; i < kTasks; ++i) {
      const uint64_t last_wait = tasks[i - 1].began_ns.load() - tasks[i - 2].ended_ns.load();
      const uint64_t post_gap = posted[i] - tasks[i - 1].ended_ns.load();
      if (last_wait > kQuickWaitNs || post_gap > kQuickPostNs) continue;
      ++quick;
      if (tasks[i].sleeps.load() > tasks[i - 1].sleeps.load()) ++slept;
    }
  }
  // On one processor the poster's work is the worker's wait. A few sleeps in quick rounds are
  // allowed for what the clock cannot show (a page fault, an emulator's own locks).
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2 && quick >= 20) {
    EXPECT_LE(slept, quick / 4) << quick << " quick rounds";
  }
  ASSERT_EQ(thread_pool_wait_idle(pool, qv_test::kWaitMs), 0);
  const double cpu0 = qv_test::process_cpu_ms();
  os_sleep_ms(200);
  // A worker watching through the idle time alone would take 200 ms.
  EXPECT_LT(qv_test::process_cpu_ms() - cpu0, 40);
  EXPECT_EQ(thread_ctx_exit(pool), 0);
}

// On one processor a worker watching its queue gives way to the poster that shares it, so the
// poster's next task finds the worker still watching instead of asleep. The poster and the pool
// (whose worker takes the poster's processors) run on a thread bound to one processor.
TEST(ThreadPool, AWatchingWorkerGivesWayToAPosterOnItsProcessor) {
  long slept = -1;
  std::thread poster([&] {
    cpu_set_t now;
    cpu_set_t one;
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof now, &now) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &now)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    thread_pool_param prm{1, "yield", nullptr};
    thread_pool* pool = thread_pool_init(&prm);
    if (pool == nullptr) return;
    constexpr int kTasks = 200;
    std::vector<stream_task> tasks(kTasks);
    for (stream_task& k : tasks) {
      if (thead_ctx_create(pool, note_sleeps, &k) != 0) break;
      while (k.done.load() == 0) sched_yield();
    }
    if (tasks.back().done.load() != 0) slept = tasks.back().sleeps.load() - tasks.front().sleeps.load();
    (void)thread_pool_wait_idle(pool, qv_test::kWaitMs);
    (void)thread_ctx_exit(pool);
  });
  poster.join();
  ASSERT_GE(slept, 0) << "the bound poster could not run its tasks";
  // A worker that kept the processor for its whole watch would sleep once a task.
  EXPECT_LE(slept, 100);
}

TEST(ThreadPool, WaitIdleOnFreshBusyAndTimedOutPools) {
  thread_pool_param prm{2, "idle", nullptr};
  qv_test::stopwatch w;
  thread_pool* pool = thread_pool_init(&prm);
  const double start_ms = w.ms();
  ASSERT_NE(pool, nullptr);
  // A fresh pool is idle at once: no wait for the time-out, about as long as its start took.
  w.restart();
  EXPECT_EQ(thread_pool_wait_idle(pool, qv_test::kWaitMs), 0);
  QV_EXPECT_TIME_WITHIN(w.ms(), start_ms);
  uint64_t t0 = os_clock_ms();

  ASSERT_EQ(thead_ctx_create(pool, sleep_ms, reinterpret_cast<void*>(intptr_t{500})), 0);
  t0 = os_clock_ms();
  EXPECT_EQ(thread_pool_wait_idle(pool, 100), -2);
  EXPECT_GE(os_clock_ms() - t0, 100u);
  EXPECT_EQ(thread_pool_pending(pool), 1);  // still running and still counted
  EXPECT_EQ(thread_pool_wait_idle(pool, qv_test::kWaitMs), 0);
  EXPECT_GE(os_clock_ms() - t0, 490u);
  EXPECT_EQ(thread_pool_pending(pool), 0);
  EXPECT_EQ(thread_ctx_exit(pool), 0);
}

TEST(ThreadPool, StopWithBusyWorkersRunsNoQueuedTask) {
  constexpr int kWorkers = 4;
  thread_pool_param prm{kWorkers, "stop", nullptr};
  thread_pool* pool = thread_pool_init(&prm);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> gate{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < kWorkers; ++i) ASSERT_EQ(thead_ctx_create(pool, gated, &gate), 0);
  for (int i = 0; i < 10 * kWorkers; ++i) ASSERT_EQ(thead_ctx_create(pool, count, &ran), 0);
  EXPECT_EQ(thread_pool_pending(pool), 11 * kWorkers);
  // The gate opens 200 ms after the stop has reached the last worker (its line), however late
  // this thread gets to the stop: opened before it, the queued tasks would run.
  log_capture cap;
  qv_test::stopwatch w;
  double opened_at = 0;
  std::thread opener([&] {
    QV_EXPECT_EVENTUALLY(cap.has("[stop_" + std::to_string(kWorkers - 1) + "]\n"));
    os_sleep_ms(200);
    opened_at = w.ms();
    gate = 1;
  });
  // Every worker is told at once: the stop lasts one busy task, not one per worker (told one
  // after the other, the last would never see its stop while the gate waits for it).
  EXPECT_EQ(thread_ctx_exit(pool), 0);
  const double took = w.ms();
  opener.join();
  EXPECT_EQ(ran.load(), 0);
  QV_EXPECT_TIME_WITHIN(took, opened_at);
}

// Says it runs, then spins until its worker is told to stop.
struct spinner {
  std::atomic<int> running{0};
  std::atomic<int> ended{0};
};

void until_stopped(void* p) {
  auto* s = static_cast<spinner*>(p);
  s->running.store(1);
  QV_EXPECT_EVENTUALLY(os_thread_should_stop());
  s->ended.store(1);
}

TEST(ThreadPool, WorkerPastTheStopWaitIsFlaggedAndFreesThePool) {
  thread_pool_param prm{2, "late", nullptr};
  thread_pool* pool = thread_pool_init(&prm);
  ASSERT_NE(pool, nullptr);
  spinner spin;
  std::atomic<int> ran{0};
  ASSERT_EQ(thead_ctx_create(pool, until_stopped, &spin), 0);  // worker 1
  ASSERT_EQ(thead_ctx_create(pool, count, &ran), 0);           // worker 0
  ASSERT_EQ(thead_ctx_create(pool, count, &ran), 0);           // worker 1, behind the spinner
  // The stop must find the spinner running: a task still queued at the stop is dropped with the
  // pool and never runs. (No early return: the pool is stopped either way.)
  QV_EXPECT_EVENTUALLY(spin.running.load() == 1 && ran.load() == 1);
  log_capture cap;
  const uint64_t t0 = os_clock_ms();
  EXPECT_EQ(thread_ctx_exit(pool), 0);
  const uint64_t took = os_clock_ms() - t0;
  EXPECT_GE(took, 990u);
  // One wait of a second, not one per worker.
  QV_EXPECT_TIME_WITHIN(static_cast<double>(took), qv_test::measured_sleep_ms(1000));
  EXPECT_TRUE(cap.has("os_thread_wait_kill_exit [late_1] ret=-2\n"));
  QV_EXPECT_EVENTUALLY(spin.ended.load() == 1);
  // The worker's last steps (drop the queued task, free the pool, its exit line) happen while the
  // capture still listens: wait until the thread is gone.
  QV_EXPECT_EVENTUALLY(!qv_test::thread_alive("late_1"));
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPool, FailingAllocationsFailTheCallAndLeaveNothingBehind) {
  // Blocks of a start cross to the new threads, so the leak checker at the program's end
  // watches the start walk.
  for (uint64_t n = 1;; ++n) {
    thread_pool_param prm{3, "oom", nullptr};
    thread_pool* pool = nullptr;
    bool hit = false;
    {
      alloc_fail::scope armed(n);
      pool = thread_pool_init(&prm);
      hit = armed.hit();
    }
    if (pool != nullptr) {
      EXPECT_EQ(thread_ctx_exit(pool), 0);
    }
    if (!hit) {
      EXPECT_NE(pool, nullptr);
      break;
    }
  }
  thread_pool_param prm{2, "oom", nullptr};
  thread_pool* pool = thread_pool_init(&prm);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> ran{0};
  {
    alloc_fail::scope all(0, true);
    EXPECT_EQ(thead_ctx_create(pool, count, &ran), -1);
    EXPECT_EQ(all.live(), 0);
  }
  EXPECT_EQ(thread_pool_pending(pool), 0);
  EXPECT_EQ(thread_pool_wait_idle(pool, qv_test::kWaitMs), 0);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(thread_ctx_exit(pool), 0);
}

}  // namespace
