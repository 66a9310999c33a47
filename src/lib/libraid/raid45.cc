// Levels 4 and 5: one parity member per stripe (level 4 always the last member; level 5 rotated
// by md's four layouts). Reads rebuild a missing data member from the XOR of all the others;
// writes update parity by read-modify-write (the old data rebuilt the same way when its member
// failed during the process's life).
#include <algorithm>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libraid/internal/raid_stripe.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

bool raid_layout_supported(int level, int layout) {
  switch (level) {
    case 5:
      return layout >= 0 && layout <= 3;
    // md's P and Q placements whose data order the reads and the Q update follow; the DDF
    // layouts (8-10) and the fixed-parity ones (4, 5, 20, 21) place blocks otherwise.
    case 6:
      return (layout >= 0 && layout <= 3) || (layout >= 16 && layout <= 19);
    case 10:
      return layout == RAID10_MD_NEAR2;
    default:
      return true;
  }
}

int raid45_place(const raid_ctx* r, int64_t x, int level, raid_place* out) {
  const int64_t c = r->chunk;
  const int64_t n = r->ndisks;
  *out = raid_place{-1, -1, -1, -1, 0};
  if (c <= 0 || n < 2) return -1;
  const int64_t dn = n - 1;
  if (level == 4) {
    out->data = static_cast<int32_t>((x / c) % dn);
    out->p = static_cast<int32_t>(dn);
    out->block = x / (c * dn) * c + x % c;
    return 0;
  }
  const int64_t s = x / (c * dn);
  const int64_t rr = x % (c * dn);
  const int64_t d = rr / c;
  out->block = s * c + rr % c;
  int64_t p;
  int64_t dm;
  switch (r->layout) {
    case 0:
      p = dn - s % n;
      dm = d >= p ? d + 1 : d;
      break;
    case 1:
      p = s % n;
      dm = d >= p ? d + 1 : d;
      break;
    case 2:
      p = dn - s % n;
      dm = (p + 1 + d) % n;
      break;
    case 3:
      p = s % n;
      dm = (p + 1 + d) % n;
      break;
    default:
      return -1;
  }
  out->p = static_cast<int32_t>(p);
  out->data = static_cast<int32_t>(dm);
  return 0;
}

int raid45_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count, int level) {
  raid_io_init(r);
  for (int32_t i = 0; i < count; i++) {
    raid_place pl{};
    if (raid45_place(r, lba + i, level, &pl) != 0) {
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "idx=%d invalid disk", -1);
      return -1;
    }
    uint8_t* at = buf + static_cast<size_t>(i) * 512;
    if (raid_io_add(r, pl.data, pl.block, lba + i, at, pl.p, -1) != 0) return -1;
  }
  if (raid_io_trim(r) != 0) return -1;
  return static_cast<int>(r->plan.size());
}

