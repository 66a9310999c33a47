// The per-address lock-out table (see ipcheck.h).
#include "libpal/env/pl_mutex.h"
#include "libpwd/ipcheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpwd/internal/ipcheck_int.h"

namespace {

constexpr int32_t kDefaultLockMinutes = 60;
constexpr int32_t kDefaultMaxEntries = 10000;
constexpr uint64_t kMinuteMs = 60000;

bool locked(const hipchk* h, const ipcheck_entry& e, uint64_t now) {
  return e.count >= h->fail_count && now < e.locked_until_ms;
}

// Makes room for one more entry: drops the entries with the smallest last-failure time among
// those not locked, or, when every entry is locked, among all of them.
void evict(hipchk* h, uint64_t now) REQUIRES(h->mu) {
  auto& map = *h->map;
  bool any_unlocked = false;
  uint64_t oldest_unlocked = UINT64_MAX;
  uint64_t oldest_any = UINT64_MAX;
  for (const auto& [key, e] : map) {
    oldest_any = std::min(oldest_any, e.last_fail_ms);
    if (!locked(h, e, now)) {
      any_unlocked = true;
      oldest_unlocked = std::min(oldest_unlocked, e.last_fail_ms);
    }
  }
  const uint64_t oldest = any_unlocked ? oldest_unlocked : oldest_any;
  std::erase_if(map, [&](const auto& kv) {
    return kv.second.last_fail_ms == oldest && (!any_unlocked || !locked(h, kv.second, now));
  });
}

uint64_t user_hash(const char* user) {
  return std::hash<std::string_view>{}(std::string_view(user != nullptr ? user : ""));
}

void record(hipchk* h, const char* level, const char* what, const char* user, const char* ip) {
  if (h->record == nullptr) return;
  const char* const fn = __func__;
  (void)pl_border_void([&] {
    const std::string line = std::string("\t") + level + "\t" +
                             qv::pwd_record_text(user != nullptr ? user : "") + "\tlogin\t" + what +
                             qv::pwd_record_text(ip != nullptr ? ip : "") + "\n";
    if (pwd_record_write(h->record, line) != 0) {
      LOG_AT_FN(fn, LV_ERR | LOG_F_ERRNO, "pwd", "write login file err: ");
    }
  });
}

// The count of failures the user (by its hash) made from the address, or the end.
auto user_slot(ipcheck_entry& e, uint64_t who) {
  return std::find_if(e.by_user.begin(), e.by_user.end(),
                      [&](const auto& u) { return u.first == who; });
}

// One more failed login of the user (by its hash) at the address's entry; the address locks at
// the configured count. Runs inside on_entry's border.
void count_failure(hipchk* h, ipcheck_entry& e, uint64_t who) {
  const uint64_t now = h->now_ms();
  e.last_fail_ms = now;
  if (e.count < INT32_MAX) {
    ++e.count;
    auto mine = user_slot(e, who);
    if (mine != e.by_user.end()) {
      ++mine->second;
    } else {
      e.by_user.emplace_back(who, 1);
    }
  }
  if (e.count >= h->fail_count) {
    e.locked_until_ms = now + static_cast<uint64_t>(h->lock_minutes) * kMinuteMs;
  }
}

// Records the login of user from ip in the login file; then, when the table is kept and the
// address has an entry, runs fn(entry iterator, user hash) on it under the table's lock.
template <typename Fn>
void on_entry(hipchk* h, const char* ip, const char* user, const char* level, const char* what,
              Fn fn) {
  if (h == nullptr) return;
  record(h, level, what, user, ip);
  if (!h->map) return;
  (void)pl_border_void([&] {
    const std::string key = qv::ipcheck_key(ip);
    const uint64_t who = user_hash(user);
    const qv::lock lk(h->mu);
    auto it = h->map->find(key);
    if (it != h->map->end()) fn(it, who);
  });
}

}  // namespace

