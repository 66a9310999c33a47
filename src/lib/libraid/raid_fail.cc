// What the process knows of each set, and the one place that marks a member of a set failed
// (raid_fail_slot). One record per set in the process, and a set is its storages: the record
// is found by what the handle's members stand on (each storage's identity, bd_order.h, with the
// offset of its window there), and for md sets by the set's UUID as well. A storage reached
// through two kernels (a file of this machine that a server on another one also serves) carries
// a name from each, and nothing tells the two names apart; two storages are known to be two only
// where one kernel names both and the names differ. So handles of one UUID are copies of the set,
// other sets with records of their own whose records never touch each other, only where they
// share no storage and every role both name is named by storages known to be two; a handle that
// shares a storage with a set is of that set, and every other handle of the UUID (two names of
// one member, two halves each naming the members the other leaves out) is of the set its record
// holds already: of two such handles only one then writes, which never lets md read a half that
// missed the other's writes. Where two records of the UUID could each be the handle's (copies
// open side by side), it is refused: joining either could split the other. Sets without
// metadata share a record only where they share a storage (they carry no label that could join
// two names of one), and never one with an md set.
//
// A record holds: the members the process failed, each named by its storage's identity and the
// offset of its window there, the role it served (md sets: another handle's member of that role
// that no kernel tells from it is the same member) and whether md superblocks record it yet; the
// roles whose member the set's superblocks record out (failed or left out), by the role and the
// events count of the record (a member of that role below it missed the writes); a generation
// count that tells a handle at one atomic load whether the record changed since it last looked.
//
// What a record remembers of a storage names that very file or disk: its numbers with the mark
// the storage gives it (bd_ident::mark), which a new file under the same numbers does not share.
// A storage that gives no mark is remembered only while a handle that named it is open (and such
// a member, once failed, is kept open by the handles that name it: its numbers go to no new file
// meanwhile). A record goes with its set's last handle, unless it knows what the storages do not
// carry themselves: a set without metadata keeps its failed members, an md set those whose
// record the superblocks do not carry yet (the roles recorded out are in the superblocks, read
// again at the next open). What is kept without a handle is bounded (kKeptMost records, and
// kKeptPerOwner of one opener's; the oldest let go first).
//
// Its lock is held only to read and to change it, never across I/O. What decides from the record
// and changes it takes the set's turn first: the claim of a member that failed a read, a write or
// a flush (checked against what the set can spare; it decides and enters under the lock alone),
// and the record in md superblocks (raid_set_locked: decided and entered under the lock, its
// superblock I/O waited for outside it). Other handles of the set that must decide wait for the
// turn's outcome; a handle that only reads the record never waits for a member's I/O, and no set
// waits for another's. The record in md superblocks (mdadm_record.cc) and the failing of members
// with it (raid_fail_record.cc) sit above this file and call it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_flags.h"
#include "libraid/internal/raid_fail.h"
#include "libraid/internal/raid_member.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

namespace {

// A storage a handle names for a role (raw sets: its slot), as the set table compares sets.
using role_storage = raid_named;

// A storage the process failed: where it stood, the role it served, and whether md superblocks
// record it yet.
struct failed_member {
  role_storage at;
  // An md set's member whose failure its superblocks do not carry yet: the set's writes try the
  // record again before anything else, and answer its failure.
  bool unrecorded;
};

// A role whose member the set's superblocks record out: the member was not in the set that
// recorded it, which then wrote without it. Named by the role, not by a storage, since the set
// that left it out may never have opened it.
struct out_role {
  int32_t role;
  uint64_t below;  // the events count of the record
};

}  // namespace

struct raid_set_rec {
  qv::mutex mu;  // held to read or change the record, never across I/O
  std::condition_variable turn_cv;
  // Whether a record in md superblocks is under way (raid_set_locked): whoever decides from the
  // record waits until it is done, and decides from what it entered.
  bool busy GUARDED_BY(mu) = false;
  int waiters GUARDED_BY(mu) = 0;
  std::vector<failed_member> failed GUARDED_BY(mu);
  // Whose handle (raid_ctx::owner) first entered a failed member: what the record knows once no
  // handle holds it is that opener's, whoever left it last.
  const void* knower GUARDED_BY(mu) = nullptr;
  std::vector<out_role> out GUARDED_BY(mu);
  // Raised, under mu, whenever a member or a role is added or recorded: a handle whose count
  // differs looks again.
  std::atomic<uint64_t> gen{0};
};

