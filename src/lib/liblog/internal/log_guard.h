// The re-entrancy guard of a log context. A thread that holds the context's lock is marked as
// inside a log call, so that a line logged meanwhile on the same thread (by a sink, a callback or
// a module they call) is dropped instead of waiting on the lock it already holds. Private to
// liblog.
#pragma once

#include <cstdint>
#include "liblog/internal/log_ctx.h"
#include "libpal/env/pl_mutex.h"

// True when the thread tid is inside a log call or a control call on c.
inline bool log_in_call(const log_ctx* c, uint32_t tid) {
  return c->busy.load(std::memory_order_acquire) != 0 &&
         c->owner.load(std::memory_order_relaxed) == tid;
}

// Holds c->mu and marks the thread tid as inside a log call on c for its scope.
class SCOPED_CAPABILITY log_call_guard {
 public:
  log_call_guard(log_ctx* c, uint32_t tid) ACQUIRE(c->mu) : c_(c), lk_(c->mu) {
    c_->busy.fetch_add(1, std::memory_order_acq_rel);
    c_->owner.store(tid, std::memory_order_relaxed);
  }
  ~log_call_guard() RELEASE() {
    c_->owner.store(0, std::memory_order_relaxed);
    c_->busy.fetch_sub(1, std::memory_order_acq_rel);
  }
  log_call_guard(const log_call_guard&) = delete;
  log_call_guard& operator=(const log_call_guard&) = delete;

 private:
  log_ctx* c_;
  qv::lock lk_;
};
