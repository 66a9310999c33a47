// The limit on lines that peers can make the process write: one second's counts, and the
// seconds of the sources' last lines in a table of slots (see the header).
#include "liblog/log_limit.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "libpal/env/clock.h"
#include "liblog/liblog.h"

namespace {

// A source's slot holds the high half of its key and the second of its last line written. Two
// sources in one slot take it from each other: one may then have its first line again sooner,
// within LOG_LIMIT_FIRST_PER_SEC all the same.
constexpr size_t kSlots = 1024;
constexpr uint64_t kTagMask = 0xFFFFFFFF00000000u;

struct limit_state {
  std::atomic<uint64_t> second{0};
  std::atomic<int> written{0};
  std::atomic<int> low{0};  // of them, below warn level
  std::atomic<int> first{0};
  std::atomic<int> left_out{0};
  std::atomic<uint64_t> counted{0};  // the second whose first line said how many were left out
  std::atomic<uint64_t> slots[kSlots] = {};
};

limit_state& state() {
  // Never destroyed: detached threads may log at exit.
  static auto* s = new limit_state();
  return *s;
}

std::atomic<uint64_t>& slot_of(limit_state& s, uint64_t source) {
  return s.slots[source % kSlots];
}

bool heard_lately(limit_state& s, uint64_t source, uint64_t sec) {
  const uint64_t v = slot_of(s, source).load(std::memory_order_relaxed);
  // The seconds since, in the slot's 32 bits.
  return v != 0 && (v & kTagMask) == (source & kTagMask) &&
         ((sec - v) & ~kTagMask) < static_cast<uint64_t>(LOG_LIMIT_WINDOW_S);
}

struct thread_scope {
  bool limited = false;
  uint64_t source = 0;
};
thread_local thread_scope t_scope;

uint64_t second_of(uint64_t now_ms) {
  return now_ms != 0 ? now_ms / 1000 : static_cast<uint64_t>(std::max<int64_t>(os_time_sec(), 0));
}

// Once a second at most, the count of lines left out since the last count, if any.
void count_left_out(limit_state& s, uint64_t sec) {
  uint64_t counted = s.counted.load(std::memory_order_relaxed);
  if (counted == sec || !s.counted.compare_exchange_strong(counted, sec)) return;
  const int left_out = s.left_out.exchange(0, std::memory_order_relaxed);
  if (left_out <= 0) return;
  // Not a line of a peer's: written past the scope.
  const thread_scope scope = t_scope;
  t_scope.limited = false;
  LOGW("log", "%d lines about peers' connections and logins were left out (at most %d a "
              "second, and the first about each network)\n",
       left_out, LOG_LIMIT_PER_SEC);
  t_scope = scope;
}

}  // namespace

bool log_limit_due_from(int level, uint64_t source, uint64_t now_ms) {
  if (level > log_get_level(nullptr)) return false;
  // A critical line ends the process or reports its crash: no peer repeats it.
  if (level <= LV_CRIT) return true;
  limit_state& s = state();
  // The seconds of the log's own time stamps: a second's lines are those stamped with it.
  const uint64_t sec = second_of(now_ms);
  uint64_t seen = s.second.load(std::memory_order_relaxed);
  if (seen != sec && s.second.compare_exchange_strong(seen, sec)) {
    s.written.store(0, std::memory_order_relaxed);
    s.low.store(0, std::memory_order_relaxed);
    s.first.store(0, std::memory_order_relaxed);
  }
  // Lines below warn level take at most half of the second's lines: the others are for the
  // refusals and failures.
  const bool high = level <= LV_WARN;
  bool due = (high || s.low.fetch_add(1, std::memory_order_relaxed) < LOG_LIMIT_PER_SEC / 2) &&
             s.written.fetch_add(1, std::memory_order_relaxed) < LOG_LIMIT_PER_SEC;
  if (!due && high && source != 0 &&
      s.first.load(std::memory_order_relaxed) < LOG_LIMIT_FIRST_PER_SEC &&
      !heard_lately(s, source, sec)) {
    due = s.first.fetch_add(1, std::memory_order_relaxed) < LOG_LIMIT_FIRST_PER_SEC;
  }
  if (!due) {
    s.left_out.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (high && source != 0) {
    slot_of(s, source).store((source & kTagMask) | (sec & ~kTagMask), std::memory_order_relaxed);
  }
  // Once a second, before its first line, the count of those left out since the last count.
  count_left_out(s, sec);
  return true;
}

void log_limit_count(uint64_t now_ms) {
  limit_state& s = state();
  if (s.left_out.load(std::memory_order_relaxed) > 0) count_left_out(s, second_of(now_ms));
}

log_limit_scope::log_limit_scope(uint64_t source)
    : was_limited_(t_scope.limited), was_source_(t_scope.source) {
  t_scope = {true, source};
}

log_limit_scope::~log_limit_scope() { t_scope = {was_limited_, was_source_}; }

void log_limit_lift() { t_scope.limited = false; }

bool log_limit_pass(int level) {
  if (!t_scope.limited || level > log_get_level(nullptr)) return true;
  return log_limit_due_from(level, t_scope.source);
}
