// The memory ledgers: the two process-wide ledgers with their limits, each user's account in a
// map by name, the charge that checks both limits at once, and the text of a refusal.
#include "libpal/memory/mem_budget.h"

#include <unistd.h>

#include <algorithm>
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

// Orders the reclaimers' lists and their gives: held while a charge asks them, taken before the
// ledgers' lock and never while holding it. Never destroyed, as the ledgers' lock.
qv::mutex& reclaim_mu() {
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
  uint64_t reclaimable GUARDED_BY(ledger_mu()) = 0;  // of held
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
  uint64_t reclaimable GUARDED_BY(ledger_mu()) = 0;  // of held
  std::map<std::string, std::unique_ptr<mem_account>, std::less<>> users GUARDED_BY(ledger_mu());
  mem_account own;
  mem_reclaimer* reclaimers GUARDED_BY(reclaim_mu()) = nullptr;  // a list through their links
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
    return make_ledger(room, "caches", "caches and memory disks", "max_user_cache_mem",
                       "max_cache_mem", VERR_DISK_FULL,
                       total == MEM_UNLIMITED ? total : total / 2, total);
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

// How far n more bytes on held would pass limit (saturated); 0 when they fit.
uint64_t shortfall(uint64_t held, uint64_t n, uint64_t limit) {
  if (held <= limit) return n > limit - held ? n - (limit - held) : 0;
  const uint64_t over = held - limit;
  return n > UINT64_MAX - over ? UINT64_MAX : over + n;
}

// What a charge does: take the room, only look whether it is there, or take free room for
// reclaimable memory.
enum class charge_mode { take, look, reclaimable };

// Fills errp with the refusal of n more bytes for a: the user's limit when mine, else the total.
void refusal_text(mem_account* a, uint64_t n, bool mine, pl_errp* errp) {
  if (errp == nullptr) return;
  mem_ledger* l = a->ledger;
  uint64_t held = 0, limit = 0;
  {
    const qv::lock g(ledger_mu());
    held = mine ? a->held : l->held;
    limit = mine ? l->per_user : l->total;
  }
  char most[32];
  fmt_limit(most, sizeof most, limit);
  ERRP_SET(errp, l->status,
           "%s of %s%s%s used up: %llu bytes held, %llu more asked, at most %s (%s)", l->what,
           mine ? "user [" : "the daemon", mine ? a->name.c_str() : "", mine ? "]" : "",
           static_cast<unsigned long long>(held), static_cast<unsigned long long>(n), most,
           mine ? l->user_key : l->total_key);
}

// Has one reclaimer of a's (or, unless own_only, of any account's, a's first) give memory back:
// whether any did.
bool give_way(mem_account* a, bool own_only) {
  mem_ledger* l = a->ledger;
  const qv::lock g(reclaim_mu());
  for (const bool own : {true, false}) {
    if (!own && own_only) break;
    for (mem_reclaimer* r = l->reclaimers; r != nullptr; r = r->next) {
      if ((r->account == a) == own && r->give(r) > 0) return true;
    }
  }
  return false;
}

// The charge of n bytes to a, with keep bytes of a's reclaimable memory not to give way.
int ledger_charge(mem_account* a, uint64_t n, uint64_t keep, pl_errp* errp, charge_mode mode) {
  if (a == nullptr || n == 0) return 0;
  mem_ledger* l = a->ledger;
  for (;;) {
    // Short of the user's limit (else of the total); whether reclaimable memory would make room.
    bool mine = false;
    bool room = false;
    {
      const qv::lock g(ledger_mu());
      // The process's own account answers to the limit in all only.
      const uint64_t user_short = a != &l->own ? shortfall(a->held, n, l->per_user) : 0;
      const uint64_t total_short = shortfall(l->held, n, l->total);
      if (user_short == 0 && total_short == 0) {
        if (mode == charge_mode::look) return 0;
        a->held += n;
        l->held += n;
        if (mode == charge_mode::reclaimable) {
          a->reclaimable += n;
          l->reclaimable += n;
        }
        if (a->held > a->peak) a->peak = a->held;
        if (l->held > l->peak) l->peak = l->held;
        return 0;
      }
      if (mode == charge_mode::reclaimable) return l->status;
      // The account's own reclaimable memory counts for both limits, every account's for the
      // total.
      const uint64_t own_free = a->reclaimable - std::min(keep, a->reclaimable);
      const uint64_t all_free = l->reclaimable - std::min(keep, l->reclaimable);
      room = user_short <= own_free && total_short <= all_free;
      mine = room ? user_short > 0 : user_short > own_free;
    }
    if (room && mode == charge_mode::look) return 0;
    // A holder that is busy gives nothing now: then the charge is refused as if it had none.
    if (!room || !give_way(a, mine)) {
      refusal_text(a, n, mine, errp);
      return l->status;
    }
  }
}

}  // namespace