std::string qv::ipcheck_key(const char* ip) {
  if (ip == nullptr) return {};
  std::string text(ip);
  // An IPv6 address may come in the brackets of its address-and-port form.
  std::string_view inner(text);
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') {
    inner = inner.substr(1, inner.size() - 2);
  }
  const size_t zone = inner.find('%');
  const std::string host(zone == std::string_view::npos ? inner : inner.substr(0, zone));
  char out[INET6_ADDRSTRLEN + 8];
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof(out)) != nullptr ? std::string(out) : text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
    return inet_ntop(AF_INET, &v4, out, sizeof(out)) != nullptr ? std::string(out) : text;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  if (inet_ntop(AF_INET6, &v6, out, sizeof(out)) == nullptr) return text;
  return std::string(out) + "/64";
}

char* ipcheck_addr_group(const char* ip, char* out, size_t size) {
  if (out == nullptr || size == 0) return out;
  out[0] = '\0';
  (void)pl_border_void([&] { snprintf(out, size, "%s", qv::ipcheck_key(ip).c_str()); });
  return out;
}

hipchk* ipcheck_init(const libpwd_param* p) {
  const libpwd_param none{};
  if (p == nullptr) p = &none;
  const char* const fn = __func__;
  return pl_border(static_cast<hipchk*>(nullptr), [&]() -> hipchk* {
    auto h = std::make_unique<hipchk>();
    h->now_ms = os_clock_ms;
    if (p->login_file != nullptr && p->login_file[0] != '\0') {
      h->record = pwd_record_open(p->login_file, p->login_file_size);
      if (h->record == nullptr) {
        LOG_AT_FN(fn, LV_ERR | LOG_F_ERRNO, "pwd", "open login file [%s] err: ", p->login_file);
      }
    }
    if (p->login_fail_count > 0) {
      h->fail_count = p->login_fail_count;
      h->lock_minutes = p->lock_minutes > 0 ? p->lock_minutes : kDefaultLockMinutes;
      h->max_entries = p->ipcheck_max > 0 ? p->ipcheck_max : kDefaultMaxEntries;
      h->map = std::make_unique<std::unordered_map<std::string, ipcheck_entry>>();
    } else {
      LOG_AT_FN(fn, LV_WARN, "pwd", "login_fail_count=0 stop ipcheck!\n");
    }
    return h.release();
  });
}

void ipcheck_exit(hipchk* h) {
  if (h == nullptr) return;
  pwd_record_close(h->record);
  std::unique_ptr<hipchk> own(h);
}

int ipcheck_check(hipchk* h, const char* ip, char* reason) {
  if (h == nullptr || !h->map) return 0;
  return pl_border(0, [&] {
    const std::string key = qv::ipcheck_key(ip);
    const qv::lock lk(h->mu);
    const uint64_t now = h->now_ms();
    auto it = h->map->find(key);
    if (it == h->map->end()) {
      if (h->map->size() >= static_cast<size_t>(h->max_entries)) evict(h, now);
      ipcheck_entry fresh{};
      fresh.created_ms = now;
      h->map->emplace(key, fresh);
      return 0;
    }
    ipcheck_entry& e = it->second;
    if (e.count < h->fail_count) return 0;
    if (now >= e.locked_until_ms) {
      e.count = 0;
      e.by_user.clear();
      return 0;
    }
    if (reason != nullptr) {
      snprintf(reason, LIBPWD_REASON_SIZE,
               "Login failed %d times, Please try again in %0.2f minutes", e.count,
               static_cast<double>(e.locked_until_ms - now) / static_cast<double>(kMinuteMs));
    }
    return LIBPWD_LOGIN_LOCKED;
  });
}

void ipcheck_ok(hipchk* h, const char* ip, const char* user) {
  on_entry(h, ip, user, "info", "login from ", [&](auto it, uint64_t who) {
    h->mu.assert_held();
    ipcheck_entry& e = it->second;
    // A lock that other failures set meanwhile stands.
    if (locked(h, e, h->now_ms())) return;
    // Only this user's failures are taken back: a good login of one user must not clear the
    // guesses made from the same address at another user's password.
    auto mine = user_slot(e, who);
    if (mine != e.by_user.end()) {
      e.count = std::max(0, e.count - mine->second);
      e.by_user.erase(mine);
    }
    if (e.count == 0) h->map->erase(it);
  });
}

void ipcheck_fail(hipchk* h, const char* ip, const char* user) {
  on_entry(h, ip, user, "warn", "login failed form ", [&](auto it, uint64_t who) {
    h->mu.assert_held();
    count_failure(h, it->second, who);
  });
}
