// The worker pool: per-worker queues, the rotation, the idle event and the stop. The pool record
// is shared by its owner and its workers; the last to let go frees it, so a worker left running
// after the stop's wait never touches freed memory.
#include "libpal/tframe/thread_pool.h"

#include <sched.h>

#include <new>

#include "libpal/basic/queue.h"
#include "libpal/env/clock.h"
#include "libpal/env/cond.h"
#include "libpal/env/malloc.h"
#include "libpal/basic/pl_check.h"
#include "libpal/os/os_host.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr int kIdleWaitMs = 200;
constexpr int kStopWaitMs = 1000;
constexpr uint64_t kSpinNs = 20000;
// The watch of a worker fed in a stream: one whose last task came within this long of its wait's
// start watches this long for the next, so that a poster with short work of its own between two
// posts (a read between two cipher calls) finds it awake. A wait that outlasts it goes back to
// kSpinNs.
constexpr uint64_t kStreamSpinNs = 100000;

// A task block is its own queue node: its first word is the queue's link.
struct pool_task {
  void* link;
  thread_pool_fn fn;
  void* arg;
};

bool is_wake(const thread_workq& w, void* t) {
  return t == &w.wake;
}

// Counts a task that has left the pool (run or dropped); true when the pool became idle.
bool task_done(thread_workq& w) {
  w.pending.fetch_sub(1);
  return w.pool->total.fetch_sub(1) == 1;
}

void pool_free(thread_pool* pool) {
  for (int32_t i = 0; i < pool->count; ++i) {
    thread_workq& w = pool->workq[i];
    if (w.q == nullptr) continue;
    while (void* t = queue_pop_nowait(w.q)) {
      if (is_wake(w, t)) continue;
      os_free(t);
      (void)task_done(w);
    }
    (void)queue_close(w.q);
  }
  pcond_free(pool->idle);
  for (int32_t i = 0; i < pool->count; ++i) pool->workq[i].~thread_workq();
  os_free(pool->workq);
  delete pool;
}

void pool_release(thread_pool* pool) {
  if (pool->refs.fetch_sub(1) == 1) pool_free(pool);
}

// A worker that runs dry watches its queue for spin_ns before it sleeps: a poster streaming
// tasks then finds it awake, instead of paying a wake-up per task. spin_ns is the worker's
// watch, set here for its next wait from how long this one took.
void* await_task(thread_workq* w, uint64_t& spin_ns) {
  const uint64_t start = os_clock_ns();
  const uint64_t until = start + spin_ns;
  do {
    for (int i = 0; i < 64; ++i) {
      if (queue_size(w->q) != 0) {
        // The count moves inside the poster's lock: let it leave before taking the lock.
        for (int k = 0; k < 8; ++k) thread_pool_relax();
        spin_ns = kStreamSpinNs;
        return queue_pop_nowait(w->q);
      }
      thread_pool_relax();
    }
    // Gives way to a thread that shares this processor (the poster itself, on a busy machine).
    sched_yield();
  } while (os_clock_ns() < until && w->running.load(std::memory_order_relaxed) != 0);
  void* t = queue_pop_wait(w->q, kIdleWaitMs);
  spin_ns = t != nullptr && os_clock_ns() - start <= kStreamSpinNs ? kStreamSpinNs : kSpinNs;
  return t;
}

long thread_pool_worker(void* p) {
  auto* w = static_cast<thread_workq*>(p);
  thread_pool* pool = w->pool;
  LOGV("pal", "==>\n");
  // The worker that finishes the last pending task signals the pool idle; besides, a worker
  // that finds nothing to do signals it at its start and after every empty 200 ms wait.
  bool waited_empty = true;
  uint64_t spin_ns = kSpinNs;
  while (w->running.load() != 0) {
    void* t = queue_pop_nowait(w->q);
    if (t == nullptr) {
      if (waited_empty && thread_pool_pending(pool) == 0) (void)pcond_signal(pool->idle);
      t = await_task(w, spin_ns);
      waited_empty = t == nullptr;
      if (t == nullptr) continue;
    }
    if (is_wake(*w, t)) continue;
    auto* task = static_cast<pool_task*>(t);
    if (task->fn != nullptr) task->fn(task->arg);
    // Freed before it stops counting, so an owner that saw the pool idle holds no task block.
    os_free(task);
    if (task_done(*w)) (void)pcond_signal(pool->idle);
  }
  LOGV("pal", "<==\n");
  pool_release(pool);
  return 0;
}

}  // namespace

int thread_pool_pending(thread_pool* pool) {
  PL_CHK_ASSERT("pal", pool != NULL, 0);
  return pool->total.load();
}