namespace {

// The most records the process keeps of sets that no handle holds, and of one owner's (the
// opener's memory account): one user cannot take the room of the others' alone.
constexpr size_t kKeptMost = 1024;
constexpr size_t kKeptPerOwner = 128;
// The most storages a set keeps that no handle of it names now (beside those of its failed
// members): as many as one handle can name.
constexpr size_t kUnheldMost = RAID_MAX_DISKS;

// The very same storage (a storage of no identity is the same as nothing else).
bool same_storage(const role_storage& a, const role_storage& b) {
  return bd_ident_same(a.id, b.id) && a.base == b.base;
}

// Whether a and b are known to be two storages: one of them is a storage of one handle alone,
// one kernel names both apart, or they are two windows of one.
bool told_apart(const role_storage& a, const role_storage& b) {
  if (a.id.kind == BD_IDENT_NONE || b.id.kind == BD_IDENT_NONE) return true;
  if (bd_ident_same(a.id, b.id)) return a.base != b.base;
  return bd_ident_two(a.id, b.id);
}

// A storage of a set and how many of its handles name it (0: a set no handle holds).
struct held_storage {
  role_storage at;
  int holders;
};

// One set of the process: its kind, its UUID (md sets), the storages its handles named, and how
// many handles hold it.
struct set_entry {
  std::unique_ptr<raid_set_rec> rec;
  int32_t type = 0;
  uint8_t uuid[16] = {};
  std::vector<held_storage> storages;
  int handles = 0;
  uint64_t left = 0;            // when its last handle left: kept records go oldest first
  const void* owner = nullptr;  // whose what it keeps is then (raid_set_rec::knower)
};

struct set_table {
  qv::mutex mu;  // held briefly: no set's I/O, and no wait for a record's turn, happens under it
  // Every handle keeps a pointer to its set's record until it leaves.
  std::vector<set_entry> sets GUARDED_BY(mu);
  uint64_t lefts GUARDED_BY(mu) = 0;
  // Kept records let go for room, and when that was last logged.
  uint64_t let_go GUARDED_BY(mu) = 0;
  uint64_t logged_ms GUARDED_BY(mu) = 0;
};

// Never destroyed: a connection thread left detached at the stop may still fail a member.
alignas(set_table) unsigned char g_sets_room[sizeof(set_table)];

set_table& sets() {
  static set_table* t = new (g_sets_room) set_table();
  return *t;
}

// What the handle names the member in slot by; false for a member of no identity (a storage of
// one handle alone).
bool storage_of(const raid_ctx* r, int slot, role_storage* k) {
  if (slot < 0 || slot >= RAID_MAX_DISKS || r->ident[slot].kind == BD_IDENT_NONE) return false;
  *k = role_storage{r->type == RAID_TYPE_MDADM ? r->role_of[slot] : slot, r->ident[slot],
                    r->ident_base[slot]};
  return true;
}

// Whether the failed member m is the member in slot of r: the very same storage; or, in an md set,
// a member of the role m served that no kernel tells apart from it (the same member through
// another route).
bool names(const failed_member& m, const raid_ctx* r, int slot) {
  role_storage here{};
  if (!storage_of(r, slot, &here)) return false;
  if (same_storage(m.at, here)) return true;
  return r->type == RAID_TYPE_MDADM && m.at.role >= 0 && m.at.role == here.role &&
         !told_apart(m.at, here);
}

// The failed member that is the member in slot of r, or nullptr.
failed_member* failed_of(raid_set_rec& t, const raid_ctx* r, int slot) REQUIRES(t.mu) {
  for (failed_member& m : t.failed) {
    if (names(m, r, slot)) return &m;
  }
  return nullptr;
}

// Whether the member in slot of an md set holds a role the set's superblocks record out, and is
// older than that record (it is the member left out, or one older still, or a copy of either).
bool role_out(raid_set_rec& t, const raid_ctx* r, int slot) REQUIRES(t.mu) {
  if (r->type != RAID_TYPE_MDADM || slot < 0 || slot >= RAID_MAX_DISKS) return false;
  const int role = r->role_of[slot];
  if (role < 0) return false;
  for (const out_role& e : t.out) {
    if (e.role == role && r->events[slot] < e.below) return true;
  }
  return false;
}

// Whether the process failed the member in slot: by its storage, or by its role's record.
bool slot_out(raid_set_rec& t, const raid_ctx* r, int slot) REQUIRES(t.mu) {
  return failed_of(t, r, slot) != nullptr || role_out(t, r, slot);
}

// Waits, with l held, until no record of the set is under way.
void wait_turn(raid_set_rec& t, qv::lock& l) REQUIRES(t.mu) {
  (void)qv::wait_ms(
      t.turn_cv, l, -1,
      [&] {
        t.mu.assert_held();
        return !t.busy;
      },
      &t.waiters);
}

}  // namespace

