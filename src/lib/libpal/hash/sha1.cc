// SHA-1 (FIPS 180-4): the portable block function and the streaming layer with its saved-state
// text. Whole blocks go to the block function chosen for this processor.
#include "libpal/hash/sha1.h"

#include <cstring>

#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/md_stream.h"
#include "libpal/hash/internal/sha_block.h"

using pl_hash::rotl32;

namespace pl_hash {

void sha1_blocks_portable(uint32_t st[5], const uint8_t* p, size_t nblocks) {
  for (; nblocks > 0; --nblocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = pl_load_be32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t x;
      if (i < 16) {
        x = w[i];
      } else {
        x = rotl32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        w[i & 15] = x;
      }
      uint32_t f, k;
      if (i < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      uint32_t t = rotl32(a, 5) + f + e + k + x;
      e = d;
      d = c;
      c = rotl32(b, 30);
      b = a;
      a = t;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
  }
}

}  // namespace pl_hash

void pl_sha1_init(pl_sha1_ctx* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xc3d2e1f0;
  ctx->count_lo = 0;
  ctx->count_hi = 0;
}

void pl_sha1_update(pl_sha1_ctx* ctx, const void* data, size_t len) {
  if (len == 0) return;
  const uint64_t bits = pl_hash::count_get(ctx->count_lo, ctx->count_hi);
  pl_hash::count_set(&ctx->count_lo, &ctx->count_hi, bits + (static_cast<uint64_t>(len) << 3));
  (void)pl_hash::md_absorb<64, pl_hash::sha1_blocks>(ctx->state, ctx->block, (bits >> 3) & 63,
                                                     static_cast<const uint8_t*>(data), len);
}

void pl_sha1_final(pl_sha1_ctx* ctx, uint8_t* out) {
  uint8_t tail[8];
  pl_store_be32(tail, ctx->count_hi);
  pl_store_be32(tail + 4, ctx->count_lo);
  pl_hash::md_pad<64>(ctx, pl_sha1_update, (ctx->count_lo >> 3) & 63, tail, 8);
  pl_hash::md_store_words<true>(out, ctx->state, 5);
  std::memset(ctx, 0, sizeof *ctx);
}

namespace {

void sha1_fields(pl_sha1_ctx* c, pl_hash::state_field (&f)[4]) {
  f[0] = {c->state, 4, 5};
  f[1] = {&c->count_lo, 4, 1};
  f[2] = {&c->count_hi, 4, 1};
  f[3] = {c->block, 1, 64};
}

}  // namespace

int pl_sha1_get_ctx(const pl_sha1_ctx* ctx, char* text, size_t size) {
  return pl_hash::md_get_ctx(ctx, sha1_fields, text, size);
}

int pl_sha1_set_ctx(pl_sha1_ctx* ctx, const char* text) {
  return pl_hash::md_set_ctx(ctx, sha1_fields, text);
}

void pl_sha1_sum(const void* data, size_t len, uint8_t* out) {
  pl_hash::md_sum(pl_sha1_init, pl_sha1_update, pl_sha1_final, data, len, out);
}
