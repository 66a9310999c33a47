// SHA-256 (FIPS 180-4): the portable block function and the streaming layer with its
// saved-state text. The context keeps its block fill beside the bit count; a restored state must
// agree on both, since the fill decides where the next bytes land in the block.
#include "libpal/hash/sha256.h"

#include <cstring>

#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/md_stream.h"
#include "libpal/hash/internal/sha_block.h"

using pl_hash::rotr32;

namespace pl_hash {

void sha256_blocks_portable(uint32_t st[8], const uint8_t* p, size_t nblocks) {
  for (; nblocks > 0; --nblocks, p += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = pl_load_be32(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) +
                    kSha256K[i] + w[i];
      uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    st[4] += e;
    st[5] += f;
    st[6] += g;
    st[7] += h;
  }
}

}  // namespace pl_hash

void pl_sha256_init(pl_sha256_ctx* ctx) {
  static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  ctx->count = 0;
  ctx->fill = 0;
  std::memcpy(ctx->state, kInit, sizeof kInit);
}

void pl_sha256_update(pl_sha256_ctx* ctx, const void* data, size_t len) {
  if (len == 0) return;
  ctx->count += static_cast<uint64_t>(len) << 3;
  ctx->fill = static_cast<uint32_t>(pl_hash::md_absorb<64, pl_hash::sha256_blocks>(
      ctx->state, ctx->block, ctx->fill & 63, static_cast<const uint8_t*>(data), len));
}

void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t* out) {
  uint8_t tail[8];
  pl_store_be64(tail, ctx->count);
  pl_hash::md_pad<64>(ctx, pl_sha256_update, ctx->fill & 63, tail, 8);
  if (out == nullptr) return;
  pl_hash::md_store_words<true>(out, ctx->state, 8);
}

namespace {

void sha256_fields(pl_sha256_ctx* c, pl_hash::state_field (&f)[4]) {
  f[0] = {&c->count, 8, 1};
  f[1] = {c->state, 4, 8};
  f[2] = {&c->fill, 4, 1};
  f[3] = {c->block, 1, 64};
}

// Bytes are hashed whole, so the bit count is a multiple of 8 and the fill is its byte count
// within the current block.
bool sha256_valid(const pl_sha256_ctx& c) {
  return c.fill < 64 && (c.count & 7) == 0 && c.fill == ((c.count >> 3) & 63);
}

}  // namespace

int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* text, size_t size) {
  return pl_hash::md_get_ctx(ctx, sha256_fields, text, size);
}

int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text) {
  return pl_hash::md_set_ctx(ctx, sha256_fields, text, sha256_valid);
}

void pl_sha256_sum(const void* data, size_t len, uint8_t* out) {
  pl_hash::md_sum(pl_sha256_init, pl_sha256_update, pl_sha256_final, data, len, out);
}