bool raid_can_spare(const raid_ctx* r, const bool* gone) {
  int n = 0;
  for (int i = 0; i < r->ndisks; i++) n += gone[i] ? 1 : 0;
  switch (r->level) {
    case 1:
      return n < r->ndisks;
    case 10:
      for (int k = 0; 2 * k + 1 < r->ndisks; k++) {
        if (gone[2 * k] && gone[2 * k + 1]) return false;
      }
      return true;
    // The reads rebuild one member (level 6 from P, as md's single-failure path does).
    case 4:
    case 5:
    case 6:
      return n <= 1;
    default:
      return false;
  }
}

namespace {

// What others failed: the roles the set has failed, and those whose members the record names
// out, join gone[]; the slots of the latter are set in others[].
void others_failed(raid_ctx* r, raid_set_rec& t, bool* gone, bool* others) REQUIRES(t.mu) {
  for (int i = 0; i < r->ndisks; i++) {
    const int s = r->map[i];
    if (r->fail[i] == -1) {
      gone[i] = true;
    } else if (s >= 0 && slot_out(t, r, s)) {
      gone[i] = true;
      others[s] = true;
    }
  }
}

// Decide and enter: whether the set spares every role in gone[]; if so, the members in
// slots[0..n) enter the record (an md set's as not yet recorded). Without room for an entry the
// member is failed in this set alone.
bool decide_and_enter(raid_ctx* r, raid_set_rec& t, const bool* gone, const int* slots, int n)
    REQUIRES(t.mu) {
  if (!raid_can_spare(r, gone)) return false;
  for (int j = 0; j < n; j++) {
    failed_member k{};
    if (!storage_of(r, slots[j], &k.at)) continue;
    const bool known = std::any_of(t.failed.begin(), t.failed.end(), [&](const failed_member& m) {
      return same_storage(m.at, k.at);
    });
    if (known) continue;
    k.unrecorded = r->type == RAID_TYPE_MDADM;
    const bool added = pl_border_void([&] {
      t.mu.assert_held();
      if (t.failed.empty()) t.knower = r->owner;
      t.failed.push_back(k);
    });
    if (!added) LOGE(RAID_TAG, "idx=%d: no memory to fail it for every handle\n", slots[j]);
  }
  t.gen.fetch_add(1, std::memory_order_release);
  return true;
}

// The storages the handle names, one per slot it opened: md sets by the role the member's
// superblock claims (a stale member included: it is listed), raw sets by the slot.
std::vector<role_storage> named_by(const raid_ctx* r) {
  std::vector<role_storage> v;
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    role_storage k{};
    if (r->disks[s] == nullptr || !storage_of(r, s, &k) || k.role < 0) continue;
    v.push_back(k);
  }
  return v;
}

