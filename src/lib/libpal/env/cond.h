// Locks and waits of the platform: a heap-allocated mutex handle and an auto-reset condition
// object (a signal given while nobody waits stays pending until one wait consumes it).
#pragma once

#include <pthread.h>

#include <cstdint>

#include "libpal/env/pl_mutex.h"

// The mutex handle: a POSIX mutex with default attributes in an aligned block. The record makes
// it a lock the annotations of libpal/env/pl_mutex.h can name: a field it guards says
// GUARDED_BY(its handle), and mutex_lock takes it when it returns 1.
struct CAPABILITY("mutex") pl_mutex {
  pthread_mutex_t native;
};

// New unlocked mutex, or NULL. Freed with mutex_free.
pl_mutex* mutex_malloc();
// Destroys and frees the mutex; NULL is ignored.
void mutex_free(pl_mutex* m);
// Initialises a caller-owned mutex with default attributes; 0.
int mutex_init(pthread_mutex_t* m);
// Destroys a caller-owned mutex.
void mutex_destroy(pthread_mutex_t* m);
// 1 when locked / unlocked; 0 for NULL or failure.
[[nodiscard]] int mutex_lock(pl_mutex* m) TRY_ACQUIRE(1, m);
int mutex_unlock(pl_mutex* m) RELEASE(m);
// deadline: absolute real-time clock. 1 when locked; 0 for NULL, failure or time-out.
[[nodiscard]] int mutex_timedlock(pl_mutex* m, const struct timespec* deadline) TRY_ACQUIRE(1, m);

// Condition object: a condition variable on the monotonic clock, the mutex that guards the
// flag, and the flag (1 after a signal that no wait has consumed yet).
struct pcond_ctx {
  pthread_cond_t cond;
  pl_mutex* mutex;
  int32_t signaled GUARDED_BY(mutex);
};

// New condition object with the flag 0, or NULL. Freed with pcond_free.
pcond_ctx* pcond_new();
// Frees the mutex, the condition variable and the record; NULL is ignored.
void pcond_free(pcond_ctx* c);
// Under the mutex: flag := 1, wakes one waiter. 0 (the signal call's result).
int pcond_signal(pcond_ctx* c);
// Under the mutex: flag := 0. 0.
int pcond_reset(pcond_ctx* c);
// Waits until the flag is set, at most ms milliseconds (-1: no limit), measured on the
// monotonic clock. 0 when the flag was found or became set (it is consumed), -2 on time-out,
// -1 on another error (logged).
[[nodiscard]] int pcond_wait(pcond_ctx* c, int64_t ms);

// Gives up the processor.
void os_yield();
