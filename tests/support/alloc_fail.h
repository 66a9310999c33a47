// Failing allocations for tests, through the platform's heap hooks (the global operator new goes
// through them too). Once installed, the hooks pass every request to the C library; the thread
// that arms them can have one chosen allocation fail, or all of them, and counts the blocks it
// takes and gives back meanwhile, with their bytes and the most bytes it held at once (what a
// call costs in memory, measured by the heap, not by a guess).
//
// alloc_fail_walk runs a call with its first, second, third ... allocation failing until a run
// in which the call never reached the failing allocation: at every step the call must report the
// failure (or succeed), throw nothing and keep no block. ASan's leak checker watches as well.
// shared_scope arms other threads by their names, for walks over a server's own threads.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>

#include "libpal/env/malloc.h"

namespace alloc_fail {

struct state {
  uint64_t fail_at = 0;  // number of the allocation that fails; 0: none
  bool fail_all = false;
  uint64_t count = 0;  // allocations since arming
  bool hit = false;    // the failing allocation was reached
  int64_t live = 0;    // blocks taken minus blocks given back since arming
  int64_t bytes = 0;   // their bytes (as the heap counts a block); blocks of before arming that
                       // are given back count below 0
  int64_t peak = 0;    // the most bytes held at once since arming
};

inline void add_bytes(state* s, int64_t n) {
  s->bytes += n;
  if (s->bytes > s->peak) s->peak = s->bytes;
}

// Only the arming thread is counted and failed: other threads (sinks, pollers) keep their heap.
inline thread_local state* t_armed = nullptr;

// Threads the test does not own (a server's connection and listen threads) are armed by their
// names instead: every thread whose OS name begins with one of the prefixes counts into one
// shared count, and the allocation with that number fails. Blocks are not counted per thread.
struct shared_state {
  std::atomic<uint64_t> fail_at{0};
  std::atomic<uint64_t> count{0};
  std::atomic<bool> hit{false};
  char prefix[4][16] = {};
};
inline std::atomic<shared_state*> g_shared{nullptr};
// Hooks running on unarmed threads between their look at g_shared and their last use of what it
// pointed to: a scope that ends waits for them before its state goes away.
inline std::atomic<int> g_shared_readers{0};

inline bool shared_take(shared_state* s) {
  char name[16] = {};
  if (prctl(PR_GET_NAME, name) != 0) return true;
  bool chosen = false;
  for (const char* p : s->prefix) {
    if (p[0] != 0 && strncmp(name, p, strlen(p)) == 0) chosen = true;
  }
  if (!chosen) return true;
  if (s->count.fetch_add(1) + 1 != s->fail_at.load()) return true;
  s->hit = true;
  return false;
}

// Whether an unarmed thread's allocation may go ahead under the shared scope, if one is armed.
inline bool shared_allows() {
  g_shared_readers.fetch_add(1);
  shared_state* sh = g_shared.load();
  const bool ok = sh == nullptr || shared_take(sh);
  g_shared_readers.fetch_sub(1);
  return ok;
}

inline bool take(state* s) {
  ++s->count;
  if (s->fail_all || s->count == s->fail_at) {
    s->hit = true;
    return false;
  }
  return true;
}

inline void* hook_malloc(size_t n) {
  state* s = t_armed;
  if (s == nullptr) {
    if (!shared_allows()) return nullptr;
    return std::malloc(n);
  }
  if (!take(s)) return nullptr;
  void* p = std::malloc(n);
  if (p != nullptr) {
    ++s->live;
    add_bytes(s, static_cast<int64_t>(malloc_usable_size(p)));
  }
  return p;
}

inline void* hook_realloc(void* p, size_t n) {
  state* s = t_armed;
  if (s == nullptr) {
    if (n != 0 && !shared_allows()) return nullptr;
    return std::realloc(p, n);
  }
  if (n != 0 && !take(s)) return nullptr;  // a size of 0 frees: nothing to fail
  const auto before = static_cast<int64_t>(p != nullptr ? malloc_usable_size(p) : 0);
  void* q = std::realloc(p, n);
  if (p == nullptr && q != nullptr) ++s->live;
  if (p != nullptr && n == 0 && q == nullptr) --s->live;  // the C library freed the block
  if (q != nullptr) {
    add_bytes(s, static_cast<int64_t>(malloc_usable_size(q)) - before);
  } else if (n == 0) {
    add_bytes(s, -before);
  }
  return q;
}

inline void hook_free(void* p) {
  if (p != nullptr && t_armed != nullptr) {
    --t_armed->live;
    add_bytes(t_armed, -static_cast<int64_t>(malloc_usable_size(p)));
  }
  std::free(p);
}

// Puts the hooks in place (once; they stay for the rest of the program and pass everything on
// while nothing is armed). Call it before the test starts other threads.
inline void install() {
  static const bool done = [] {
    pl_malloc_init(hook_malloc, hook_realloc, hook_free);
    return true;
  }();
  (void)done;
}

// A test program whose threads may outlive their test includes this header and gets the hooks
// in place before its first test starts: threads of earlier tests may still be ending while a
// later test arms them.
struct install_first : testing::Environment {
  void SetUp() override { install(); }
};
inline const testing::Environment* const g_install_first =
    testing::AddGlobalTestEnvironment(new install_first);

// Arms the calling thread for the scope: allocation number nth fails (0: none), or every
// allocation when all is true. hit() and live() read the counts.
class scope {
 public:
  explicit scope(uint64_t nth, bool all = false) {
    install();
    s_.fail_at = nth;
    s_.fail_all = all;
    prev_ = t_armed;
    t_armed = &s_;
  }
  ~scope() { t_armed = prev_; }
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;