// How a handle's storages meet a set's. shares: a storage of both (md sets: in any role, since
// one storage serves one role; sets without metadata: in any place, since only their storages are
// recorded); copy (md sets): no storage shared, and every role both name is named by storages
// known to be two, at least one such role.
struct meeting {
  bool shares = false;
  bool copy = false;
};

meeting meet(int32_t type, const std::vector<role_storage>& mine,
             const std::vector<held_storage>& set) {
  meeting m;
  bool common = false, maybe = false;
  for (const role_storage& a : mine) {
    for (const held_storage& b : set) {
      if (same_storage(a, b.at)) m.shares = true;
      if (type != RAID_TYPE_MDADM || a.role != b.at.role) continue;
      common = true;
      maybe = maybe || !told_apart(a, b.at);
    }
  }
  m.copy = type == RAID_TYPE_MDADM && !m.shares && common && !maybe;
  return m;
}

// The set the handle belongs to, among those of the table: an md set of its UUID that it is no
// copy of, one that shares a storage first; a set without metadata that shares a storage.
// nullptr: a set of its own, or (*two set) none: the handle shares no storage with the md sets
// of its UUID and is no copy of two or more of them, which are copies of each other. It could be
// of either, and joining the one found first would split the other.
set_entry* set_of(set_table& t, const raid_ctx* r, const std::vector<role_storage>& mine, bool* two)
    REQUIRES(t.mu) {
  *two = false;
  set_entry* one = nullptr;
  for (set_entry& e : t.sets) {
    if (e.type != r->type) continue;
    if (r->type == RAID_TYPE_MDADM && memcmp(e.uuid, r->uuid, sizeof(e.uuid)) != 0) continue;
    const meeting m = meet(r->type, mine, e.storages);
    if (m.shares) {
      *two = false;
      return &e;
    }
    if (r->type != RAID_TYPE_MDADM || m.copy) continue;
    if (one != nullptr) *two = true;
    one = &e;
  }
  return *two ? nullptr : one;
}

// Forgets the storages of the set that no handle names now and that give no mark of the very
// file (a later file under their numbers could not be told from them), with the failures the
// record names by them alone. Of the other storages no handle names, those a failed member
// stands on stay (the set is found by them) and the kUnheldMost named last: what the set keeps
// does not grow with every handle that ever joined it.
void forget_unheld(set_entry& e) {
  const auto unmarked = [](const held_storage& h) { return h.holders <= 0 && h.at.id.mark == 0; };
  std::erase_if(e.storages, unmarked);
  raid_set_rec& t = *e.rec;
  const qv::lock l(t.mu);
  std::erase_if(t.failed, [&](const failed_member& m) {
    if (m.at.id.mark != 0) return false;
    return std::none_of(e.storages.begin(), e.storages.end(),
                        [&](const held_storage& h) { return same_storage(h.at, m.at); });
  });
  const auto spare = [&](const held_storage& h) {
    t.mu.assert_held();
    return h.holders <= 0 &&
           std::none_of(t.failed.begin(), t.failed.end(),
                        [&](const failed_member& m) { return same_storage(h.at, m.at); });
  };
  size_t unheld = static_cast<size_t>(std::count_if(e.storages.begin(), e.storages.end(), spare));
  for (auto it = e.storages.begin(); unheld > kUnheldMost && it != e.storages.end();) {
    if (spare(*it)) {
      it = e.storages.erase(it);
      unheld--;
    } else {
      ++it;
    }
  }
}

// Whether the record of a set no handle holds knows what the set's storages do not carry
// themselves: a failed member of a set without metadata, or of an md set whose superblocks do not
// record it yet; *knower whose that is. What they carry goes.
bool knows_more(set_entry& e, const void** knower) {
  raid_set_rec& t = *e.rec;
  const qv::lock l(t.mu);
  if (e.type == RAID_TYPE_MDADM) {
    t.out.clear();
    std::erase_if(t.failed, [](const failed_member& m) { return !m.unrecorded; });
  }
  *knower = t.knower;
  return !t.failed.empty();
}

