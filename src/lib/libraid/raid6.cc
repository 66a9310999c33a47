// Level 6: P (XOR) and Q (GF(2^8) syndrome) per stripe in md's layouts. Q weighs each data chunk
// with 2^slot, where slot counts the stripe's data members in md's order: from the member after
// Q onwards, skipping P and Q. Reads rebuild a missing data member from the other data members
// and P; writes update P and Q by read-modify-write (the old data rebuilt the same way when its
// member failed during the process's life).
#include <algorithm>
#include <cstring>

#include "liblog/liblog.h"
#include "libraid/internal/raid_stripe.h"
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
  return raid_read_parity(r, lba, count, 6);
}

namespace {

// q ^= g * delta over the entry's blocks, g = 2^slot of each block's data chunk. Applied twice it
// gives q back.
void q_update(const raid_ctx* r, const raid_io& e, uint8_t* q, const uint8_t* delta) {
  int slot = -1;
  uint8_t g = 0;
  for (int32_t j = 0; j < e.count; j++) {
    raid_place pl{};
    (void)raid6_place(r, e.lba + j, &pl);
    if (pl.slot != slot) {
      slot = pl.slot;
      g = gf256_pow2(slot);
    }
    raid_gf_mul_xor(q + static_cast<size_t>(j) * 512, delta + static_cast<size_t>(j) * 512, g, 512);
  }
}

}  // namespace

int raid_write_6(raid_ctx* r, int64_t lba, const uint8_t* buf, int32_t count) {
  if (raid6_map(r, lba, const_cast<uint8_t*>(buf), count) < 0) return -1;
  const qv::raid_hold hold(r, lba, count);
  if (!hold.ok()) return 0;
  int32_t done = 0;
  for (const raid_io& e : r->plan) {
    const size_t len = static_cast<size_t>(e.count) * 512;
    uint8_t* delta = raid_scratch(r, 0, e.count);
    uint8_t* p = raid_scratch(r, 1, e.count);
    uint8_t* q = raid_scratch(r, 2, e.count);
    if (delta == nullptr || p == nullptr || q == nullptr) return done;
    // The old data: read, or rebuilt from the other data members and P when its member failed
    // (before, or in this read, where the set spares it).
    const int data = raid_read_member(r, e.idx, e.block, delta, e.count, true);
    if (data < 0 || (data == 0 && raid_rebuild_xor(r, e, delta, e.idx3, 3) != 0)) return done;
    // P and Q: read, or left out when their member failed (they are not written then).
    const int p_read = raid_read_member(r, e.idx2, e.block, p, e.count, true);
    if (p_read < 0) return done;
    const int q_read = raid_read_member(r, e.idx3, e.block, q, e.count, true);
    if (q_read < 0) return done;
    const bool p_here = p_read > 0;
    const bool q_here = q_read > 0;
    raid_xor(delta, e.data, len);
    if (p_here) raid_xor(p, delta, len);
    if (q_here) q_update(r, e, q, delta);
    const int roles[3] = {e.idx, e.idx2, e.idx3};
    const uint8_t* const bytes[3] = {e.data, p, q};
    // The way back, in reverse order: Q and P by the same change again, then the old data.
    const auto undo = [&](int k) -> const uint8_t* {
      if (k == 2) {
        q_update(r, e, q, delta);
        return q;
      }
      if (k == 1) {
        raid_xor(p, delta, len);
        return p;
      }
      raid_xor(delta, e.data, len);
      return delta;
    };
    if (!raid_write_stripe(r, e, roles, bytes, undo)) return done;
    done += e.count;
  }
  return done;
}
