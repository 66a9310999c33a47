// Level 6: P (XOR) and Q (GF(2^8) syndrome) per stripe in md's layouts. Q weighs each data chunk
// with 2^slot, where slot counts the stripe's data members in md's order: from the member after
// Q onwards, skipping P and Q. Reads rebuild a missing data member from the other data members
// and P; writes update P and Q by read-modify-write.
#include <algorithm>
#include <cstring>

#include "liblog/liblog.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

int raid6_place(const raid_ctx* r, int64_t x, raid_place* out) {
  const int64_t c = r->chunk;
  const int64_t n = r->ndisks;
  *out = raid_place{-1, -1, -1, -1, 0};
  if (c <= 0 || n < 4) return -1;
  const int64_t dn = n - 2;
  const int64_t s = x / (c * dn);
  const int64_t rr = x % (c * dn);
  const int64_t d = rr / c;
  out->block = s * c + rr % c;
  int64_t p;
  int64_t q;
  int64_t dm;
  switch (r->layout) {
    case 0:
    case 1:
      p = r->layout == 0 ? n - 1 - s % n : s % n;
      if (p == n - 1) {
        q = 0;
        dm = d + 1;
      } else {
        q = p + 1;
        dm = d < p ? d : d + 2;
      }
      break;
    case 2:
    case 3:
      p = r->layout == 2 ? n - 1 - s % n : s % n;
      q = (p + 1) % n;
      dm = (p + 2 + d) % n;
      break;
    case 16:
    case 17:
      p = r->layout == 16 ? n - 2 - s % (n - 1) : s % (n - 1);
      q = n - 1;
      dm = d >= p ? d + 1 : d;
      break;
    case 18:
    case 19:
      p = r->layout == 18 ? n - 2 - s % (n - 1) : s % (n - 1);
      q = n - 1;
      dm = (p + 1 + d) % (n - 1);
      break;
    default:
      return -1;
  }
  // md's data slot: members counted from the one after Q, P skipped (Q is never passed).
  const int64_t steps = ((dm - (q + 1)) % n + n) % n;
  const int64_t p_steps = ((p - (q + 1)) % n + n) % n;
  out->slot = static_cast<int32_t>(steps - (p_steps < steps ? 1 : 0));
  out->p = static_cast<int32_t>(p);
  out->q = static_cast<int32_t>(q);
  out->data = static_cast<int32_t>(dm);
  return 0;
}

int raid6_map(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  raid_io_init(r);
  for (int32_t i = 0; i < count; i++) {
    raid_place pl{};
    if (raid6_place(r, lba + i, &pl) != 0) {
      ERRP_SET(r->errp, VERR_GENERAL_FAILURE, "idx=%d invalid disk", -1);
      return -1;
    }
    uint8_t* at = buf + static_cast<size_t>(i) * 512;
    if (raid_io_add(r, pl.data, pl.block, lba + i, at, pl.p, pl.q) != 0) return -1;
  }
  if (raid_io_trim(r) != 0) return -1;
  return static_cast<int>(r->plan.size());
}

int raid_read_6(raid_ctx* r, int64_t lba, uint8_t* buf, int32_t count) {
  if (raid6_map(r, lba, buf, count) < 0) return -1;
  // A rebuild reads the stripe's other members and P: not while a writer updates them.
  const qv::raid_hold hold(r, lba, count, raid_plan_rebuilds(r));
  for (const raid_io& e : r->plan) {
    if (r->fail[e.idx] == -1) {
      LOGD(RAID_TAG, "raid6 reconstruct lba=%lld disk=%d p=%d q=%d block=%lld count=%d\n",
           static_cast<long long>(e.lba), e.idx, e.idx2, e.idx3, static_cast<long long>(e.block),
           e.count);
      if (raid_rebuild_xor(r, e, e.idx3) != 0) return -1;
    } else if (disk_array_read(r, e.idx, e.block, e.data, e.count) != 0) {
      return -1;
    }
  }
  return 0;
}

int raid_write_6(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count) {
  if (raid6_map(r, lba, const_cast<uint8_t*>(buf), count) < 0) return -1;
  const qv::raid_hold hold(r, lba, count);
  for (const raid_io& e : r->plan) {
    const size_t len = static_cast<size_t>(e.count) * 512;
    uint8_t* delta = raid_scratch(r, 0, e.count);
    uint8_t* p = raid_scratch(r, 1, e.count);
    uint8_t* q = raid_scratch(r, 2, e.count);
    if (delta == nullptr || p == nullptr || q == nullptr) return -1;
    if (disk_array_read(r, e.idx, e.block, delta, e.count) != 0) return -1;
    if (disk_array_read(r, e.idx2, e.block, p, e.count) != 0) return -1;
    if (disk_array_read(r, e.idx3, e.block, q, e.count) != 0) return -1;
    raid_xor(delta, e.data, len);
    raid_xor(p, delta, len);
    int slot = -1;
    uint8_t g = 0;
    for (int32_t j = 0; j < e.count; j++) {
      raid_place pl{};
      (void)raid6_place(r, e.lba + j, &pl);
      if (pl.slot != slot) {
        slot = pl.slot;
        g = gf256_pow2(slot);
      }
      raid_gf_mul_xor(q + static_cast<size_t>(j) * 512, delta + static_cast<size_t>(j) * 512, g,
                      512);
    }
    if (disk_array_write(r, e.idx, e.block, e.data, e.count) != 0) return -1;
    if (disk_array_write(r, e.idx2, e.block, p, e.count) != 0) return -1;
    if (disk_array_write(r, e.idx3, e.block, q, e.count) != 0) return -1;
  }
  return 0;
}
