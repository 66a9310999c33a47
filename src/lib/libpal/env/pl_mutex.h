// Lock annotations and the mutex they name. The annotations say which lock guards a field
// (GUARDED_BY) and which lock a function needs held (REQUIRES) or takes (ACQUIRE, TRY_ACQUIRE,
// RELEASE); clang's
// -Wthread-safety checks them (the thread-safety check among the tests compiles the annotated
// modules that way), and under g++ they are empty. qv::mutex is std::mutex with its lock and
// unlock annotated; qv::lock holds it for a scope, and its std_lock() gives the std::unique_lock a
// std::condition_variable waits with (qv::wait_ms bounds such a wait in milliseconds).
// qv::shared_mutex is std::shared_mutex, held by
// qv::read_lock (shared) or qv::write_lock (alone).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOT(x) __attribute__((x))
#else
#define QV_THREAD_ANNOT(x)
#endif

#define CAPABILITY(x) QV_THREAD_ANNOT(capability(x))
#define SCOPED_CAPABILITY QV_THREAD_ANNOT(scoped_lockable)
#define GUARDED_BY(x) QV_THREAD_ANNOT(guarded_by(x))
#define PT_GUARDED_BY(x) QV_THREAD_ANNOT(pt_guarded_by(x))
#define REQUIRES(...) QV_THREAD_ANNOT(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QV_THREAD_ANNOT(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QV_THREAD_ANNOT(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QV_THREAD_ANNOT(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_THREAD_ANNOT(try_acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QV_THREAD_ANNOT(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QV_THREAD_ANNOT(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QV_THREAD_ANNOT(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QV_THREAD_ANNOT(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOT(no_thread_safety_analysis)

namespace qv {

class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  // Takes the lock only when it is free: true when it did. For a caller that must not wait for
  // it (its holder may be waiting for what the caller holds); never for a lock the calling thread
  // holds.
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds this lock: the first line of a lambda that runs at
  // once inside the scope that locked it (a border, a visit), which it cannot see. Checks nothing
  // at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}
  // The mutex itself, for a std::unique_lock that a condition variable waits with.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds m from construction to the end of the scope.
class SCOPED_CAPABILITY lock {
 public:
  explicit lock(mutex& m) ACQUIRE(m) : m_(m), held_(m.native()) {}
  ~lock() RELEASE() {}
  lock(const lock&) = delete;
  lock& operator=(const lock&) = delete;
  // The held lock as a std::unique_lock, for std::condition_variable::wait (which gives it back
  // held).
  std::unique_lock<std::mutex>& std_lock() { return held_; }
  // Lets the lock go before the scope ends, and takes it again.
  void unlock() RELEASE() { held_.unlock(); }
  void relock() ACQUIRE() { held_.lock(); }

 private:
  mutex& m_;
  std::unique_lock<std::mutex> held_;
};

// Waits on cv, with l held, until pred() holds or timeout_ms milliseconds have passed on the
// steady clock (0: looks once and does not wait; below 0: no limit). True when pred holds; l is
// held again on return. pred runs with l held (it says so with assert_held, the analysis cannot
// see it). waiters, when given, counts this thread while it sleeps, so a waker that finds no
// sleeper may skip the notify; it is a field guarded by l.
template <class Pred>
bool wait_ms(std::condition_variable& cv, lock& l, int64_t timeout_ms, Pred pred,
             int* waiters = nullptr) {
  if (pred()) return true;
  if (timeout_ms == 0) return false;
  if (waiters != nullptr) ++*waiters;
  bool ok = true;
  if (timeout_ms < 0) {
    cv.wait(l.std_lock(), pred);
  } else {
    ok = cv.wait_until(l.std_lock(),
                       std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                       pred);
  }
  if (waiters != nullptr) --*waiters;
  return ok;
}

// A lock that readers may hold together: std::shared_mutex with its calls annotated.
class CAPABILITY("mutex") shared_mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds m shared (a reader) for a scope.
class SCOPED_CAPABILITY read_lock {
 public:
  explicit read_lock(shared_mutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~read_lock() RELEASE() { m_.unlock_shared(); }
  read_lock(const read_lock&) = delete;
  read_lock& operator=(const read_lock&) = delete;

 private:
  shared_mutex& m_;
};

// Holds m alone (the writer) for a scope.
class SCOPED_CAPABILITY write_lock {
 public:
  explicit write_lock(shared_mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~write_lock() RELEASE() { m_.unlock(); }
  write_lock(const write_lock&) = delete;
  write_lock& operator=(const write_lock&) = delete;

 private:
  shared_mutex& m_;
};

}  // namespace qv
