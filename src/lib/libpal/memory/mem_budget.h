// Memory budgets: what clients make the process hold on their behalf, counted per user and for
// the whole process and held within a limit for each. A ledger counts one kind of such memory
// (the buffers of connections' jobs: their streams, records, signatures and bundles; the tables
// and memory blocks of write caches and the memory disks); an account is one user's share of a
// ledger. Whatever asks for memory
// on a user's behalf charges the user's account before it allocates and gives the same bytes back
// when it lets go. A charge that would take the account past the limit per user, or the ledger
// past its limit in all, is refused whole (nothing is charged): the request that asked fails with
// the ledger's status and a text naming the limit, and every other user goes on being served.
// Limits multiply with nothing: however many connections, jobs, caches or disks a user opens,
// they draw on one account.
//
// An account lives as long as the process (one per ledger and user name: every connection of a
// user charges the same record), so a job or a cache keeps its account by pointer without a
// count. The account of no user (a NULL or empty name) is the process's own, held by the limit
// in all alone.
//
// Thread safety: every call may come from any thread at any time; each ledger has one lock that
// orders its counts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct pl_errp;
struct mem_ledger;
struct mem_account;

// No limit.
inline constexpr uint64_t MEM_UNLIMITED = UINT64_MAX;
// What one user's job buffers may hold unless configured.
inline constexpr uint64_t MEM_USER_JOBS_DEFAULT = 512u << 20;
// What a job's thread and record hold before any buffer it asks for (the pages its stack
// touches, its record, its streams' heads), charged when it opens.
inline constexpr uint64_t MEM_JOB_BASE = 64u << 10;

// The process's two ledgers. Job buffers: a user's at most MEM_USER_JOBS_DEFAULT, all users' at
// most a quarter of the host's memory; refused with -8 "Memory allocation failed.". Caches and
// memory disks (write caches' tables and memory blocks, memory disks' page tables and the pages
// written): all users' at most a quarter of the host's memory, one user's at most half of that;
// refused with -152 "Disk is full.", as every failed cache write is (a memory disk answers -8
// with the same text, as its every failed allocation). Both keep these limits until
// mem_ledger_set_limits.
mem_ledger* mem_ledger_jobs();
mem_ledger* mem_ledger_caches();
// A quarter of the host's memory, the total of both ledgers unless configured (MEM_UNLIMITED when
// the system does not tell the host's memory).
uint64_t mem_host_quarter();

// Sets what one account may hold (per_user) and what the ledger may hold in all (total);
// MEM_UNLIMITED for none. What is held stays held: charges are checked against the new limits.
void mem_ledger_set_limits(mem_ledger* l, uint64_t per_user, uint64_t total);
void mem_ledger_limits(const mem_ledger* l, uint64_t* per_user, uint64_t* total);
// What the ledger holds now, and the most it has held.
uint64_t mem_ledger_held(const mem_ledger* l);
uint64_t mem_ledger_peak(const mem_ledger* l);

// The account of user in l: the same record for the same name, never freed. NULL or "" gives the
// process's own account, which is also the answer when no record can be allocated.
mem_account* mem_ledger_account(mem_ledger* l, const char* user);

// Charges n bytes to a: 0, or the ledger's refusal status with nothing charged and errp (when
// given) holding whose memory, what is held, what was asked and the limit with the configuration
// key that sets it. Reclaimable memory gives way first where the room is short (below). NULL a
// charges nothing and answers 0 (memory nobody accounts for).
[[nodiscard]] int mem_charge(mem_account* a, uint64_t n, pl_errp* errp);
// Whether mem_charge(a, n, errp) would take n bytes now, without charging: 0, or the refusal
// with errp filled as the charge would fill it. Another thread may take the room meanwhile: a
// check whose room must stay for what follows reserves it (mem_hold::reserve).
[[nodiscard]] int mem_room(mem_account* a, uint64_t n, pl_errp* errp);
// Gives back n bytes charged to a before (never more than a holds). NULL a: nothing.
void mem_release(mem_account* a, uint64_t n);
// What a holds now, and the most it has held (0 for NULL).
uint64_t mem_account_held(const mem_account* a);
uint64_t mem_account_peak(const mem_account* a);

// The ledgers as text, one line per ledger and one per account that has held anything:
// "jobs: held=N peak=N user_limit=N limit=N" then "jobs user=[NAME]: held=N peak=N" (the
// process's own account shows as user=[]); MEM_UNLIMITED shows as 0. The caller frees the text
// with os_free; NULL when it cannot be allocated.
char* mem_ledger_dump();