// Keeps at most kKeptPerOwner records of sets no handle holds of owner, and kKeptMost in all: the
// one owner's left longest ago goes, else the one left longest ago of all, with what it knew
// (logged, at most once a minute, with how many went).
void keep_bounded(set_table& t, const void* owner) REQUIRES(t.mu) {
  size_t kept = 0, mine = 0;
  set_entry* oldest = nullptr;
  set_entry* my_oldest = nullptr;
  for (set_entry& e : t.sets) {
    if (e.handles > 0) continue;
    kept++;
    if (oldest == nullptr || e.left < oldest->left) oldest = &e;
    if (e.owner != owner) continue;
    mine++;
    if (my_oldest == nullptr || e.left < my_oldest->left) my_oldest = &e;
  }
  set_entry* gone = mine > kKeptPerOwner ? my_oldest : kept > kKeptMost ? oldest : nullptr;
  if (gone == nullptr) return;
  std::swap(*gone, t.sets.back());
  t.sets.pop_back();
  t.let_go++;
  const uint64_t now = os_clock_ms();
  if (t.logged_ms != 0 && now - t.logged_ms < 60000) return;
  t.logged_ms = now;
  LOGE(RAID_TAG,
       "%llu record(s) of sets no handle holds let go for room (the most kept is %zu, %zu of "
       "one user's): a member they had failed is read again at its set's next open\n",
       static_cast<unsigned long long>(t.let_go), kKeptMost, kKeptPerOwner);
  t.let_go = 0;
}

}  // namespace

bool raid_set_join(raid_ctx* r) {
  set_table& t = sets();
  bool two = false;
  const bool done = pl_border_void([&] {
    std::vector<role_storage> mine = named_by(r);
    const qv::lock l(t.mu);
    set_entry* e = set_of(t, r, mine, &two);
    if (two) return;
    // The set knows the storages its handles name, so that a copy is told from it even after the
    // handle that named one is gone (the latest of them: forget_unheld). Room first: a set is
    // changed whole or not at all.
    if (e == nullptr) {
      set_entry made;
      made.rec = std::make_unique<raid_set_rec>();
      made.type = r->type;
      if (r->type == RAID_TYPE_MDADM) memcpy(made.uuid, r->uuid, sizeof(made.uuid));
      made.storages.reserve(mine.size());
      t.sets.push_back(std::move(made));
      e = &t.sets.back();
    } else {
      e->storages.reserve(e->storages.size() + mine.size());
    }
    for (const role_storage& a : mine) {
      const auto it = std::find_if(e->storages.begin(), e->storages.end(), [&](const held_storage& b) {
        return b.at.role == a.role && same_storage(a, b.at);
      });
      if (it != e->storages.end()) {
        it->holders++;
      } else {
        e->storages.push_back(held_storage{a, 1});
      }
    }
    e->handles++;
    r->named = std::move(mine);
    r->set_rec = e->rec.get();
  });
  if (!done) {
    ERRP_SET(r->errp, VERR_NO_MEMORY, "no memory for the set's record");
    return false;
  }
  if (two) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE,
             "raid%d: its members may be those of either of two copies of the set open in this "
             "process (its UUID on other storages), and it lists no member of either: not opened "
             "while both are",
             r->level);
    return false;
  }
  return true;
}

void raid_set_leave(raid_ctx* r) {
  raid_set_rec* rec = r->set_rec;
  if (rec == nullptr) return;
  r->set_rec = nullptr;
  set_table& t = sets();
  const qv::lock l(t.mu);
  const auto e = std::find_if(t.sets.begin(), t.sets.end(),
                              [&](const set_entry& x) { return x.rec.get() == rec; });
  if (e == t.sets.end()) return;
  for (const role_storage& a : r->named) {
    for (held_storage& b : e->storages) {
      if (b.at.role == a.role && same_storage(a, b.at)) {
        b.holders--;
        break;
      }
    }
  }
  r->named.clear();
  // Brief: the record's lock is never held across I/O.
  forget_unheld(*e);
  if (--e->handles > 0) return;
  const void* knower = nullptr;
  if (!knows_more(*e, &knower)) {
    std::swap(*e, t.sets.back());
    t.sets.pop_back();
    return;
  }
  e->left = ++t.lefts;
  e->owner = knower;
  keep_bounded(t, knower);
}

