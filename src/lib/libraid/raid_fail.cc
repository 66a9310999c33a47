// What the process knows of each set, and the one place that marks a member of a set failed
// (raid_fail_slot). One record per set in the process, and a set is its storages: the record
// is found by what the handle's members stand on (each storage's identity, bd_order.h, with the
// offset of its window there), and for md sets by the set's UUID as well. Handles of one UUID that
// name one storage share a record; a handle that names for some role another storage than the
// record knows for that role is a copy of the set, another set with a record of its own, and
// nothing either records touches the other. Where a handle shares no storage with a record and
// names no role otherwise, it cannot be told from a split of that set (each half naming the
// members the other leaves out) and joins it: of two halves, only one then writes, which never
// lets md read a half that missed the other's writes. Sets without metadata share a record only
// when they share a storage, and never one with an md set.
//
// A record holds: the members the process failed, each named by its storage's identity and the
// offset of its window there, and whether md superblocks record it yet; the roles whose member
// the set's superblocks record out (failed or left out), by the role and the events count of the
// record (a member of that role below it missed the writes); a generation count that tells a
// handle at one atomic load whether the record changed since it last looked.
//
// Its lock is held only to read and to change it, never across I/O. What decides from the record
// and changes it takes the set's turn first: the claim of a member that failed a write or a flush
// (checked against what the set can spare; it decides and enters under the lock alone), and the
// record in md superblocks (raid_set_locked: decided and entered under the lock, its superblock
// I/O waited for outside it). Other handles of the set that must decide wait for the turn's
// outcome; a handle that only reads the record never waits for a member's I/O, and no set waits
// for another's. The record in md superblocks (mdadm_record.cc) and the failing of members with it
// (raid_fail_record.cc) sit above this file and call it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_flags.h"
#include "libraid/internal/raid_fail.h"
#include "libraid/internal/raid_member.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