// ---- Memory that may give way ----
//
// A holder's copy of bytes it can fetch again (a block a write cache's read copied in from its
// base) is charged as reclaimable, and memory a holder keeps only to spare an allocation is lent
// as such while it rests (mem_lend): it counts as held, but a charge that finds no room otherwise
// (mem_charge, mem_charge_keep) has such memory give way, first the charging account's own, then,
// while the total is what is short, every account's. The charge is refused, with nothing given
// way, when what could give way would not make the room. Memory charged as reclaimable takes free
// room only: it never makes other memory give way.
//
// Its holder joins the ledger with a reclaimer before it charges such memory and leaves before it
// goes. The ledger calls give from a charging thread, with no ledger lock held and never two
// gives at once. give must not wait for the holder's own lock (its owner may be waiting for the
// ledger meanwhile): it takes it only when it is free, else answers 0; called on the thread that
// holds that lock, it is the holder's own charge calling, and the holder decides what of its own
// may go. A holder that is joined only while it does not touch the memory (it joins when it
// rests and leaves before it goes on, as a quiet connection does) needs no lock of its own: its
// gives run only between its join and its leave, which waits for the give that runs.
struct mem_reclaimer {
  mem_account* account = nullptr;  // what the holder's memory is charged to
  // Gives back some reclaimable memory (mem_release_reclaimable): the bytes, 0 when none now.
  uint64_t (*give)(mem_reclaimer* self) = nullptr;
  void* holder = nullptr;  // the holder's own
  mem_reclaimer* prev = nullptr;  // the ledger's links while joined
  mem_reclaimer* next = nullptr;
};
void mem_reclaimer_join(mem_reclaimer* r);
// Waits for a give of r that runs; r is not called after it.
void mem_reclaimer_leave(mem_reclaimer* r);

// Charges n bytes to a as reclaimable, from the free room only: 0, or the ledger's status with
// nothing charged and no text.
[[nodiscard]] int mem_charge_reclaimable(mem_account* a, uint64_t n);
// n reclaimable bytes of a become plain held memory (their holder changed them).
void mem_keep(mem_account* a, uint64_t n);
// Gives back n reclaimable bytes charged to a.
void mem_release_reclaimable(mem_account* a, uint64_t n);
// n bytes of a's plain held memory become reclaimable (their holder no longer uses them: the
// converse of mem_keep).
void mem_lend(mem_account* a, uint64_t n);
// As mem_charge and mem_room, with keep bytes of a's reclaimable memory that cannot give way for
// this charge (the caller's own that it is for).
[[nodiscard]] int mem_charge_keep(mem_account* a, uint64_t n, uint64_t keep, pl_errp* errp);
[[nodiscard]] int mem_room_keep(mem_account* a, uint64_t n, uint64_t keep, pl_errp* errp);