int mem_charge(mem_account* a, uint64_t n, pl_errp* errp) {
  return ledger_charge(a, n, 0, errp, charge_mode::take);
}

int mem_room(mem_account* a, uint64_t n, pl_errp* errp) {
  return ledger_charge(a, n, 0, errp, charge_mode::look);
}

int mem_charge_keep(mem_account* a, uint64_t n, uint64_t keep, pl_errp* errp) {
  return ledger_charge(a, n, keep, errp, charge_mode::take);
}

int mem_room_keep(mem_account* a, uint64_t n, uint64_t keep, pl_errp* errp) {
  return ledger_charge(a, n, keep, errp, charge_mode::look);
}

int mem_charge_reclaimable(mem_account* a, uint64_t n) {
  return ledger_charge(a, n, 0, nullptr, charge_mode::reclaimable);
}

namespace {

// Takes n from a count and its ledger's, never below zero whatever a caller gives back.
void take_back(uint64_t* mine, uint64_t* all, uint64_t n) {
  const uint64_t take = std::min(n, *mine);
  *mine -= take;
  *all -= std::min(take, *all);
}

}  // namespace

void mem_release(mem_account* a, uint64_t n) {
  if (a == nullptr || n == 0) return;
  mem_ledger* l = a->ledger;
  const qv::lock g(ledger_mu());
  take_back(&a->held, &l->held, n);
  // What is left reclaimable is never more than what is held.
  take_back(&a->reclaimable, &l->reclaimable, a->reclaimable - std::min(a->reclaimable, a->held));
}

void mem_keep(mem_account* a, uint64_t n) {
  if (a == nullptr || n == 0) return;
  mem_ledger* l = a->ledger;
  const qv::lock g(ledger_mu());
  take_back(&a->reclaimable, &l->reclaimable, n);
}

void mem_release_reclaimable(mem_account* a, uint64_t n) {
  if (a == nullptr || n == 0) return;
  mem_ledger* l = a->ledger;
  const qv::lock g(ledger_mu());
  take_back(&a->reclaimable, &l->reclaimable, n);
  take_back(&a->held, &l->held, n);
}

void mem_lend(mem_account* a, uint64_t n) {
  if (a == nullptr || n == 0) return;
  mem_ledger* l = a->ledger;
  const qv::lock g(ledger_mu());
  // Never more than a holds that is not reclaimable already.
  const uint64_t take = std::min(n, a->held - std::min(a->held, a->reclaimable));
  a->reclaimable += take;
  l->reclaimable += take;
}

void mem_reclaimer_join(mem_reclaimer* r) {
  if (r == nullptr || r->account == nullptr) return;
  mem_ledger* l = r->account->ledger;
  const qv::lock g(reclaim_mu());
  r->prev = nullptr;
  r->next = l->reclaimers;
  if (r->next != nullptr) r->next->prev = r;
  l->reclaimers = r;
}

void mem_reclaimer_leave(mem_reclaimer* r) {
  if (r == nullptr || r->account == nullptr) return;
  mem_ledger* l = r->account->ledger;
  const qv::lock g(reclaim_mu());
  if (r->prev != nullptr) {
    r->prev->next = r->next;
  } else if (l->reclaimers == r) {
    l->reclaimers = r->next;
  } else {
    return;  // never joined
  }
  if (r->next != nullptr) r->next->prev = r->prev;
  r->prev = r->next = nullptr;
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
