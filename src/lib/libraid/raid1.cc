// Level 1: every member holds the whole set. Reads take the first usable member and fall back to
// the next; writes go to every usable member, and a member whose write failed while another's
// succeeded is failed, since later reads would otherwise find its stale blocks first.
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

void raid_fail_stale(raid_ctx* r, const int* failed, int n) {
  for (int k = 0; k < n; k++) {
    const int idx = failed[k];
    if (r->fail[idx] == -1) continue;
    const int slot = r->map[idx];
    LOGE(RAID_TAG, "raid%d degraded: idx=%d write failed while its mirror was written\n", r->level,
         idx);
    if (slot < 0 || disk_array_fail_disk(r, slot) != 0) r->fail[idx] = -1;
  }
}

int raid_write_1(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count) {
  const qv::raid_hold hold(r, lba, count);
  int ok = 0;
  int failed[RAID_MAX_DISKS];
  int nfailed = 0;
  pl_errp first{};
  for (int i = 0; i < r->ndisks; i++) {
    if (r->fail[i] == -1) continue;
    if (disk_array_write(r, i, lba, buf, count) == 0) {
      ok++;
    } else {
      if (nfailed == 0) errp_set_from(&first, r->errp);
      failed[nfailed++] = i;
    }
  }
  if (ok == 0) {
    if (nfailed > 0)
      errp_set_from(r->errp, &first);
    else
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "raid1 no usable disk");
    return -1;
  }
  raid_fail_stale(r, failed, nfailed);
  return 0;
}