// ---- A charge its owner holds ----
//
// Memory charged to one account while the hold lives, as a vf_fd_hold holds descriptors: grow
// charges before the owner allocates, shrink and drop give back, and the destructor gives back
// whatever is still held, so no route can forget a release. A hold without an account charges
// nothing and answers 0 (memory nobody accounts for). grow and shrink may come from different
// threads (a queue's writer charges what its reader gives back); the account is set, and the
// hold moved or destroyed, by its owner alone, when no other thread uses it.
//
// Room held ahead: a write its caller hands down in pieces is asked whole first, and the room
// that check finds must still be there for its last piece. A look (mem_room) would leave the
// room to whichever charge of the account comes first, and another writer of the same user
// could take it between two pieces, ending the write with a part of its bytes. So the check
// reserves the room: it is charged at once and held apart, each later grow draws on it before it
// charges anything, and what a write leaves of it goes back at the next reserve, at unreserve
// (a piece failed: the write is over) and with the hold. A hold with a reserve is used by its
// owner's thread alone.
//
// Memory lent while its owner rests: bytes an owner keeps only to spare its next allocation (a
// quiet connection's large buffers) are lent to the ledger as reclaimable memory while the owner
// does not use them (lend), so that a charge that finds no room has the owner's reclaimer give
// them back; take_back makes what is still lent plain held again before the owner uses them.
// What the hold gives back goes from the lent bytes first. While bytes are lent, the reclaimer's
// give is the hold's only user (shrink, drop), and the owner touches the hold again only after
// mem_reclaimer_leave.
class mem_hold {
 public:
  mem_hold() = default;
  explicit mem_hold(mem_account* a) : a_(a) {}
  mem_hold(const mem_hold&) = delete;
  mem_hold& operator=(const mem_hold&) = delete;
  mem_hold(mem_hold&& o) noexcept
      : a_(o.a_),
        n_(o.n_.exchange(0, std::memory_order_relaxed)),
        r_(o.r_.exchange(0, std::memory_order_relaxed)),
        l_(o.l_.exchange(0, std::memory_order_relaxed)) {}
  mem_hold& operator=(mem_hold&& o) noexcept {
    if (this != &o) {
      drop();
      a_ = o.a_;
      n_.store(o.n_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
      r_.store(o.r_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
      l_.store(o.l_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    }
    return *this;
  }
  ~mem_hold() { drop(); }

  // Charges n more bytes (mem_charge), drawing first on the reserve: 0, or the ledger's refusal
  // with errp filled and nothing more held (the reserve as it was).
  [[nodiscard]] int grow(uint64_t n, pl_errp* errp) {
    const uint64_t have = r_.load(std::memory_order_relaxed);
    const uint64_t drawn = n < have ? n : have;
    const int rc = mem_charge(a_, n - drawn, errp);
    if (rc != 0 || a_ == nullptr) return rc;
    r_.fetch_sub(drawn, std::memory_order_relaxed);
    n_.fetch_add(n - drawn, std::memory_order_relaxed);
    return 0;
  }
  // Holds n bytes apart for the grows to come, charged now, after giving back what an earlier
  // reserve left: 0, or the ledger's refusal with errp filled and nothing reserved.
  [[nodiscard]] int reserve(uint64_t n, pl_errp* errp) {
    unreserve();
    const int rc = mem_charge(a_, n, errp);
    if (rc != 0 || a_ == nullptr) return rc;
    n_.fetch_add(n, std::memory_order_relaxed);
    r_.store(n, std::memory_order_relaxed);
    return 0;
  }
  // Gives back what is left of the reserve.
  void unreserve() { shrink_held(r_.exchange(0, std::memory_order_relaxed)); }
  // Gives back n of what is held beyond the reserve (never more than that).
  void shrink(uint64_t n) {
    const uint64_t apart = r_.load(std::memory_order_relaxed);
    if (apart != 0) {
      // Only the owner's thread uses a hold with a reserve: the counts hold still.
      const uint64_t used = n_.load(std::memory_order_relaxed);
      const uint64_t most = used > apart ? used - apart : 0;
      if (n > most) n = most;
    }
    shrink_held(n);
  }
  // Gives back everything held, the reserve with it; the account stays.
  void drop() {
    r_.store(0, std::memory_order_relaxed);
    shrink_held(UINT64_MAX);
  }
  // Lends n more of what is held beyond the reserve (never more than that) to the ledger as
  // reclaimable memory (mem_lend).
  void lend(uint64_t n) {
    const uint64_t held = n_.load(std::memory_order_relaxed);
    const uint64_t fixed = r_.load(std::memory_order_relaxed) + l_.load(std::memory_order_relaxed);
    const uint64_t most = held > fixed ? held - fixed : 0;
    if (n > most) n = most;
    if (n == 0 || a_ == nullptr) return;
    l_.fetch_add(n, std::memory_order_relaxed);
    mem_lend(a_, n);
  }
  // What is still lent becomes plain held memory again (mem_keep).
  void take_back() { mem_keep(a_, l_.exchange(0, std::memory_order_relaxed)); }
  // Ends the hold without giving anything back: what it held stays charged for good, as memory
  // that outlives its owner does (the buffers of a thread that never stopped).
  void abandon() {
    take_back();
    n_.store(0, std::memory_order_relaxed);
    r_.store(0, std::memory_order_relaxed);
  }
  // Names the account later charges go to; what is held is given back first.
  void set_account(mem_account* a) {
    drop();
    a_ = a;
  }
  // What is charged through the hold, the reserve included; and the reserve alone.
  uint64_t held() const { return n_.load(std::memory_order_relaxed); }
  uint64_t reserved() const { return r_.load(std::memory_order_relaxed); }
  // What is lent now.
  uint64_t lent() const { return l_.load(std::memory_order_relaxed); }
  mem_account* account() const { return a_; }

 private:
  // Gives back n of what is held (never more than is held).
  void shrink_held(uint64_t n) {
    uint64_t cur = n_.load(std::memory_order_relaxed);
    uint64_t take = 0;
    do {
      take = n < cur ? n : cur;
    } while (!n_.compare_exchange_weak(cur, cur - take, std::memory_order_relaxed));
    // The lent bytes go first (one side alone uses a hold with lent bytes: see lend).
    const uint64_t lent = l_.load(std::memory_order_relaxed);
    const uint64_t lent_part = take < lent ? take : lent;
    if (lent_part != 0) {
      l_.fetch_sub(lent_part, std::memory_order_relaxed);
      mem_release_reclaimable(a_, lent_part);
    }
    mem_release(a_, take - lent_part);
  }

  mem_account* a_ = nullptr;
  std::atomic<uint64_t> n_{0};
  std::atomic<uint64_t> r_{0};  // of n_, held apart for the grows to come
  std::atomic<uint64_t> l_{0};  // of n_, lent to the ledger as reclaimable
};
