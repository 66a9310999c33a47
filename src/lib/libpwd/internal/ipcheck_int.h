// Inside of the lock-out table, shared with its tests: the entries, the clock and the key an
// address is counted under.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libpal/env/pl_mutex.h"
#include "libpwd/internal/pwd_record.h"

// One counted address (zero-filled when made). Times are monotonic milliseconds. count is the
// address's failures; by_user splits them by the user name they named (a hash of the name, and
// that name's failures), so that a success takes back only its own user's failures. It holds at
// most login_fail_count names between two locks.
struct ipcheck_entry {
  uint64_t created_ms;
  uint64_t last_fail_ms;
  uint64_t locked_until_ms;
  int32_t count;
  std::vector<std::pair<uint64_t, int32_t>> by_user;
};

struct hipchk {
  pwd_record* record = nullptr;  // none without a record file
  // Address key -> entry; none when login_fail_count is 0.
  qv::mutex mu;
  std::unique_ptr<std::unordered_map<std::string, ipcheck_entry>> map PT_GUARDED_BY(mu);
  int32_t max_entries = 0;
  int32_t fail_count = 0;
  int32_t lock_minutes = 0;
  uint64_t (*now_ms)() = nullptr;  // the monotonic clock; tests put their own here
};

// The key an address text is counted under: an IPv4 address (also IPv4-mapped IPv6) as its
// dotted text, an IPv6 address (in brackets or not, a "%zone" suffix ignored) as its /64 network
// "<prefix>::/64", anything else as given. Throws std::bad_alloc: for callers inside the border.
namespace qv {
std::string ipcheck_key(const char* ip);
}  // namespace qv
