// What the parity levels share to write one entry of a stripe: the data member, then P, then Q,
// each the bytes it takes, and the way back when a member fails that the set cannot spare.
#pragma once

#include <cstdint>

#include "liblog/liblog.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

// Reads blocks [blk, blk + count) of role idx into buf: 1 when read; 0 when the member is out
// (failed before, or failed now after its read failed, where the set spares it:
// raid_spare_read, as a write's when writing), and the caller rebuilds the blocks or leaves them
// out; -1 when the request stops there, with the failure in the error record.
int raid_read_member(raid_ctx* r, int idx, int64_t blk, uint8_t* buf, int32_t count, bool writing);

// The read of the plan's entries of a parity level (4, 5 or 6; r->plan, for count blocks at
// lba): each from its data member, or rebuilt from the XOR of the stripe's other members (level
// 6: but the entry's Q) when that member is out or its read fails where the set spares it. 0, or
// -1.
int raid_read_parity(raid_ctx* r, int64_t lba, int32_t count, int level);

// Writes entry e's members in order: roles[k] (data, P, Q; -1 none) takes bytes[k]; a failed
// role is passed over (the stripe reads right without it). A member that fails a write while
// the set can spare it is failed for every handle (raid_fail_members) and the rest still take
// theirs, so the parity stays right for the blocks the others hold. When it cannot be spared, or
// its failure cannot be recorded, every member this entry wrote (the failing one included, in
// reverse order) gets back what it held, undo(k) giving those bytes, and the entry has not
// landed: false, with the member's failure in the error record. A member that cannot take its
// old bytes back leaves the stripe's parity wrong there, which is logged at error level.
template <class Undo>
bool raid_write_stripe(raid_ctx* r, const raid_io& e, const int (&roles)[3],
                       const uint8_t* const (&bytes)[3], Undo undo) {
  int tried = -1;  // the last member written, wholly or in part
  for (int k = 0; k < 3; k++) {
    const int idx = roles[k];
    if (idx < 0 || r->fail[idx] == -1) continue;
    tried = k;
    int32_t landed = 0;
    if (disk_array_write_landed(r, idx, e.block, bytes[k], e.count, &landed) == 0) continue;
    if (raid_fail_members(r, &roles[k], 1, "write") == raid_fail_result::failed) continue;
    pl_errp keep{};
    errp_set_from(&keep, r->errp);
    for (int j = tried; j >= 0; j--) {
      const int back = roles[j];
      if (back < 0 || (j != k && r->fail[back] == -1)) continue;
      if (disk_array_write(r, back, e.block, undo(j), e.count) != 0) {
        LOGE(RAID_TAG,
             "raid%d lba=%lld idx=%d count=%d not put back (%s): the stripe's parity is wrong "
             "there\n",
             r->level, static_cast<long long>(e.lba), back, e.count, errp_get_msg(r->errp));
      }
    }
    errp_set_from(r->errp, &keep);
    return false;
  }
  return true;
}