uint8_t* raid_scratch(raid_ctx* r, int k, int32_t count) {
  std::vector<uint8_t>& m = r->mem[k];
  const size_t want = std::max<size_t>(4096, static_cast<size_t>(count) * 512);
  if (m.size() < want && !pl_border_void([&] { m.resize(want); })) {
    ERRP_SET(r->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  return m.data();
}

int raid_rebuild_xor(raid_ctx* r, const raid_io& e, uint8_t* dst, int skip, int tmp_k) {
  const size_t len = static_cast<size_t>(e.count) * 512;
  memset(dst, 0, len);
  uint8_t* tmp = raid_scratch(r, tmp_k, e.count);
  if (tmp == nullptr) return -1;
  for (int i = 0; i < r->ndisks; i++) {
    if (i == e.idx || i == skip) continue;
    if (disk_array_read(r, i, e.block, tmp, e.count) != 0) return -1;
    raid_xor(dst, tmp, len);
  }
  return 0;
}

int raid_read_member(raid_ctx* r, int idx, int64_t blk, uint8_t* buf, int32_t count,
                     bool writing) {
  if (r->fail[idx] == -1) return 0;
  if (disk_array_read(r, idx, blk, buf, count) == 0) return 1;
  return raid_spare_read(r, idx, writing) ? 0 : -1;
}

namespace {

// The plan's entries from their data members, rebuilt (with rebuild) where a data member is out
// or its read fails where the set spares it: 0, -1, or 1 when an entry needs a rebuild that the
// caller holds no order for.
int read_entries(raid_ctx* r, int level, bool rebuild) {
  for (const raid_io& e : r->plan) {
    const int got = raid_read_member(r, e.idx, e.block, e.data, e.count, false);
    if (got < 0) return -1;
    if (got > 0) continue;
    if (!rebuild) return 1;
    const auto lba = static_cast<long long>(e.lba);
    const auto block = static_cast<long long>(e.block);
    if (level == 6) {
      LOGD(RAID_TAG, "raid6 reconstruct lba=%lld disk=%d p=%d q=%d block=%lld count=%d\n", lba,
           e.idx, e.idx2, e.idx3, block, e.count);
    } else {
      LOGD(RAID_TAG, "raid%d reconstruct lba=%lld disk=%d parity=%d block=%lld count=%d\n", level,
           lba, e.idx, e.idx2, block, e.count);
    }
    // Level 6 rebuilds from the other data members and P, as md's single-failure path does.
    if (raid_rebuild_xor(r, e, e.data, level == 6 ? e.idx3 : -1, 0) != 0) return -1;
  }
  return 0;
}

}  // namespace

int raid_read_parity(raid_ctx* r, int64_t lba, int32_t count, int level) {
  // Without a member out, every entry comes from its data member and nothing is held. A rebuild
  // reads the stripe's other members and parity, not while a writer updates them: the entries
  // are read (again) holding the stripes.
  if (!raid_plan_rebuilds(r)) {
    const int got = read_entries(r, level, false);
    if (got <= 0) return got;
  }
  const qv::raid_hold hold(r, lba, count, qv::raid_hold_kind::read);
  return read_entries(r, level, true) == 0 ? 0 : -1;
}

int raid_read_45(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count, int level) {
  if (raid45_map(r, lba, buf, count, level) < 0) return -1;
  return raid_read_parity(r, lba, count, level);
}

int raid_write_45(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count, int level) {
  if (raid45_map(r, lba, const_cast<uint8_t*>(buf), count, level) < 0) return -1;
  const qv::raid_hold hold(r, lba, count);
  if (!hold.ok()) return 0;
  int32_t done = 0;
  for (const raid_io& e : r->plan) {
    const size_t len = static_cast<size_t>(e.count) * 512;
    uint8_t* old = raid_scratch(r, 0, e.count);
    uint8_t* par = raid_scratch(r, 1, e.count);
    if (old == nullptr || par == nullptr) return done;
    // The old data: read, or rebuilt from the stripe's other members when its member failed
    // (before, or in this read, where the set spares it).
    const int data = raid_read_member(r, e.idx, e.block, old, e.count, true);
    if (data < 0 || (data == 0 && raid_rebuild_xor(r, e, old, -1, 3) != 0)) return done;
    // The old parity: read, or left out when its member failed (it is not written then).
    const int parity = raid_read_member(r, e.idx2, e.block, par, e.count, true);
    if (parity < 0) return done;
    if (parity > 0) {
      raid_xor(par, old, len);
      raid_xor(par, e.data, len);
    }
    const int roles[3] = {e.idx, e.idx2, -1};
    const uint8_t* const bytes[3] = {e.data, par, nullptr};
    // The way back: the old data, and the old parity (the same two XORs again).
    const auto undo = [&](int k) -> const uint8_t* {
      if (k == 0) return old;
      raid_xor(par, old, len);
      raid_xor(par, e.data, len);
      return par;
    };
    if (!raid_write_stripe(r, e, roles, bytes, undo)) return done;
    done += e.count;
  }
  return done;
}
