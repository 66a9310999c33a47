// Level 1: every member holds the whole set. Reads take the first usable member and fall back to
// the next; writes go to every usable member, and a member whose write failed while another took
// more of it is failed for every handle (raid_fail_members), since later reads would otherwise
// find its stale blocks first.
#include <algorithm>

#include "liblog/liblog.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

int raid_read_1(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  for (int i = 0; i < r->ndisks; i++) {
    if (r->fail[i] == -1) continue;
    if (disk_array_read(r, i, lba, buf, count) == 0) return 0;
    LOGE(RAID_TAG, "raid1 read fallback lba=%lld size=%d disk=%d err=%s\n",
         static_cast<long long>(lba), count, i, errp_get_msg(r->errp));
  }
  if (r->errp != nullptr && r->errp->code == 0) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "raid1 no usable disk");
  }
  return -1;
}

int raid_write_copies(raid_ctx* r, const int* roles, int n, int64_t blk, const uint8_t* data,
                      int32_t count) {
  int32_t got[RAID_MAX_DISKS];
  int32_t best = 0;
  int tried = 0;
  pl_errp first{};
  for (int k = 0; k < n; k++) {
    got[k] = -1;
    if (r->fail[roles[k]] == -1) continue;
    tried++;
    if (disk_array_write_landed(r, roles[k], blk, data, count, &got[k]) != 0 && first.code == 0) {
      errp_set_from(&first, r->errp);
    }
    best = std::max(best, got[k]);
  }
  if (tried == 0) {
    ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "raid%d no usable copy of idx=%d", r->level, roles[0]);
    return 0;
  }
  // Copies that took less than another hold stale blocks where it holds new ones.
  int lag[RAID_MAX_DISKS];
  int nlag = 0;
  for (int k = 0; k < n; k++) {
    if (got[k] >= 0 && got[k] < best) lag[nlag++] = roles[k];
  }
  if (nlag > 0 && best > 0 &&
      raid_fail_members(r, lag, nlag, "write") == raid_fail_result::unrecorded) {
    return -1;
  }
  // What the copies still read from hold (a copy another handle failed meanwhile reads no more).
  int32_t landed = 0;
  for (int k = 0; k < n; k++) {
    if (got[k] > landed && r->fail[roles[k]] != -1) landed = got[k];
  }
  if (landed < count && first.code != 0) errp_set_from(r->errp, &first);
  return landed;
}

int raid_write_1(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count) {
  if (count == 0) return 0;
  const qv::raid_hold hold(r, lba, count);
  if (!hold.ok()) return 0;
  int roles[RAID_MAX_DISKS];
  for (int i = 0; i < r->ndisks; i++) roles[i] = i;
  const int landed = raid_write_copies(r, roles, r->ndisks, lba, buf, count);
  return landed < 0 ? 0 : landed;
}