bool raid_set_view::out(int slot) const {
  raid_set_rec& t = *t_;
  const qv::lock l(t.mu);
  return slot_out(t, r_, slot);
}

void raid_set_view::recorded(const int* slots, int nslots, const int* roles, int nroles,
                             uint64_t events) {
  raid_set_rec& t = *t_;
  const qv::lock l(t.mu);
  for (int j = 0; j < nslots; j++) {
    for (failed_member& m : t.failed) {
      if (names(m, r_, slots[j])) m.unrecorded = false;
    }
  }
  for (int j = 0; j < nroles; j++) {
    // Without room the record still stands on the superblocks: a handle that reads the member
    // now may read blocks it missed, until the set is opened again.
    const bool entered = pl_border_void([&] {
      t.mu.assert_held();
      // A set written again without the member records it again, higher: one entry keeps it.
      for (out_role& o : t.out) {
        if (o.role == roles[j]) {
          if (events > o.below) o.below = events;
          return;
        }
      }
      t.out.push_back(out_role{roles[j], events});
    });
    if (!entered) LOGE(RAID_TAG, "role %d: no memory to fail it for every handle\n", roles[j]);
  }
  t.gen.fetch_add(1, std::memory_order_release);
}

int raid_set_locked_fn(raid_ctx* r, int (*fn)(raid_set_view&, void*), void* arg) {
  raid_set_rec& t = *r->set_rec;
  {
    qv::lock l(t.mu);
    wait_turn(t, l);
    t.busy = true;
  }
  raid_set_view v(t, r);
  const int rc = fn(v, arg);
  const qv::lock l(t.mu);
  t.busy = false;
  if (t.waiters > 0) t.turn_cv.notify_all();
  return rc;
}

void raid_failed_sync(raid_ctx* r) {
  if (r->set_rec == nullptr) return;
  raid_set_rec& t = *r->set_rec;
  if (t.gen.load(std::memory_order_acquire) == r->failed_seen) return;
  bool hit[RAID_MAX_DISKS] = {};
  bool any = false;
  {
    const qv::lock l(t.mu);
    r->unrecorded = false;
    for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
      bool failed = false;
      for (const failed_member& m : t.failed) {
        if (!names(m, r, s)) continue;
        failed = true;
        if (m.unrecorded) r->unrecorded = true;
      }
      if (!failed && !role_out(t, r, s)) continue;
      if (r->disks[s] == nullptr) continue;
      hit[s] = true;
      any = true;
    }
    r->failed_seen = t.gen.load(std::memory_order_relaxed);
  }
  if (!any) return;
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    if (!hit[s]) continue;
    LOGE(RAID_TAG,
         "raid%d idx=%d path=[%s] was failed, or recorded as left out, by another handle: no "
         "longer read\n",
         r->level, s, raid_shown_path(r, s));
    raid_fail_slot(r, s, true);
  }
}

bool raid_failed_has(const raid_ctx* r, int slot) {
  if (r->set_rec == nullptr) return false;
  raid_set_rec& t = *r->set_rec;
  const qv::lock l(t.mu);
  return slot_out(t, r, slot);
}

void raid_failed_forget_all() {
  set_table& t = sets();
  const qv::lock l(t.mu);
  for (set_entry& e : t.sets) {
    const qv::lock ls(e.rec->mu);
    e.rec->failed.clear();
    e.rec->out.clear();
    e.rec->gen.fetch_add(1, std::memory_order_release);
  }
  // What no handle holds now knows nothing: it goes, as with its last handle.
  std::erase_if(t.sets, [](const set_entry& e) { return e.handles == 0; });
}

size_t raid_set_records() {
  set_table& t = sets();
  const qv::lock l(t.mu);
  return t.sets.size();
}

