// Failed members: the one place that marks a member of a set failed (raid_fail_slot) and answers
// whether the process failed it. One table of the members the process failed, each named by its
// storage's identity, the offset of its window there and the set's UUID, and whether md
// superblocks record it yet; beside it the roles of md sets whose superblocks record a member
// left out (by the set's UUID, the role and the events count of the record: a member of that
// role below it missed the writes); a generation count that tells a set at one atomic load
// whether the table changed since it last looked; and the claim of a member that failed a write
// or a flush, checked against what the set can spare. The record in md superblocks
// (mdadm_record.cc) and the failing of members with it (raid_fail_record.cc) sit above this file
// and call it.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libraid/internal/raid_fail.h"
#include "libraid/internal/raid_member.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

namespace {

struct failed_member {
  bd_ident id;
  int64_t base;
  uint8_t set[16];
  // An md set's member whose failure its superblocks do not carry yet: the set's writes try the
  // record again before anything else, and answer its failure.
  bool unrecorded;
};

// A storage and the offset of its window there, as the table names a member.
struct storage {
  bd_ident id;
  int64_t base;
};

// A role of an md set whose superblocks record its member as left out: the member was not in the
// set that recorded it, which then wrote without it. Named by the role, not by a storage, since
// the set that left it out may never have opened it; and by the storages that took the record, so
// that a copy of the set's members (the same UUID on other storage) is not taken for it.
struct left_out_role {
  uint8_t set[16];
  int32_t role;
  uint64_t below;  // the events count of the record
  std::vector<storage> took;
};

struct failed_table {
  qv::mutex mu;  // guards both lists
  std::vector<failed_member> list GUARDED_BY(mu);
  std::vector<left_out_role> roles GUARDED_BY(mu);
  // Raised, under mu, with every member added: a set whose count differs looks again.
  std::atomic<uint64_t> gen{0};
};

// Never destroyed: a connection thread left detached at the stop may still fail a member.
alignas(failed_table) unsigned char g_failed_room[sizeof(failed_table)];

failed_table& failed() {
  static failed_table* t = new (g_failed_room) failed_table();
  return *t;
}

// What the table names the member in slot by; false for a member of no identity (a storage of
// one handle alone).
bool key_of(const raid_ctx* r, int slot, failed_member* k) {
  if (slot < 0 || slot >= RAID_MAX_DISKS || r->ident[slot].kind == BD_IDENT_NONE) return false;
  k->id = r->ident[slot];
  k->base = r->ident_base[slot];
  memcpy(k->set, r->uuid, sizeof(k->set));
  return true;
}

failed_member* find(failed_table& t, const failed_member& k) REQUIRES(t.mu) {
  for (failed_member& m : t.list) {
    if (m.id == k.id && m.base == k.base && memcmp(m.set, k.set, sizeof(k.set)) == 0) return &m;
  }
  return nullptr;
}

bool listed(failed_table& t, const failed_member& k) REQUIRES(t.mu) {
  return find(t, k) != nullptr;
}

bool same(const std::vector<storage>& a, const std::vector<storage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (!(a[i].id == b[i].id) || a[i].base != b[i].base) return false;
  }
  return true;
}

// Whether the set stands on a storage that took the record e.
bool shares_storage(const left_out_role& e, const raid_ctx* r) {
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    if (r->ident[s].kind == BD_IDENT_NONE) continue;
    for (const storage& k : e.took) {
      if (k.id == r->ident[s] && k.base == r->ident_base[s]) return true;
    }
  }
  return false;
}

// Whether the member in slot of an md set holds a role whose member a set on the same storage
// recorded as left out, and is older than that record (it is the member left out, or one older
// still).
bool role_left_out(failed_table& t, const raid_ctx* r, int slot) REQUIRES(t.mu) {
  if (r->type != RAID_TYPE_MDADM || slot < 0 || slot >= RAID_MAX_DISKS) return false;
  const int role = r->role_of[slot];
  if (role < 0) return false;
  for (const left_out_role& e : t.roles) {
    if (e.role == role && r->events[slot] < e.below && memcmp(e.set, r->uuid, sizeof(e.set)) == 0 &&
        shares_storage(e, r)) {
      return true;
    }
  }
  return false;
}

// Whether the process failed the member in slot: by its storage, or by its role's record.
bool slot_failed(failed_table& t, const raid_ctx* r, int slot) REQUIRES(t.mu) {
  failed_member k{};
  return (key_of(r, slot, &k) && listed(t, k)) || role_left_out(t, r, slot);
}

