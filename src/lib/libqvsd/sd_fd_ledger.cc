// The descriptor ledger: the limits, each user's account in a map by name, the connections'
// records, the charge that checks every limit at once, and the text of a refusal.
#include "libqvsd/sd_fd_ledger.h"

#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"

namespace {

// Orders every count. Never destroyed: threads that outlive the exit may still close handles.
qv::mutex& fd_ledger_mu() {
  alignas(qv::mutex) static unsigned char room[sizeof(qv::mutex)];
  static qv::mutex* m = new (room) qv::mutex();
  return *m;
}

}  // namespace

struct sd_fd_account {
  std::string name;  // "" for no user
  bool capped GUARDED_BY(fd_ledger_mu()) = false;
  uint64_t held GUARDED_BY(fd_ledger_mu()) = 0;
  uint64_t peak GUARDED_BY(fd_ledger_mu()) = 0;
  // Of held, what counts in the users' share (charged while the user was held to path rules).
  uint64_t shared GUARDED_BY(fd_ledger_mu()) = 0;
};

struct sd_fd_conn {
  uint64_t held GUARDED_BY(fd_ledger_mu()) = 0;
};

namespace {

struct fd_ledger {
  sd_fd_limits limits GUARDED_BY(fd_ledger_mu());
  uint64_t held GUARDED_BY(fd_ledger_mu()) = 0;  // every client
  uint64_t peak GUARDED_BY(fd_ledger_mu()) = 0;
  uint64_t users GUARDED_BY(fd_ledger_mu()) = 0;  // the users held to path rules
  std::map<std::string, std::unique_ptr<sd_fd_account>, std::less<>> accounts
      GUARDED_BY(fd_ledger_mu());
  sd_fd_account none;
};

// Built in static storage and never destroyed, like its lock.
fd_ledger& fd_the_ledger() {
  alignas(fd_ledger) static unsigned char room[sizeof(fd_ledger)];
  static fd_ledger* l = new (room) fd_ledger();
  return *l;
}

// Whether n more fit beside held under limit.
bool fd_fits(uint64_t held, uint64_t n, uint64_t limit) {
  return held <= limit && n <= limit - held;
}

}  // namespace

void sd_fd_set_limits(const sd_fd_limits& l) {
  const qv::lock g(fd_ledger_mu());
  fd_the_ledger().limits = l;
}

sd_fd_limits sd_fd_get_limits() {
  const qv::lock g(fd_ledger_mu());
  return fd_the_ledger().limits;
}

sd_fd_account* sd_fd_account_of(const char* user, bool capped) {
  fd_ledger& l = fd_the_ledger();
  if (user == nullptr || *user == '\0') return &l.none;
  sd_fd_account* a = pl_border<sd_fd_account*>(nullptr, [&] {
    const qv::lock g(fd_ledger_mu());
    auto it = l.accounts.find(std::string_view(user));
    if (it == l.accounts.end()) {
      auto made = std::make_unique<sd_fd_account>();
      made->name = user;
      it = l.accounts.emplace(made->name, std::move(made)).first;
    }
    // The main user's name may be given to a user of the per-user file after a change of the
    // login: the account follows what the name is now.
    it->second->capped = capped;
    return it->second.get();
  });
  // Without a record of its own the user is still held by its connections' and the daemon's
  // limits.
  return a != nullptr ? a : &l.none;
}

std::shared_ptr<sd_fd_conn> sd_fd_conn_new() {
  return pl_border<std::shared_ptr<sd_fd_conn>>(nullptr,
                                                [] { return std::make_shared<sd_fd_conn>(); });
}

