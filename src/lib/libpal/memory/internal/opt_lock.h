// Scoped hold of an optional platform mutex: the pointer containers lock only when their owner
// set the lock flag.
#pragma once

#include "libpal/env/cond.h"

class opt_lock {
 public:
  opt_lock(pl_mutex* m, bool on) : m_(on ? m : nullptr) {
    if (m_ != nullptr) (void)!mutex_lock(m_);
  }
  ~opt_lock() {
    if (m_ != nullptr) (void)mutex_unlock(m_);
  }
  opt_lock(const opt_lock&) = delete;
  opt_lock& operator=(const opt_lock&) = delete;

 private:
  pl_mutex* m_;
};
