// The memory ledgers: the two process-wide ledgers with their limits, each user's account in a
// map by name, the charge that checks both limits at once, and the text of a refusal.
#include "libpal/memory/mem_budget.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/memory.h"

namespace {

// Orders every count of both ledgers: a charge looks at an account and its ledger together.
// Never destroyed: threads that outlive the exit may still let go of what they hold.
qv::mutex& ledger_mu() {
  alignas(qv::mutex) static unsigned char room[sizeof(qv::mutex)];
  static qv::mutex* m = new (room) qv::mutex();
  return *m;
}

uint64_t host_memory() {
  uint64_t n = mem_total_size();
  if (n != 0) return n;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

}  // namespace

uint64_t mem_host_quarter() {
  const uint64_t n = host_memory();
  return n != 0 ? n / 4 : MEM_UNLIMITED;
}

struct mem_account {
  mem_ledger* ledger = nullptr;
  std::string name;  // "" for the process's own
  uint64_t held GUARDED_BY(ledger_mu()) = 0;
  uint64_t peak GUARDED_BY(ledger_mu()) = 0;
};

struct mem_ledger {
  const char* kind;       // the dump's word
  const char* what;       // what the refusal says is used up
  const char* user_key;   // the configuration keys of the two limits
  const char* total_key;
  int status;             // the refusal's status
  uint64_t per_user GUARDED_BY(ledger_mu());
  uint64_t total GUARDED_BY(ledger_mu());
  uint64_t held GUARDED_BY(ledger_mu()) = 0;
  uint64_t peak GUARDED_BY(ledger_mu()) = 0;
  std::map<std::string, std::unique_ptr<mem_account>, std::less<>> users GUARDED_BY(ledger_mu());
  mem_account own;
};

namespace {

// Built in static storage and never destroyed, like their lock.
mem_ledger* make_ledger(void* room, const char* kind, const char* what, const char* user_key,
                        const char* total_key, int status, uint64_t per_user, uint64_t total) {
  auto* l = new (room) mem_ledger{kind, what, user_key, total_key, status, per_user, total};
  l->own.ledger = l;
  return l;
}

void fmt_limit(char* out, size_t size, uint64_t v) {
  if (v == MEM_UNLIMITED) {
    snprintf(out, size, "none");
  } else {
    snprintf(out, size, "%llu", static_cast<unsigned long long>(v));
  }
}

}  // namespace

mem_ledger* mem_ledger_jobs() {
  alignas(mem_ledger) static unsigned char room[sizeof(mem_ledger)];
  static mem_ledger* l = make_ledger(room, "jobs", "job buffers", "max_user_job_mem",
                                     "max_job_mem", VERR_NO_MEMORY, MEM_USER_JOBS_DEFAULT,
                                     mem_host_quarter());
  return l;
}

mem_ledger* mem_ledger_caches() {
  alignas(mem_ledger) static unsigned char room[sizeof(mem_ledger)];
  static mem_ledger* l = [] {
    const uint64_t total = mem_host_quarter();
    return make_ledger(room, "caches", "memory caches", "max_user_cache_mem", "max_cache_mem",
                       VERR_DISK_FULL, total == MEM_UNLIMITED ? total : total / 2, total);
  }();
  return l;
}

void mem_ledger_set_limits(mem_ledger* l, uint64_t per_user, uint64_t total) {
  const qv::lock g(ledger_mu());
  l->per_user = per_user;
  l->total = total;
}

void mem_ledger_limits(const mem_ledger* l, uint64_t* per_user, uint64_t* total) {
  const qv::lock g(ledger_mu());
  if (per_user != nullptr) *per_user = l->per_user;
  if (total != nullptr) *total = l->total;
}

uint64_t mem_ledger_held(const mem_ledger* l) {
  const qv::lock g(ledger_mu());
  return l->held;
}

uint64_t mem_ledger_peak(const mem_ledger* l) {
  const qv::lock g(ledger_mu());
  return l->peak;
}

mem_account* mem_ledger_account(mem_ledger* l, const char* user) {
  if (user == nullptr || *user == '\0') return &l->own;
  mem_account* a = pl_border<mem_account*>(nullptr, [&] {
    const qv::lock g(ledger_mu());
    auto it = l->users.find(std::string_view(user));
    if (it == l->users.end()) {
      auto made = std::make_unique<mem_account>();
      made->ledger = l;
      made->name = user;
      it = l->users.emplace(made->name, std::move(made)).first;
    }
    return it->second.get();
  });
  // Without a record of its own the user draws on the process's account: still bounded in all.
  return a != nullptr ? a : &l->own;
}

namespace {

// The charge, or with apply false only its answer.
int ledger_charge(mem_account* a, uint64_t n, pl_errp* errp, bool apply) {
  if (a == nullptr || n == 0) return 0;
  mem_ledger* l = a->ledger;
  uint64_t held = 0, limit = 0;
  const char* key = nullptr;
  {
    const qv::lock g(ledger_mu());
    // The process's own account answers to the limit in all only.
    const bool user = a != &l->own;
    if (user && (a->held > l->per_user || n > l->per_user - a->held)) {
      held = a->held;
      limit = l->per_user;
      key = l->user_key;
    } else if (l->held > l->total || n > l->total - l->held) {
      held = l->held;
      limit = l->total;
      key = l->total_key;
    } else {
      if (!apply) return 0;
      a->held += n;
      l->held += n;
      if (a->held > a->peak) a->peak = a->held;
      if (l->held > l->peak) l->peak = l->held;
      return 0;
    }
  }
  if (errp != nullptr) {
    char most[32];
    fmt_limit(most, sizeof most, limit);
    const bool mine = key == l->user_key;
    ERRP_SET(errp, l->status,
             "%s of %s%s%s used up: %llu bytes held, %llu more asked, at most %s (%s)", l->what,
             mine ? "user [" : "the daemon", mine ? a->name.c_str() : "", mine ? "]" : "",
             static_cast<unsigned long long>(held), static_cast<unsigned long long>(n), most, key);
  }
  return l->status;
}

}  // namespace

int mem_charge(mem_account* a, uint64_t n, pl_errp* errp) {
  return ledger_charge(a, n, errp, true);
}

int mem_room(mem_account* a, uint64_t n, pl_errp* errp) {
  return ledger_charge(a, n, errp, false);
}

void mem_release(mem_account* a, uint64_t n) {
  if (a == nullptr || n == 0) return;
  mem_ledger* l = a->ledger;
  const qv::lock g(ledger_mu());
  // Never below zero, whatever a caller gives back.
  const uint64_t take = n < a->held ? n : a->held;
  a->held -= take;
  l->held -= take < l->held ? take : l->held;
}

uint64_t mem_account_held(const mem_account* a) {
  if (a == nullptr) return 0;
  const qv::lock g(ledger_mu());
  return a->held;
}

uint64_t mem_account_peak(const mem_account* a) {
  if (a == nullptr) return 0;
  const qv::lock g(ledger_mu());
  return a->peak;
}

char* mem_ledger_dump() {
  return pl_border<char*>(nullptr, [] {
    std::string s;
    char line[512];
    auto num = [](uint64_t v) {
      return static_cast<unsigned long long>(v == MEM_UNLIMITED ? 0 : v);
    };
    const qv::lock g(ledger_mu());
    for (const mem_ledger* l : {mem_ledger_jobs(), mem_ledger_caches()}) {
      snprintf(line, sizeof line, "%s: held=%llu peak=%llu user_limit=%llu limit=%llu\n",
               l->kind, num(l->held), num(l->peak), num(l->per_user), num(l->total));
      s += line;
      auto account = [&](const mem_account& a) {
        ledger_mu().assert_held();
        if (a.peak == 0) return;
        snprintf(line, sizeof line, "%s user=[%s]: held=%llu peak=%llu\n", l->kind,
                 a.name.c_str(), num(a.held), num(a.peak));
        s += line;
      };
      account(l->own);
      for (const auto& [name, a] : l->users) account(*a);
    }
    return os_strdup(s.c_str());
  });
}
