// Mutex handles and auto-reset condition objects. Every timed wait runs on the monotonic clock,
// so a step of the wall clock neither stretches nor cuts it.
#include "libpal/env/cond.h"

#include <sched.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// Monotonic now plus ms (ms >= 0).
struct timespec mono_deadline(int64_t ms) {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  int64_t ns = t.tv_nsec + (ms % 1000) * 1000000;
  int64_t sec = t.tv_sec + ms / 1000 + ns / kNsPerSec;
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(ns % kNsPerSec);
  return t;
}

// A handle's lock and unlock by its POSIX mutex, as a condition variable's wait needs it; the
// native calls carry no annotations, so these say what they do.
void native_lock(pl_mutex* m) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_lock(&m->native);
}
void native_unlock(pl_mutex* m) RELEASE(m) NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_unlock(&m->native);
}

}  // namespace

pl_mutex* mutex_malloc() {
  auto* m = static_cast<pl_mutex*>(os_malloc_align(sizeof(pl_mutex), 8));
  if (m == nullptr) return nullptr;
  if (pthread_mutex_init(&m->native, nullptr) != 0) {
    os_free_align(m);
    return nullptr;
  }
  return m;
}

void mutex_free(pl_mutex* m) {
  if (m == nullptr) return;
  pthread_mutex_destroy(&m->native);
  os_free_align(m);
}

int mutex_init(pthread_mutex_t* m) {
  pthread_mutex_init(m, nullptr);
  return 0;
}

void mutex_destroy(pthread_mutex_t* m) {
  pthread_mutex_destroy(m);
}

// The three below are the primitives the annotations describe; their bodies are the native calls.
int mutex_lock(pl_mutex* m) NO_THREAD_SAFETY_ANALYSIS {
  return m != nullptr && pthread_mutex_lock(&m->native) == 0 ? 1 : 0;
}

int mutex_unlock(pl_mutex* m) NO_THREAD_SAFETY_ANALYSIS {
  return m != nullptr && pthread_mutex_unlock(&m->native) == 0 ? 1 : 0;
}

int mutex_timedlock(pl_mutex* m, const struct timespec* deadline) NO_THREAD_SAFETY_ANALYSIS {
  if (m == nullptr || deadline == nullptr) return 0;
  // The deadline is given on the real-time clock; the wait itself runs on the monotonic clock
  // for the time left now.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // A deadline a century away or more (the "no limit" deadline among them) is no limit.
  if (deadline->tv_sec > now.tv_sec + 100LL * 365 * 86400) {
    return pthread_mutex_lock(&m->native) == 0 ? 1 : 0;
  }
  int64_t left_ns = (static_cast<int64_t>(deadline->tv_sec) - now.tv_sec) * kNsPerSec +
                    (deadline->tv_nsec - now.tv_nsec);
  if (left_ns < 0) left_ns = 0;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer does not follow pthread_mutex_clocklock; it sees the real-time form.
  (void)left_ns;
  return pthread_mutex_timedlock(&m->native, deadline) == 0 ? 1 : 0;
#else
  struct timespec mono = mono_deadline(left_ns / 1000000);
  return pthread_mutex_clocklock(&m->native, CLOCK_MONOTONIC, &mono) == 0 ? 1 : 0;
#endif
}

pcond_ctx* pcond_new() {
  auto* c = static_cast<pcond_ctx*>(os_malloc0_align(sizeof(pcond_ctx), 8));
  if (c == nullptr) return nullptr;
  c->mutex = mutex_malloc();
  if (c->mutex == nullptr) {
    os_free_align(c);
    return nullptr;
  }
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
         pthread_cond_init(&c->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) {
    mutex_free(c->mutex);
    os_free_align(c);
    return nullptr;
  }
  return c;  // the flag is 0: the block came zeroed
}

void pcond_free(pcond_ctx* c) {
  if (c == nullptr) return;
  mutex_free(c->mutex);
  pthread_cond_destroy(&c->cond);
  os_free_align(c);
}

int pcond_signal(pcond_ctx* c) {
  native_lock(c->mutex);
  __atomic_store_n(&c->signaled, 1, __ATOMIC_RELEASE);
  int ret = pthread_cond_signal(&c->cond);
  native_unlock(c->mutex);
  return ret;
}

int pcond_reset(pcond_ctx* c) {
  native_lock(c->mutex);
  __atomic_store_n(&c->signaled, 0, __ATOMIC_RELEASE);
  native_unlock(c->mutex);
  return 0;
}

int pcond_wait(pcond_ctx* c, int64_t ms) {
  // The deadline is taken before the lock, so time spent waiting for the lock counts.
  bool forever = ms == -1;
  struct timespec deadline = mono_deadline(ms < 0 ? 0 : ms);
  native_lock(c->mutex);
  while (__atomic_load_n(&c->signaled, __ATOMIC_ACQUIRE) == 0) {
    int ret = forever ? pthread_cond_wait(&c->cond, &c->mutex->native)
                      : pthread_cond_timedwait(&c->cond, &c->mutex->native, &deadline);
    if (ret == ETIMEDOUT) {
      native_unlock(c->mutex);
      return -2;
    }
    if (ret != 0) {
      native_unlock(c->mutex);
      LOGE("pal", "pthread_cond_timedwait error ret=%d", ret);
      return -1;
    }
  }
  int32_t one = 1;
  __atomic_compare_exchange_n(&c->signaled, &one, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  native_unlock(c->mutex);
  return 0;
}

void os_yield() {
  sched_yield();
}
