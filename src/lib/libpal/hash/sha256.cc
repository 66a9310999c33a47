// SHA-256 (FIPS 180-4): the portable block function and the streaming layer with its
// saved-state text. The context keeps its block fill beside the bit count; a restored state must
// agree on both, since the fill decides where the next bytes land in the block.
#include "libpal/hash/sha256.h"

#include <cstring>

#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/digest_text.h"
#include "libpal/hash/internal/sha_block.h"

using pl_hash::load_be32;
using pl_hash::rotr32;

namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

namespace pl_hash {

void sha256_blocks_portable(uint32_t st[8], const uint8_t* p, size_t nblocks) {
  for (; nblocks > 0; --nblocks, p += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 =
          h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) + kK[i] + w[i];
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
  const auto* p = static_cast<const uint8_t*>(data);
  ctx->count += static_cast<uint64_t>(len) << 3;
  size_t pos = ctx->fill & 63;
  if (pos != 0) {
    size_t take = 64 - pos;
    if (len < take) {
      std::memcpy(ctx->block + pos, p, len);
      ctx->fill = static_cast<uint32_t>(pos + len);
      return;
    }
    std::memcpy(ctx->block + pos, p, take);
    pl_hash::sha256_blocks(ctx->state, ctx->block, 1);
    p += take;
    len -= take;
  }
  if (len >= 64) {
    pl_hash::sha256_blocks(ctx->state, p, len / 64);
    p += len & ~size_t{63};
    len &= 63;
  }
  if (len > 0) std::memcpy(ctx->block, p, len);
  ctx->fill = static_cast<uint32_t>(len);
}

void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t* out) {
  uint8_t tail[8];
  pl_hash::store_be64(tail, ctx->count);
  size_t pos = ctx->fill & 63;
  static const uint8_t kPad[64] = {0x80};
  pl_sha256_update(ctx, kPad, pos < 56 ? 56 - pos : 120 - pos);
  pl_sha256_update(ctx, tail, 8);
  if (out == nullptr) return;
  for (int i = 0; i < 8; ++i) pl_hash::store_be32(out + 4 * i, ctx->state[i]);
}

namespace {

void sha256_fields(pl_sha256_ctx* c, pl_hash::state_field (&f)[4]) {
  f[0] = {&c->count, 8, 1};
  f[1] = {c->state, 4, 8};
  f[2] = {&c->fill, 4, 1};
  f[3] = {c->block, 1, 64};
}

}  // namespace

int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* text, size_t size) {
  pl_hash::state_field f[4];
  sha256_fields(const_cast<pl_sha256_ctx*>(ctx), f);
  return pl_hash::state_text_write(f, 4, text, size);
}

int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text) {
  pl_sha256_ctx tmp = *ctx;
  pl_hash::state_field f[4];
  sha256_fields(&tmp, f);
  if (pl_hash::state_text_read(text, f, 4) != 0) return -1;
  // Bytes are hashed whole, so the bit count is a multiple of 8 and the fill is its byte count
  // within the current block.
  if (tmp.fill >= 64 || (tmp.count & 7) != 0 || tmp.fill != ((tmp.count >> 3) & 63)) return -1;
  *ctx = tmp;
  return 0;
}

void pl_sha256_sum(const void* data, size_t len, uint8_t* out) {
  pl_sha256_ctx ctx;
  pl_sha256_init(&ctx);
  pl_sha256_update(&ctx, data, len);
  pl_sha256_final(&ctx, out);
}
