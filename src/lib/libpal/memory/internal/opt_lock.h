// Scoped hold of an optional platform mutex: the pointer containers lock only when their owner
// set the lock flag. To the lock annotations it holds m either way: without the flag the owner
// serialises every call, which is the same promise.
#pragma once

#include "libpal/env/cond.h"

class SCOPED_CAPABILITY opt_lock {
 public:
  opt_lock(pl_mutex* m, bool on) ACQUIRE(m) NO_THREAD_SAFETY_ANALYSIS : m_(on ? m : nullptr) {
    if (m_ != nullptr) (void)!mutex_lock(m_);
  }
  ~opt_lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (m_ != nullptr) (void)mutex_unlock(m_);
  }
  opt_lock(const opt_lock&) = delete;
  opt_lock& operator=(const opt_lock&) = delete;

 private:
  pl_mutex* m_;
};
