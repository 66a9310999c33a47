// Failing members with their record: a member that failed a write or a flush is claimed for
// every handle (raid_fail.cc), and an md set records it in the superblocks of the members that
// remain (mdadm_record.cc), failing in turn members that cannot take the record where the set
// spares them; a failure not yet recorded is recorded before the set answers success again, and
// a member the set was opened without is recorded before its first write.
#include "liblog/liblog.h"
#include "libpal/os/os_flags.h"
#include "libraid/internal/raid_fail.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

namespace {

// The record of the set's failed members in the superblocks of those that remain: 0, or -1 with
// the reason in the error record. Members that cannot take the record are failed too where the
// set can spare them, and the record goes again to those that remain (as md fails a member whose
// superblock write fails).
int record_failed(raid_ctx* r) {
  for (int round = 0; round <= r->ndisks; round++) {
    int bad[RAID_MAX_DISKS];
    int nbad = 0;
    const int rc =
        raid_set_locked(r, [&](raid_set_view& v) { return mdadm_record_failed(r, v, bad, &nbad); });
    // The members the record found failed or out (by this or another handle) are no longer read.
    raid_failed_sync(r);
    if (rc == 0) return 0;
    int bad_roles[RAID_MAX_DISKS];
    int nroles = 0;
    for (int i = 0; i < r->ndisks; i++) {
      for (int j = 0; j < nbad; j++) {
        if (r->map[i] == bad[j] && r->fail[i] != -1) bad_roles[nroles++] = i;
      }
    }
    pl_errp keep{};
    errp_set_from(&keep, r->errp);
    if (nroles == 0 || !raid_fail_claim(r, bad_roles, nroles, "superblock write")) {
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
  if (!raid_fail_claim(r, roles, n, why)) return raid_fail_result::refused;
  if (r->type != RAID_TYPE_MDADM) return raid_fail_result::failed;
  // A set opened for reading writes no superblock: the record waits for a writer of the set,
  // whose writes make it first (raid_record_pending).
  if ((r->flags & (OS_PF_RW | OS_PF_WO)) == 0) return raid_fail_result::failed;
  return record_failed(r) == 0 ? raid_fail_result::failed : raid_fail_result::unrecorded;
}

bool raid_spare_read(raid_ctx* r, int idx, bool writing) {
  // (A member that vanished under the read is failed in this set already: it is claimed too.)
  if (idx < 0 || idx >= r->ndisks || r->spared[idx] != 0) return false;
  pl_errp keep{};
  errp_set_from(&keep, r->errp);
  const raid_fail_result got = raid_fail_members(r, &idx, 1, "read");
  if (got == raid_fail_result::refused) {
    errp_set_from(r->errp, &keep);
    return false;
  }
  // A write answers a failure the superblocks do not record, having changed nothing more.
  return got == raid_fail_result::failed || !writing;
}

int raid_record_pending(raid_ctx* r) {
  raid_failed_sync(r);
  if (!r->unrecorded || r->type != RAID_TYPE_MDADM) return 0;
  if ((r->flags & (OS_PF_RW | OS_PF_WO)) == 0) return 0;
  LOGW(RAID_TAG, "raid%d: a failed member is not recorded in the superblocks yet: recording it\n",
       r->level);
  return record_failed(r);
}

int raid_record_before_write(raid_ctx* r) {
  if (raid_record_pending(r) != 0) return -1;
  return raid_record_left_out(r);
}

int raid_record_left_out(raid_ctx* r) {
  if (!r->record_due) return 0;
  LOGW(RAID_TAG, "raid%d: written without a member: recording it in the superblocks first\n",
       r->level);
  if (record_failed(r) != 0) return -1;
  r->record_due = false;
  return 0;
}