thread_pool* thread_pool_init(thread_pool_param* param) {
  PL_CHK_ASSERT("pal", param != NULL, nullptr);
  PL_CHK_ASSERT("pal", param->count >= 0, nullptr);
  auto* pool = new (std::nothrow) thread_pool{};
  if (pool == nullptr) return nullptr;
  if (param->count == 0) param->count = os_cpu_count();
  const int32_t count = param->count;
  void* array = os_calloc(static_cast<size_t>(count), sizeof(thread_workq));
  if (array == nullptr) {
    LOGE("pal", "malloc workq failed!\n");
    delete pool;
    return nullptr;
  }
  pool->workq = static_cast<thread_workq*>(array);
  for (int32_t i = 0; i < count; ++i) new (&pool->workq[i]) thread_workq{};
  pool->count = count;
  pool->refs.store(1);
  pool->idle = pcond_new();
  bool ok = pool->idle != nullptr;
  const queue_param qp{nullptr, 0, 1, nullptr};
  for (int32_t i = 0; ok && i < count; ++i) {
    thread_workq& w = pool->workq[i];
    char name[256];
    ok = str_sprintf_s(name, sizeof(name), "%s_%d", param->name != nullptr ? param->name : "", i) <
         static_cast<int>(sizeof(name));
    if (ok) w.q = queue_create(&qp);
    ok = ok && w.q != nullptr && str_safecopy(w.name, sizeof(w.name), name) == 0;
    if (!ok) break;
    w.pool = pool;
    w.running.store(1);
    pool->refs.fetch_add(1);
    w.th = os_thread_init2(w.name, thread_pool_worker, &w, 0, param->opts);
    if (w.th == nullptr) {
      pool->refs.fetch_sub(1);
      ok = false;
    }
  }
  if (!ok) {
    (void)thread_ctx_exit(pool);
    return nullptr;
  }
  return pool;
}

int thead_ctx_create(thread_pool* pool, thread_pool_fn fn, void* arg) {
  PL_CHK_ASSERT("pal", pool != NULL, -1);
  return thread_pool_post_to(pool, pool->dispatch.fetch_add(1, std::memory_order_relaxed) + 1, fn,
                             arg);
}

int thread_pool_post_to(thread_pool* pool, uint32_t worker, thread_pool_fn fn, void* arg) {
  PL_CHK_ASSERT("pal", pool != NULL, -1);
  thread_workq& w = pool->workq[worker % static_cast<uint32_t>(pool->count)];
  auto* task = static_cast<pool_task*>(os_malloc0(sizeof(pool_task)));
  if (task == nullptr) return -1;
  task->fn = fn;
  task->arg = arg;
  // A post to an idle pool clears the idle event before it counts, so the signal of the worker
  // that finishes this task always comes after the reset. Counted before the push, so the
  // worker can never take the count below zero.
  if (pool->total.load() == 0) (void)pcond_reset(pool->idle);
  w.pending.fetch_add(1);
  pool->total.fetch_add(1);
  if (queue_push_nowait(w.q, task) != 0) {
    if (task_done(w)) (void)pcond_signal(pool->idle);
    LOGE("pal", "Failed to push task to queue");
    os_free(task);
    return -1;
  }
  return 0;
}

int thread_pool_wait_idle(thread_pool* pool, int timeout_ms) {
  PL_CHK_ASSERT("pal", pool != NULL, -2);
  const uint64_t start = os_clock_ms();
  // Every change to idle signals the event (and idle workers repeat it every 200 ms), so the
  // wait sleeps until then; a signal left from an earlier idle spell only costs one more round.
  for (;;) {
    if (thread_pool_pending(pool) == 0) return 0;
    int64_t left = -1;
    if (timeout_ms >= 0) {
      const uint64_t spent = os_clock_ms() - start;
      if (spent >= static_cast<uint64_t>(timeout_ms)) return -2;
      left = timeout_ms - static_cast<int64_t>(spent);
    }
    (void)pcond_wait(pool->idle, left);
  }
}

int thread_ctx_exit(thread_pool* pool) {
  if (pool == nullptr) return 0;
  // Every worker is told first, so they all finish their current task at the same time.
  for (int32_t i = 0; i < pool->count; ++i) {
    thread_workq& w = pool->workq[i];
    if (w.th == nullptr) continue;
    LOGV("pal", "[%s]\n", w.name);
    w.running.store(0);
    (void)queue_push_nowait(w.q, &w.wake);
  }
  const uint64_t deadline = os_clock_ms() + kStopWaitMs;
  for (int32_t i = 0; i < pool->count; ++i) {
    thread_workq& w = pool->workq[i];
    if (w.th == nullptr) continue;
    const uint64_t now = os_clock_ms();
    const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
    const int ret = os_thread_wait_kill_exit(w.th, left, nullptr);
    if (ret < 0) LOGD("pal", "os_thread_wait_kill_exit [%s] ret=%d\n", w.name, ret);
    w.th = nullptr;
  }
  pool_release(pool);
  return 0;
}
