// The worker pool: short tasks (a function and one argument) run on a fixed set of worker
// threads, each with its own queue, handed out in strict rotation; the owner waits until every
// posted task has finished. The hashing and byte-counting jobs and the volume cipher post one
// task per block and then wait for idleness, each with a pool of its own whose workers are named
// "%s_%d" from the owner's prefix and the worker's index.
//
// Thread safety: any thread may post and wait; a pool is meant to be fed by one thread at a time
// (concurrent posters are safe, they only disturb the rotation). thread_ctx_exit is the owner's
// last call.
#pragma once

#include <atomic>
#include <cstdint>

#include "libpal/os/os_thread.h"

struct queue;
struct pcond_ctx;
struct thread_pool;

// Filled by the caller.
struct thread_pool_param {
  int32_t count;               // workers; 0 = one per online processor (written back)
  const char* name;            // worker name prefix
  const os_thread_opts* opts;  // handed to os_thread_init2
};

// One worker.
struct thread_workq {
  std::atomic<int32_t> running;  // 1 while the worker should go on
  os_thread* th;
  queue* q;                      // unbounded, non-allocating: a task block is its own node
  std::atomic<int32_t> pending;  // tasks posted to this worker and not yet finished
  char name[256];                // "%s_%d"
  thread_pool* pool;
  void* wake;  // a node that wakes the worker at the stop (the queue's link word)
};

// The pool. Made by thread_pool_init, released by thread_ctx_exit (or, when a worker outlives the
// stop's wait, by the last worker to end).
struct thread_pool {
  int32_t count;
  std::atomic<uint32_t> dispatch;  // advanced by each post; the worker is its value modulo count
  thread_workq* workq;
  pcond_ctx* idle;             // signalled by workers that find the pool idle
  std::atomic<int32_t> total;  // the workers' pending counts, summed as they change
  std::atomic<int32_t> refs;   // owner and each started worker; the last one frees the pool
};

// One pause of a thread that watches memory for a pool's work (a worker for its queue, a poster
// for its tasks' end): it lets the processor's sibling thread run and does not flood the bus.
inline void thread_pool_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__powerpc__) || defined(__powerpc64__)
  __asm__ __volatile__("or 27,27,27" ::: "memory");  // lower the hardware thread's priority
#endif
}

// Task function; the pool ignores what it does.
using thread_pool_fn = void (*)(void* arg);

// Starts the workers. The pool, or NULL when something cannot be made ("malloc workq failed!\n"
// at error level for the worker array); a worker whose queue or thread cannot be made fails the
// whole call, the workers already started being stopped first.
thread_pool* thread_pool_init(thread_pool_param* param);
// Queues fn(arg) on the next worker in rotation. 0; -1 when no task block could be allocated or
// the push failed ("Failed to push task to queue" at error level); the task is then not counted.
[[nodiscard]] int thead_ctx_create(thread_pool* pool, thread_pool_fn fn, void* arg);
// Queues fn(arg) on worker `worker % count`, outside the rotation (which it leaves as it is), with
// the same results. A poster that cuts every call into the same few slices keeps each slice on
// the same worker: those workers are the ones still watching their queues from the last call, and
// the workers it leaves out sleep instead of being woken in turn.
[[nodiscard]] int thread_pool_post_to(thread_pool* pool, uint32_t worker, thread_pool_fn fn,
                                      void* arg);
// 0 once no task is pending; -2 when timeout_ms passed first (negative: no limit). Tasks still
// running after a time-out go on and stay counted.
[[nodiscard]] int thread_pool_wait_idle(thread_pool* pool, int timeout_ms);
// Tasks posted and not yet finished (the sum of the workers' pending counts, read without a lock).
int thread_pool_pending(thread_pool* pool);
// Stops every worker after its current task, waits up to 1000 ms from the stop for all of them,
// drops the tasks not yet started without running them and frees the pool. A worker whose task
// runs past that wait is left running, flagged to stop (os_thread_should_stop), and the pool is
// freed when the last such worker ends. 0; NULL is ignored.
int thread_ctx_exit(thread_pool* pool);