  // Stops failing (the counts go on until the scope ends).
  void disarm() {
    s_.fail_at = 0;
    s_.fail_all = false;
  }
  bool hit() const { return s_.hit; }
  int64_t live() const { return s_.live; }
  uint64_t count() const { return s_.count; }
  // The bytes taken minus given back, and the most held at once, since the scope began.
  int64_t bytes() const { return s_.bytes; }
  int64_t peak_bytes() const { return s_.peak; }

 private:
  state s_;
  state* prev_ = nullptr;
};

// Arms the threads whose names begin with one of prefixes (up to four, each at most 15 bytes)
// for the scope: their allocation number nth, counted together, fails (0: none).
class shared_scope {
 public:
  shared_scope(uint64_t nth, std::initializer_list<const char*> prefixes) {
    install();
    int i = 0;
    for (const char* p : prefixes) {
      if (i < 4) snprintf(s_.prefix[i++], sizeof s_.prefix[0], "%s", p);
    }
    s_.fail_at = nth;
    g_shared.store(&s_);
  }
  ~shared_scope() {
    g_shared.store(nullptr);
    // A thread that saw the state before it was withdrawn may still be reading it.
    while (g_shared_readers.load() != 0) sched_yield();
  }
  shared_scope(const shared_scope&) = delete;
  shared_scope& operator=(const shared_scope&) = delete;

  // Stops failing; the count goes on.
  void disarm() { s_.fail_at = 0; }
  bool hit() const { return s_.hit; }
  uint64_t count() const { return s_.count; }

 private:
  shared_state s_;
};

// Stops failing and counting on the calling thread for its scope (set-up and clean-up inside a
// walked call).
class pause {
 public:
  pause() : saved_(t_armed) { t_armed = nullptr; }
  ~pause() { t_armed = saved_; }
  pause(const pause&) = delete;
  pause& operator=(const pause&) = delete;

 private:
  state* saved_;
};

}  // namespace alloc_fail

// Runs call() first once without failures (so that state made once per process exists), then
// with allocation 1, 2, 3 ... failing, until a run that never reached the failing allocation.
// call() performs the operation and releases everything the operation gave it; it returns true
// when the operation succeeded and false when it reported a failure. It must not use gtest
// assertions (they allocate while armed). A run that throws, keeps a block (in two runs in a
// row), or (the last one) fails without a failing allocation adds a test failure and ends the
// walk. Returns the number
// of runs with a failing allocation.
template <class F>
uint64_t alloc_fail_walk(F&& call, uint64_t max_steps = 100000) {
  alloc_fail::install();
  if (!call()) {
    ADD_FAILURE() << "the call fails without any failing allocation";
    return 0;
  }
  for (uint64_t n = 1; n <= max_steps; ++n) {
    bool ok = false;
    bool threw = false;
    bool hit = false;
    int64_t live = 0;
    const char* what = "an exception";
    // A failure path may make state that lives once per process (the first log line of a
    // kind): a block counts as kept only when the same run keeps it again.
    for (int round = 0; round < 2 && (round == 0 || live != 0); ++round) {
      alloc_fail::scope armed(n);
      try {
        ok = call();
      } catch (const std::exception& e) {
        threw = true;
        what = e.what();
      } catch (...) {
        threw = true;
      }
      hit = armed.hit();
      live = armed.live();
    }
    if (threw) {
      ADD_FAILURE() << what << " left the call with allocation " << n << " failing";
      return n;
    }
    if (live != 0) {
      ADD_FAILURE() << live << " block(s) kept with allocation " << n << " failing";
      return n;
    }
    if (!hit) {
      EXPECT_TRUE(ok) << "the call fails after " << n - 1 << " allocations, none failing";
      return n - 1;
    }
  }
  ADD_FAILURE() << "more than " << max_steps << " allocations";
  return max_steps;
}