// Whether the set still reads every block with the roles in gone[] failed.
bool can_spare(const raid_ctx* r, const bool* gone) {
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

// What others failed: the roles the set has failed, and those whose members another handle
// failed (listed in the table), join gone[]; the slots of the latter are set in others[].
void others_failed(raid_ctx* r, failed_table& t, bool* gone, bool* others) REQUIRES(t.mu) {
  for (int i = 0; i < r->ndisks; i++) {
    const int s = r->map[i];
    if (r->fail[i] == -1) {
      gone[i] = true;
    } else if (s >= 0 && slot_failed(t, r, s)) {
      gone[i] = true;
      others[s] = true;
    }
  }
}

// Decide and enter: whether the set spares every role in gone[]; if so, the members in
// slots[0..n) enter the table (an md set's as not yet recorded). Without room for an entry the
// member is failed in this set alone.
bool decide_and_enter(raid_ctx* r, failed_table& t, const bool* gone, const int* slots, int n)
    REQUIRES(t.mu) {
  if (!can_spare(r, gone)) return false;
  for (int j = 0; j < n; j++) {
    failed_member k{};
    if (!key_of(r, slots[j], &k) || listed(t, k)) continue;
    k.unrecorded = r->type == RAID_TYPE_MDADM;
    const bool added = pl_border_void([&] {
      t.mu.assert_held();
      t.list.push_back(k);
    });
    if (!added) LOGE(RAID_TAG, "idx=%d: no memory to fail it for every handle\n", slots[j]);
  }
  t.gen.fetch_add(1, std::memory_order_release);
  return true;
}

}  // namespace

void raid_failed_sync(raid_ctx* r) {
  failed_table& t = failed();
  if (t.gen.load(std::memory_order_acquire) == r->failed_seen) return;
  bool hit[RAID_MAX_DISKS] = {};
  bool any = false;
  {
    const qv::lock l(t.mu);
    r->unrecorded = false;
    for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
      failed_member k{};
      const failed_member* m = key_of(r, s, &k) ? find(t, k) : nullptr;
      if (m == nullptr && !role_left_out(t, r, s)) continue;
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
  failed_table& t = failed();
  const qv::lock l(t.mu);
  return slot_failed(t, r, slot);
}

void raid_left_out_recorded(const raid_ctx* r, const int* roles, int n, const int* took, int ntook,
                            uint64_t events) {
  failed_table& t = failed();
  const qv::lock l(t.mu);
  for (int j = 0; j < n; j++) {
    // Without room the record still stands on the superblocks: a handle that reads the member
    // now may read blocks it missed, until the set is opened again.
    const bool entered = pl_border_void([&] {
      t.mu.assert_held();
      left_out_role e{};
      memcpy(e.set, r->uuid, sizeof(e.set));
      e.role = roles[j];
      e.below = events;
      for (int k = 0; k < ntook; k++) {
        const int s = took[k];
        if (r->ident[s].kind != BD_IDENT_NONE) e.took.push_back({r->ident[s], r->ident_base[s]});
      }
      if (e.took.empty()) return;
      // A set written again without the member records it again, higher: one entry keeps it.
      for (left_out_role& o : t.roles) {
        if (o.role == e.role && memcmp(o.set, e.set, sizeof(e.set)) == 0 && same(o.took, e.took)) {
          if (events > o.below) o.below = events;
          return;
        }
      }
      t.roles.push_back(std::move(e));
    });
    if (!entered) LOGE(RAID_TAG, "role %d: no memory to fail it for every handle\n", roles[j]);
  }
  t.gen.fetch_add(1, std::memory_order_release);
}

void raid_failed_recorded(const raid_ctx* r, const int* slots, int n) {
  failed_table& t = failed();
  const qv::lock l(t.mu);
  for (int j = 0; j < n; j++) {
    failed_member k{};
    if (!key_of(r, slots[j], &k)) continue;
    failed_member* m = find(t, k);
    if (m != nullptr) m->unrecorded = false;
  }
  t.gen.fetch_add(1, std::memory_order_release);
}

void raid_failed_forget_all() {
  failed_table& t = failed();
  const qv::lock l(t.mu);
  t.list.clear();
  t.roles.clear();
  t.gen.fetch_add(1, std::memory_order_release);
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
  failed_table& t = failed();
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
    // One hold of the table for both steps: two handles failing a member each cannot both find
    // the set able to spare one.
    const qv::lock l(t.mu);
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