void raid_fail_slot(raid_ctx* r, int slot, bool spared) {
  if (slot < 0 || slot >= RAID_MAX_DISKS) return;
  if (r->disks[slot] != nullptr) {
    // Failed for every handle, by numbers a new file could take over once this one is gone: kept
    // open until the set closes (the process remembers it only while a handle names it).
    const bd_ident& id = r->ident[slot];
    if (spared && id.kind != BD_IDENT_NONE && id.mark == 0 && r->parked[slot] == nullptr) {
      r->parked[slot] = r->disks[slot];
    } else {
      (void)r->ops.close(r->disks[slot]);
    }
    r->disks[slot] = nullptr;
  }
  // The roles the member serves; at the open, also the role an md member claimed that the
  // superblocks left without a member (it was stale or being rebuilt).
  const int own = r->type == RAID_TYPE_MDADM ? r->role_of[slot] : slot;
  for (int i = 0; i < RAID_MAX_DISKS; i++) {
    if (r->map[i] != slot && !(r->map[i] < 0 && i == own && i < r->ndisks)) continue;
    r->fail[i] = -1;
    if (spared) r->spared[i] = 1;
  }
  // A writable md set that keeps copies or parity no longer writes the member, whoever took it
  // out: before its next write the superblocks of the members it writes must record that (unless
  // they carry it already), or the member would later be read as current. A level without
  // redundancy keeps no other copy of the member's blocks, and its writes there fail instead.
  const bool redundant = r->level == 1 || r->level == 10 || (r->level >= 4 && r->level <= 6);
  if (r->type == RAID_TYPE_MDADM && redundant && (r->flags & (OS_PF_RW | OS_PF_WO)) != 0) {
    r->record_due = true;
  }
}

int disk_array_fail_disk(raid_ctx* r, int slot) {
  if (slot < 0 || slot >= r->nslots || slot >= RAID_MAX_DISKS || r->disks[slot] == nullptr) {
    LOGE(RAID_TAG, "idx=%d invalid disk\n", slot);
    return -1;
  }
  raid_fail_slot(r, slot, false);
  LOGW(RAID_TAG, "idx=%d path=[%s]\n", slot, raid_shown_path(r, slot));
  raid_dump(r, "fail_disk");
  return 0;
}

bool raid_fail_claim(raid_ctx* r, const int* roles, int n, const char* why) {
  raid_set_rec& t = *r->set_rec;
  bool gone[RAID_MAX_DISKS] = {};
  int slots[RAID_MAX_DISKS];
  int nslots = 0;
  for (int k = 0; k < n; k++) {
    const int idx = roles[k];
    if (idx < 0 || idx >= r->ndisks) continue;
    gone[idx] = true;
    const int s = r->map[idx];
    bool seen = s < 0;
    for (int j = 0; j < nslots && !seen; j++) seen = slots[j] == s;
    if (!seen) slots[nslots++] = s;
  }
  // Slots another handle failed are applied here too, whether or not the set spares these, so
  // that the caller counts only copies that are still read.
  bool others[RAID_MAX_DISKS] = {};
  bool spare = false;
  {
    // One hold of the set's record for both steps, after any record under way: two handles
    // failing a member each cannot both find the set able to spare one, and none decides from a
    // record whose superblocks are being written.
    qv::lock l(t.mu);
    wait_turn(t, l);
    others_failed(r, t, gone, others);
    spare = decide_and_enter(r, t, gone, slots, nslots);
  }
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    if (others[s]) raid_fail_slot(r, s, true);
  }
  if (!spare) {
    LOGE(RAID_TAG, "raid%d: a member failed a %s and the set cannot spare it\n", r->level, why);
    return false;
  }
  for (int j = 0; j < nslots; j++) {
    const int s = slots[j];
    LOGE(RAID_TAG,
         "raid%d idx=%d path=[%s] failed a %s the set took without it: failed for every handle%s\n",
         r->level, s, raid_shown_path(r, s), why,
         r->type == RAID_TYPE_MDADM ? ""
                                    : " until the process ends (a set without metadata has no "
                                      "place to record it: the next start reads the member again)");
    raid_fail_slot(r, s, true);
  }
  return true;
}
