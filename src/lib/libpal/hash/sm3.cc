// SM3 (GB/T 32905) and its saved-state text. The context counts bytes; the final padding turns
// the count into the 64-bit big-endian bit length. The block function names the working
// variables by round position (no moves between rounds) and uses pre-rotated round constants.
#include "libpal/hash/sm3.h"

#include <array>
#include <cstring>

#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/md_stream.h"

using pl_hash::rotl32;

namespace {

constexpr std::array<uint32_t, 64> make_sm3_k() {
  std::array<uint32_t, 64> k{};
  for (int j = 0; j < 64; ++j) k[j] = rotl32(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
  return k;
}

constexpr auto kK = make_sm3_k();

inline uint32_t p0(uint32_t x) {
  return x ^ rotl32(x, 9) ^ rotl32(x, 17);
}
inline uint32_t p1(uint32_t x) {
  return x ^ rotl32(x, 15) ^ rotl32(x, 23);
}

#define SM3_FF0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF1(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG0(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))

// One round j on the working variables as named for its position. The message word j + 4 is
// expanded into the 16-word window just before it is first needed.
#define SM3_ROUND(FF, GG, A, B, C, D, E, F, G, H, j)                                   \
  do {                                                                                 \
    if ((j) >= 12 && (j) < 64) {                                                       \
      w[((j) + 4) & 15] =                                                              \
          p1(w[((j) + 4) & 15] ^ w[((j) + 11) & 15] ^ rotl32(w[((j) + 1) & 15], 15)) ^ \
          rotl32(w[((j) + 7) & 15], 7) ^ w[((j) + 14) & 15];                           \
    }                                                                                  \
    const uint32_t a12 = rotl32(A, 12);                                                \
    const uint32_t ss1 = rotl32(a12 + E + kK[j], 7);                                   \
    const uint32_t ss2 = ss1 ^ a12;                                                    \
    const uint32_t tt1 = FF(A, B, C) + D + ss2 + (w[(j)&15] ^ w[((j) + 4) & 15]);      \
    const uint32_t tt2 = GG(E, F, G) + H + ss1 + w[(j)&15];                            \
    B = rotl32(B, 9);                                                                  \
    D = tt1;                                                                           \
    F = rotl32(F, 19);                                                                 \
    H = p0(tt2);                                                                       \
  } while (0)

#define SM3_ROUND4(FF, GG, j)                         \
  SM3_ROUND(FF, GG, a, b, c, d, e, f, g, h, (j) + 0); \
  SM3_ROUND(FF, GG, d, a, b, c, h, e, f, g, (j) + 1); \
  SM3_ROUND(FF, GG, c, d, a, b, g, h, e, f, (j) + 2); \
  SM3_ROUND(FF, GG, b, c, d, a, f, g, h, e, (j) + 3)

// Fully unrolled, so every window index and round constant is fixed at compile time and the
// window stays in registers and fixed stack slots.
void sm3_blocks(uint32_t st[8], const uint8_t* p, size_t nblocks) {
  for (; nblocks > 0; --nblocks, p += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = pl_load_be32(p + 4 * i);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
#pragma GCC unroll 4
    for (int j = 0; j < 16; j += 4) {
      SM3_ROUND4(SM3_FF0, SM3_GG0, j);
    }
#pragma GCC unroll 12
    for (int j = 16; j < 64; j += 4) {
      SM3_ROUND4(SM3_FF1, SM3_GG1, j);
    }
    st[0] ^= a;
    st[1] ^= b;
    st[2] ^= c;
    st[3] ^= d;
    st[4] ^= e;
    st[5] ^= f;
    st[6] ^= g;
    st[7] ^= h;
  }
}

#undef SM3_FF0
#undef SM3_FF1
#undef SM3_GG0
#undef SM3_GG1
#undef SM3_ROUND
#undef SM3_ROUND4

}  // namespace

void pl_sm3_init(pl_sm3_ctx* ctx) {
  static constexpr uint32_t kInit[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                        0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
  ctx->count_lo = 0;
  ctx->count_hi = 0;
  std::memcpy(ctx->state, kInit, sizeof kInit);
}

void pl_sm3_update(pl_sm3_ctx* ctx, const void* data, size_t len) {
  if (len == 0) return;
  const uint64_t bytes = pl_hash::count_get(ctx->count_lo, ctx->count_hi);
  pl_hash::count_set(&ctx->count_lo, &ctx->count_hi, bytes + len);
  (void)pl_hash::md_absorb<64, sm3_blocks>(ctx->state, ctx->block, bytes & 63,
                                           static_cast<const uint8_t*>(data), len);
}

void pl_sm3_final(pl_sm3_ctx* ctx, uint8_t* out) {
  const uint64_t bytes = pl_hash::count_get(ctx->count_lo, ctx->count_hi);
  uint8_t tail[8];
  pl_store_be64(tail, bytes << 3);
  pl_hash::md_pad<64>(ctx, pl_sm3_update, bytes & 63, tail, 8);
  pl_hash::md_store_words<true>(out, ctx->state, 8);
}

namespace {

void sm3_fields(pl_sm3_ctx* c, pl_hash::state_field (&f)[4]) {
  f[0] = {&c->count_lo, 4, 1};
  f[1] = {&c->count_hi, 4, 1};
  f[2] = {c->state, 4, 8};
  f[3] = {c->block, 1, 64};
}

}  // namespace

int pl_sm3_get_ctx(const pl_sm3_ctx* ctx, char* text, size_t size) {
  return pl_hash::md_get_ctx(ctx, sm3_fields, text, size);
}

int pl_sm3_set_ctx(pl_sm3_ctx* ctx, const char* text) {
  return pl_hash::md_set_ctx(ctx, sm3_fields, text);
}

void pl_sm3_sum(const void* data, size_t len, uint8_t* out) {
  pl_hash::md_sum(pl_sm3_init, pl_sm3_update, pl_sm3_final, data, len, out);
}
