// Level 10: mirror pairs (roles 2k and 2k+1). md sets place chunks as md's near=2 layout does
// (chunk k on role 2(k mod p) and its mirror, at member chunk k / p, p pairs); raw sets stripe
// single blocks over the pairs. A write goes to both members of a pair; one that takes less than
// the other is failed for every handle (raid_write_copies).
#include "liblog/liblog.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

int raid10_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  raid_io_init(r);
  const int64_t p = r->ndisks / 2;
  const int64_t c = r->chunk;
  if (p <= 0 || (r->type == RAID_TYPE_MDADM && c <= 0)) {
    ERRP_SET(r->errp, VERR_INVALID_PARAMETER, "invalid geometry chunk=%d disks=%d", r->chunk,
             r->ndisks);
    return -1;
  }
  for (int32_t i = 0; i < count; i++) {
    const int64_t x = lba + i;
    int idx;
    int64_t blk;
    if (r->type == RAID_TYPE_MDADM) {
      const int64_t k = x / c;
      idx = static_cast<int>(2 * (k % p));
      blk = k / p * c + x % c;
    } else {
      idx = static_cast<int>(2 * (x % p));
      blk = x / p;
    }
    if (raid_io_add(r, idx, blk, x, buf + static_cast<size_t>(i) * 512, idx + 1, -1) != 0)
      return -1;
  }
  if (raid_io_trim(r) != 0) return -1;
  return static_cast<int>(r->plan.size());
}

int raid_read_10(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  if (raid10_map(r, lba, buf, count) < 0) return -1;
  for (const raid_io& e : r->plan) {
    if (r->fail[e.idx] != -1 && disk_array_read(r, e.idx, e.block, e.data, e.count) == 0) {
      continue;
    }
    LOGE(RAID_TAG, "read fallback lba=%lld disk=%d mirror=%d block=%lld count=%d err=%s\n",
         static_cast<long long>(e.lba), e.idx, e.idx2, static_cast<long long>(e.block), e.count,
         r->fail[e.idx] == -1 ? "missing" : errp_get_msg(r->errp));
    if (r->fail[e.idx2] == -1) {
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "raid10 mirror pair of idx=%d lost", e.idx);
      return -1;
    }
    if (disk_array_read(r, e.idx2, e.block, e.data, e.count) != 0) return -1;
  }
  return 0;
}

int raid_write_10(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count) {
  if (raid10_map(r, lba, const_cast<uint8_t*>(buf), count) < 0) return -1;
  const qv::raid_hold hold(r, lba, count);
  if (!hold.ok()) return 0;
  // Entries follow the request's blocks: a pair that takes an entry short ends the write there.
  int32_t done = 0;
  for (const raid_io& e : r->plan) {
    const int pair[2] = {e.idx, e.idx2};
    const int landed = raid_write_copies(r, pair, 2, e.block, e.data, e.count);
    if (landed < 0) return done;
    done += landed;
    if (landed < e.count) return done;
  }
  return done;
}