int sd_fd_charge(sd_fd_conn* c, sd_fd_account* a, uint64_t n, pl_errp* errp) {
  if (n == 0) return 0;
  fd_ledger& l = fd_the_ledger();
  uint64_t held = 0, limit = 0;
  const char* whose = nullptr;
  const char* key = nullptr;
  const char* name = "";  // an account's name never changes
  {
    const qv::lock g(fd_ledger_mu());
    const sd_fd_limits& lim = l.limits;
    const bool capped = a != nullptr && a->capped;
    if (a != nullptr) name = a->name.c_str();
    if (capped && c != nullptr && !fd_fits(c->held, n, lim.conn)) {
      held = c->held, limit = lim.conn, whose = "this connection", key = "max_conn_handles";
    } else if (capped && !fd_fits(a->held, n, lim.user)) {
      held = a->held, limit = lim.user, whose = "user", key = "max_user_handles";
    } else if (capped && !fd_fits(l.users, n, lim.users)) {
      held = l.users, limit = lim.users, whose = "the users with path rules",
      key = "max_handles, less the main user's quarter";
    } else if (!fd_fits(l.held, n, lim.total)) {
      held = l.held, limit = lim.total, whose = "the daemon's clients", key = "max_handles";
    } else {
      if (c != nullptr) c->held += n;
      if (a != nullptr) {
        a->held += n;
        if (a->held > a->peak) a->peak = a->held;
      }
      if (capped) {
        a->shared += n;
        l.users += n;
      }
      l.held += n;
      if (l.held > l.peak) l.peak = l.held;
      return 0;
    }
  }
  if (errp != nullptr) {
    const bool user = key[4] == 'u';  // "max_user_handles"
    ERRP_SET(errp, VERR_TOO_MANY_OPEN_FILES,
             "Too many open files: open handles of %s%s%s%s used up: %llu descriptors held, "
             "%llu more asked, at most %llu (%s)",
             whose, user ? " [" : "", user ? name : "", user ? "]" : "",
             static_cast<unsigned long long>(held), static_cast<unsigned long long>(n),
             static_cast<unsigned long long>(limit), key);
  }
  return VERR_TOO_MANY_OPEN_FILES;
}

void sd_fd_release(sd_fd_conn* c, sd_fd_account* a, uint64_t n) {
  if (n == 0) return;
  fd_ledger& l = fd_the_ledger();
  // Never below zero, whatever a caller gives back.
  auto take = [](uint64_t& v, uint64_t k) { v -= k < v ? k : v; };
  const qv::lock g(fd_ledger_mu());
  if (c != nullptr) take(c->held, n);
  if (a != nullptr) {
    take(a->held, n);
    // What the users' share holds of this account goes back first.
    const uint64_t s = n < a->shared ? n : a->shared;
    a->shared -= s;
    take(l.users, s);
  }
  take(l.held, n);
}

uint64_t sd_fd_account_held(const sd_fd_account* a) {
  if (a == nullptr) return 0;
  const qv::lock g(fd_ledger_mu());
  return a->held;
}

uint64_t sd_fd_conn_held(const sd_fd_conn* c) {
  if (c == nullptr) return 0;
  const qv::lock g(fd_ledger_mu());
  return c->held;
}

uint64_t sd_fd_total_held() {
  const qv::lock g(fd_ledger_mu());
  return fd_the_ledger().held;
}

char* sd_fd_dump() {
  return pl_border<char*>(nullptr, [] {
    fd_ledger& l = fd_the_ledger();
    std::string s;
    char line[512];
    auto num = [](uint64_t v) {
      return static_cast<unsigned long long>(v == SD_FD_UNLIMITED ? 0 : v);
    };
    const qv::lock g(fd_ledger_mu());
    const sd_fd_limits& lim = l.limits;
    snprintf(line, sizeof line,
             "handles: held=%llu peak=%llu users_held=%llu conn_limit=%llu user_limit=%llu "
             "users_limit=%llu limit=%llu\n",
             num(l.held), num(l.peak), num(l.users), num(lim.conn), num(lim.user), num(lim.users),
             num(lim.total));
    s += line;
    auto account = [&](const sd_fd_account& a) {
      fd_ledger_mu().assert_held();
      if (a.peak == 0) return;
      snprintf(line, sizeof line, "handles user=[%s]: held=%llu peak=%llu\n", a.name.c_str(),
               num(a.held), num(a.peak));
      s += line;
    };
    account(l.none);
    for (const auto& [name, a] : l.accounts) account(*a);
    return os_strdup(s.c_str());
  });
}
