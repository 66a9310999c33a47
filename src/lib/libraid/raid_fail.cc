// Members failed for every handle of the process: one table of the members the process failed,
// each named by its storage's identity, the offset of its window there and the set's UUID; a
// generation count that tells a set at one atomic load whether the table changed since it last
// looked; and the failing itself, checked against what the set can spare, with the record in the
// md superblocks of the members that remain.
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_flags.h"
#include "libraid/mdadm.h"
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

struct failed_table {
  qv::mutex mu;  // guards the list
  std::vector<failed_member> list GUARDED_BY(mu);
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

const char* path_of(const raid_ctx* r, int slot) {
  return slot >= 0 && static_cast<size_t>(slot) < r->shown.size() ? r->shown[slot].c_str() : "";
}

// Fails the member in slot in this set: closed (when open) and every role it serves failed and
// spared.
void fail_here(raid_ctx* r, int slot) {
  if (r->disks[slot] != nullptr) (void)disk_array_fail_disk(r, slot);
  for (int i = 0; i < r->ndisks; i++) {
    if (r->map[i] != slot) continue;
    r->fail[i] = -1;
    r->spared[i] = 1;
  }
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

// Fails the roles' members for every handle when the set can spare them together with those the
// process failed already: false (none of them failed) when it cannot. Either way the members
// other handles failed are failed in this set too.
bool claim(raid_ctx* r, const int* roles, int n, const char* why) {
  failed_table& t = failed();
  bool gone[RAID_MAX_DISKS] = {};
  int slots[RAID_MAX_DISKS];
  int nslots = 0;
  bool spare = false;
  for (int k = 0; k < n; k++) {
    const int idx = roles[k];
    if (idx < 0 || idx >= r->ndisks) continue;
    gone[idx] = true;
    const int s = r->map[idx];
    bool seen = s < 0;
    for (int j = 0; j < nslots && !seen; j++) seen = slots[j] == s;
    if (!seen) slots[nslots++] = s;
  }
  // Slots another handle failed: applied here too, whether or not the set spares these, so that
  // the caller counts only copies that are still read.
  bool others[RAID_MAX_DISKS] = {};
  {
    const qv::lock l(t.mu);
    for (int i = 0; i < r->ndisks; i++) {
      failed_member k{};
      const int s = r->map[i];
      if (r->fail[i] == -1) {
        gone[i] = true;
      } else if (s >= 0 && key_of(r, s, &k) && listed(t, k)) {
        gone[i] = true;
        others[s] = true;
      }
    }
    // Decided and entered under one hold of the table: two handles failing a member each
    // cannot both find the set able to spare one.
    spare = can_spare(r, gone);
    for (int j = 0; spare && j < nslots; j++) {
      failed_member k{};
      if (!key_of(r, slots[j], &k) || listed(t, k)) continue;
      k.unrecorded = r->type == RAID_TYPE_MDADM;
      // Without room for the entry the member is failed in this set alone.
      const bool added = pl_border_void([&] {
        t.mu.assert_held();
        t.list.push_back(k);
      });
      if (!added) {
        LOGE(RAID_TAG, "idx=%d: no memory to fail it for every handle\n", slots[j]);
      }
    }
    if (spare) t.gen.fetch_add(1, std::memory_order_release);
  }
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    if (others[s]) fail_here(r, s);
  }
  if (!spare) {
    LOGE(RAID_TAG, "raid%d: a member failed a %s and the set cannot spare it\n", r->level, why);
    return false;
  }
  for (int j = 0; j < nslots; j++) {
    const int s = slots[j];
    LOGE(RAID_TAG,
         "raid%d idx=%d path=[%s] failed a %s the set took without it: failed for every handle%s\n",
         r->level, s, path_of(r, s), why,
         r->type == RAID_TYPE_MDADM ? ""
                                    : " until the process ends (a set without metadata has no "
                                      "place to record it: the next start reads the member again)");
    fail_here(r, s);
  }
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
      if (!key_of(r, s, &k)) continue;
      const failed_member* m = find(t, k);
      if (m == nullptr) continue;
      if (m->unrecorded) r->unrecorded = true;
      if (r->disks[s] == nullptr) continue;
      hit[s] = true;
      any = true;
    }
    r->failed_seen = t.gen.load(std::memory_order_relaxed);
  }
  if (!any) return;
  for (int s = 0; s < r->nslots && s < RAID_MAX_DISKS; s++) {
    if (!hit[s]) continue;
    LOGE(RAID_TAG, "raid%d idx=%d path=[%s] was failed by another handle: no longer read\n",
         r->level, s, path_of(r, s));
    fail_here(r, s);
  }
}

bool raid_failed_has(const raid_ctx* r, int slot) {
  failed_member k{};
  if (!key_of(r, slot, &k)) return false;
  failed_table& t = failed();
  const qv::lock l(t.mu);
  return listed(t, k);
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
  t.gen.fetch_add(1, std::memory_order_release);
}

namespace {

// The record of the set's failed members in the superblocks of those that remain: 0, or -1 with
// the reason in the error record.
int record_failed(raid_ctx* r) {
  // Members that cannot take the record are failed too where the set can spare them, and the
  // record goes again to those that remain (as md fails a member whose superblock write fails).
  for (int round = 0; round <= r->ndisks; round++) {
    int bad[RAID_MAX_DISKS];
    int nbad = 0;
    if (mdadm_record_failed(r, bad, &nbad) == 0) return 0;
    int bad_roles[RAID_MAX_DISKS];
    int nroles = 0;
    for (int i = 0; i < r->ndisks; i++) {
      for (int j = 0; j < nbad; j++) {
        if (r->map[i] == bad[j] && r->fail[i] != -1) bad_roles[nroles++] = i;
      }
    }
    pl_errp keep{};
    errp_set_from(&keep, r->errp);
    if (nroles == 0 || !claim(r, bad_roles, nroles, "superblock write")) {
      errp_set_from(r->errp, &keep);
      LOGE(RAID_TAG, "raid%d: the failed member could not be recorded in the superblocks: %s\n",
           r->level, errp_get_msg(r->errp));
      return -1;
    }
  }
  return -1;
}

}  // namespace

raid_fail_result raid_fail_members(raid_ctx* r, const int* roles, int n, const char* why) {
  if (!claim(r, roles, n, why)) return raid_fail_result::refused;
  if (r->type != RAID_TYPE_MDADM) return raid_fail_result::failed;
  return record_failed(r) == 0 ? raid_fail_result::failed : raid_fail_result::unrecorded;
}

int raid_record_pending(raid_ctx* r) {
  raid_failed_sync(r);
  if (!r->unrecorded || r->type != RAID_TYPE_MDADM) return 0;
  if ((r->flags & (OS_PF_RW | OS_PF_WO)) == 0) return 0;
  LOGW(RAID_TAG, "raid%d: a failed member is not recorded in the superblocks yet: recording it\n",
       r->level);
  return record_failed(r);
}