namespace {

// A storage and the offset of its window there, as the record names a failed member.
struct failed_member {
  bd_ident id;
  int64_t base;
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
  std::vector<out_role> out GUARDED_BY(mu);
  // Raised, under mu, whenever a member or a role is added or recorded: a handle whose count
  // differs looks again.
  std::atomic<uint64_t> gen{0};
};

namespace {

// A storage a handle names for a role (raw sets: its slot), as the set table compares sets. A
// storage of no identity (one handle's own, a memory disk) is the same as nothing else.
struct role_storage {
  int32_t role;
  bd_ident id;
  int64_t base;
};

bool same_storage(const role_storage& a, const role_storage& b) {
  return a.id.kind != BD_IDENT_NONE && a.id == b.id && a.base == b.base;
}

// One set of the process: its kind, its UUID (md sets), the storages its handles named, and how
// many handles hold it.
struct set_entry {
  std::unique_ptr<raid_set_rec> rec;
  int32_t type = 0;
  uint8_t uuid[16] = {};
  std::vector<role_storage> storages;
  int handles = 0;
};

struct set_table {
  qv::mutex mu;  // held briefly: no set's I/O, and no wait for a record's turn, happens under it
  // Every handle keeps a pointer to its set's record until it leaves.
  std::vector<set_entry> sets GUARDED_BY(mu);
};

// Never destroyed: a connection thread left detached at the stop may still fail a member.
alignas(set_table) unsigned char g_sets_room[sizeof(set_table)];

set_table& sets() {
  static set_table* t = new (g_sets_room) set_table();
  return *t;
}

// What the record names the member in slot by; false for a member of no identity (a storage of
// one handle alone).
bool key_of(const raid_ctx* r, int slot, failed_member* k) {
  if (slot < 0 || slot >= RAID_MAX_DISKS || r->ident[slot].kind == BD_IDENT_NONE) return false;
  k->id = r->ident[slot];
  k->base = r->ident_base[slot];
  k->unrecorded = false;
  return true;
}

failed_member* find(raid_set_rec& t, const failed_member& k) REQUIRES(t.mu) {
  for (failed_member& m : t.failed) {
    if (m.id == k.id && m.base == k.base) return &m;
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
  failed_member k{};
  return (key_of(r, slot, &k) && find(t, k) != nullptr) || role_out(t, r, slot);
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
    if (!key_of(r, slots[j], &k) || find(t, k) != nullptr) continue;
    k.unrecorded = r->type == RAID_TYPE_MDADM;
    const bool added = pl_border_void([&] {
      t.mu.assert_held();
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
    if (r->disks[s] == nullptr) continue;
    const int32_t role = r->type == RAID_TYPE_MDADM ? r->role_of[s] : s;
    if (role < 0) continue;
    v.push_back(role_storage{role, r->ident[s], r->ident_base[s]});
  }
  return v;
}

// How a handle's storages meet a set's. shares: a storage of both (md sets: for one role; sets
// without metadata: in any place, since only their storages are recorded); differs (md sets): a
// role for which both name storages, none of the handle's among the set's.
struct meeting {
  bool shares = false;
  bool differs = false;
};

meeting meet(int32_t type, const std::vector<role_storage>& mine,
             const std::vector<role_storage>& set) {
  meeting m;
  if (type != RAID_TYPE_MDADM) {
    for (const role_storage& a : mine) {
      for (const role_storage& b : set) m.shares = m.shares || same_storage(a, b);
    }
    return m;
  }
  for (const role_storage& a : mine) {
    const auto of_role = [&](const role_storage& b) { return b.role == a.role; };
    if (std::none_of(set.begin(), set.end(), of_role)) continue;
    // A role the handle names twice (a stale member beside the current one) is the set's when
    // either of its storages is.
    bool same = false;
    for (const role_storage& a2 : mine) {
      for (const role_storage& b : set) {
        same = same || (of_role(a2) && of_role(b) && same_storage(a2, b));
      }
    }
    (same ? m.shares : m.differs) = true;
  }
  return m;
}

// The set the handle belongs to, among those of the table: md sets of its UUID that it meets
// without naming a role otherwise, one that shares a storage first; sets without metadata that
// share a storage. nullptr: a set of its own.
set_entry* set_of(set_table& t, const raid_ctx* r, const std::vector<role_storage>& mine)
    REQUIRES(t.mu) {
  set_entry* split = nullptr;
  for (set_entry& e : t.sets) {
    if (e.type != r->type) continue;
    if (r->type == RAID_TYPE_MDADM && memcmp(e.uuid, r->uuid, sizeof(e.uuid)) != 0) continue;
    const meeting m = meet(r->type, mine, e.storages);
    if (r->type != RAID_TYPE_MDADM) {
      if (m.shares) return &e;
      continue;
    }
    if (m.differs) continue;
    if (m.shares) return &e;
    if (split == nullptr) split = &e;
  }
  return split;
}

}  // namespace

bool raid_set_join(raid_ctx* r) {
  set_table& t = sets();
  return pl_border_void([&] {
    const std::vector<role_storage> mine = named_by(r);
    const qv::lock l(t.mu);
    set_entry* e = set_of(t, r, mine);
    if (e == nullptr) {
      set_entry made;
      made.rec = std::make_unique<raid_set_rec>();
      made.type = r->type;
      if (r->type == RAID_TYPE_MDADM) memcpy(made.uuid, r->uuid, sizeof(made.uuid));
      made.storages = mine;
      t.sets.push_back(std::move(made));
      e = &t.sets.back();
    } else {
      // The set knows every storage its handles named, so that a copy is told from it even after
      // the handle that named them is gone. Room first: a set is changed whole or not at all.
      std::vector<role_storage> add;
      for (const role_storage& a : mine) {
        const bool known = std::any_of(e->storages.begin(), e->storages.end(),
                                       [&](const role_storage& b) {
                                         return b.role == a.role && same_storage(a, b);
                                       });
        if (!known) add.push_back(a);
      }
      e->storages.reserve(e->storages.size() + add.size());
      e->storages.insert(e->storages.end(), add.begin(), add.end());
    }
    e->handles++;
    r->set_rec = e->rec.get();
  });
}

void raid_set_leave(raid_ctx* r) {
  raid_set_rec* rec = r->set_rec;
  if (rec == nullptr) return;
  r->set_rec = nullptr;
  set_table& t = sets();
  const qv::lock l(t.mu);
  for (size_t i = 0; i < t.sets.size(); i++) {
    set_entry& e = t.sets[i];
    if (e.rec.get() != rec) continue;
    if (--e.handles > 0) return;
    {
      // Brief: the record's lock is never held across I/O.
      const qv::lock g(rec->mu);
      if (!rec->failed.empty() || !rec->out.empty()) return;
    }
    std::swap(t.sets[i], t.sets.back());
    t.sets.pop_back();
    return;
  }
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
    failed_member k{};
    if (!key_of(r_, slots[j], &k)) continue;
    failed_member* m = find(t, k);
    if (m != nullptr) m->unrecorded = false;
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
      failed_member k{};
      const failed_member* m = key_of(r, s, &k) ? find(t, k) : nullptr;
      if (m == nullptr && !role_out(t, r, s)) continue;
      if (m != nullptr && m->unrecorded) r->unrecorded = true;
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
    (void)r->ops.close(r->disks[slot]);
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
