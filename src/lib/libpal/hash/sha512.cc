// SHA-512 (FIPS 180-4) and its saved-state text. The portable block function keeps a 16-word
// circular message schedule and names the working variables by round position, fully unrolled,
// so the compiler keeps everything in registers. On x86-64 a form chosen once at run time does
// better where the processor allows: with AVX2 and BMI2 the message schedule runs two words at a
// time in vector registers, interleaved with the scalar rounds (it is computed sixteen rounds
// ahead, so the two streams overlap instead of competing for the integer units), and the
// rotations are single non-destructive instructions; with BMI2 alone only the rotations change.
#include "libpal/hash/sha512.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/md_stream.h"
#include "libpal/hash/internal/sha512_block.h"

using pl_hash::rotr64;

namespace {

constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

#define S512_S0(x) (rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39))
#define S512_S1(x) (rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41))
#define S512_G0(x) (rotr64(x, 1) ^ rotr64(x, 8) ^ ((x) >> 7))
#define S512_G1(x) (rotr64(x, 19) ^ rotr64(x, 61) ^ ((x) >> 6))

// The majority function reuses the previous round's a ^ b, which is this round's b ^ c.
#define S512_ROUND(a, b, c, d, e, f, g, h, i, wi) \
  S512_ROUND_KW(a, b, c, d, e, f, g, h, kK[i] + (wi))

#define S512_ROUND_KW(a, b, c, d, e, f, g, h, kw)              \
  do {                                                         \
    uint64_t t1 = h + S512_S1(e) + (g ^ (e & (f ^ g))) + (kw); \
    uint64_t ab = a ^ b;                                       \
    uint64_t t2 = S512_S0(a) + (b ^ (ab & bc));                \
    bc = ab;                                                   \
    d += t1;                                                   \
    h = t1 + t2;                                               \
  } while (0)

#define S512_W(j) \
  (w[(j)&15] += S512_G1(w[((j) + 14) & 15]) + w[((j) + 9) & 15] + S512_G0(w[((j) + 1) & 15]))

__attribute__((always_inline)) inline void sha512_body(uint64_t st[8], const uint8_t* p,
                                                       size_t nblocks) {
  for (; nblocks > 0; --nblocks, p += 128) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = pl_load_be64(p + 8 * i);
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    uint64_t bc = b ^ c;
#pragma GCC unroll 2
    for (int i = 0; i < 16; i += 8) {
      S512_ROUND(a, b, c, d, e, f, g, h, i + 0, w[i + 0]);
      S512_ROUND(h, a, b, c, d, e, f, g, i + 1, w[i + 1]);
      S512_ROUND(g, h, a, b, c, d, e, f, i + 2, w[i + 2]);
      S512_ROUND(f, g, h, a, b, c, d, e, i + 3, w[i + 3]);
      S512_ROUND(e, f, g, h, a, b, c, d, i + 4, w[i + 4]);
      S512_ROUND(d, e, f, g, h, a, b, c, i + 5, w[i + 5]);
      S512_ROUND(c, d, e, f, g, h, a, b, i + 6, w[i + 6]);
      S512_ROUND(b, c, d, e, f, g, h, a, i + 7, w[i + 7]);
    }
#pragma GCC unroll 8
    for (int i = 16; i < 80; i += 8) {
      S512_ROUND(a, b, c, d, e, f, g, h, i + 0, S512_W(i + 0));
      S512_ROUND(h, a, b, c, d, e, f, g, i + 1, S512_W(i + 1));
      S512_ROUND(g, h, a, b, c, d, e, f, i + 2, S512_W(i + 2));
      S512_ROUND(f, g, h, a, b, c, d, e, i + 3, S512_W(i + 3));
      S512_ROUND(e, f, g, h, a, b, c, d, i + 4, S512_W(i + 4));
      S512_ROUND(d, e, f, g, h, a, b, c, i + 5, S512_W(i + 5));
      S512_ROUND(c, d, e, f, g, h, a, b, i + 6, S512_W(i + 6));
      S512_ROUND(b, c, d, e, f, g, h, a, i + 7, S512_W(i + 7));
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

}  // namespace

namespace pl_hash {

#if defined(__x86_64__)

#define S512_VTARGET __attribute__((target("avx2,bmi2")))

namespace {

S512_VTARGET inline __m128i ror64x2(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

}  // namespace

// Message words 2q and 2q + 1 from the window x (pairs of words, x[q & 7] holding words
// 2q - 16 and 2q - 15); stores them plus their round constants into wk.
#define S512_VPAIR(q)                                                                              \
  do {                                                                                             \
    const __m128i w16 = x[(q)&7];                                                                  \
    const __m128i w15 = _mm_alignr_epi8(x[((q) + 1) & 7], x[(q)&7], 8);                            \
    const __m128i w7 = _mm_alignr_epi8(x[((q) + 5) & 7], x[((q) + 4) & 7], 8);                     \
    const __m128i w2 = x[((q) + 7) & 7];                                                           \
    const __m128i s0 =                                                                             \
        _mm_xor_si128(_mm_xor_si128(ror64x2(w15, 1), ror64x2(w15, 8)), _mm_srli_epi64(w15, 7));    \
    const __m128i s1 =                                                                             \
        _mm_xor_si128(_mm_xor_si128(ror64x2(w2, 19), ror64x2(w2, 61)), _mm_srli_epi64(w2, 6));     \
    x[(q)&7] = _mm_add_epi64(_mm_add_epi64(w16, s0), _mm_add_epi64(w7, s1));                       \
    _mm_store_si128(                                                                               \
        reinterpret_cast<__m128i*>(wk + 2 * (q)),                                                  \
        _mm_add_epi64(x[(q)&7], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 2 * (q))))); \
  } while (0)

S512_VTARGET void sha512_blocks_avx2(uint64_t st[8], const uint8_t* p, size_t nblocks) {
  const __m128i bswap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  alignas(16) uint64_t wk[80];
  for (; nblocks > 0; --nblocks, p += 128) {
    __m128i x[8];
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      x[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)), bswap);
      _mm_store_si128(
          reinterpret_cast<__m128i*>(wk + 2 * k),
          _mm_add_epi64(x[k], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 2 * k))));
    }
    uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    uint64_t bc = b ^ c;
#pragma GCC unroll 10
    for (int i = 0; i < 80; i += 8) {
      S512_ROUND_KW(a, b, c, d, e, f, g, h, wk[i + 0]);
      S512_ROUND_KW(h, a, b, c, d, e, f, g, wk[i + 1]);
      if (i < 64) S512_VPAIR(i / 2 + 8);
      S512_ROUND_KW(g, h, a, b, c, d, e, f, wk[i + 2]);
      S512_ROUND_KW(f, g, h, a, b, c, d, e, wk[i + 3]);
      if (i < 64) S512_VPAIR(i / 2 + 9);
      S512_ROUND_KW(e, f, g, h, a, b, c, d, wk[i + 4]);
      S512_ROUND_KW(d, e, f, g, h, a, b, c, wk[i + 5]);
      if (i < 64) S512_VPAIR(i / 2 + 10);
      S512_ROUND_KW(c, d, e, f, g, h, a, b, wk[i + 6]);
      S512_ROUND_KW(b, c, d, e, f, g, h, a, wk[i + 7]);
      if (i < 64) S512_VPAIR(i / 2 + 11);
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

#endif

void sha512_blocks_portable(uint64_t st[8], const uint8_t* p, size_t nblocks) {
  sha512_body(st, p, nblocks);
}

#if defined(__x86_64__)
// The same code where the processor has the BMI2 rotations: one non-destructive instruction per
// rotation shortens every round noticeably.
__attribute__((target("bmi2"))) void sha512_blocks_bmi2(uint64_t st[8], const uint8_t* p,
                                                        size_t nblocks) {
  sha512_body(st, p, nblocks);
}
#endif

namespace {

using blocks_fn = void (*)(uint64_t st[8], const uint8_t* p, size_t nblocks);

blocks_fn choose_blocks() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return sha512_blocks_avx2;
  if (__builtin_cpu_supports("bmi2")) return sha512_blocks_bmi2;
#endif
  return sha512_blocks_portable;
}

}  // namespace

void sha512_blocks(uint64_t st[8], const uint8_t* p, size_t nblocks) {
  static const blocks_fn fn = choose_blocks();
  fn(st, p, nblocks);
}

#undef S512_S0
#undef S512_S1
#undef S512_G0
#undef S512_G1
#undef S512_ROUND
#undef S512_W
#undef S512_ROUND_KW
#if defined(__x86_64__)
#undef S512_VPAIR
#undef S512_VTARGET
#endif

}  // namespace pl_hash

void pl_sha512_init(pl_sha512_ctx* ctx) {
  static constexpr uint64_t kInit[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                        0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                        0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
  if (ctx == nullptr) return;
  std::memset(ctx->block, 0, sizeof ctx->block);
  ctx->count_lo = 0;
  ctx->count_hi = 0;
  std::memcpy(ctx->state, kInit, sizeof kInit);
}

void pl_sha512_update(pl_sha512_ctx* ctx, const void* data, size_t len) {
  if (len == 0) return;
  const size_t pos = (ctx->count_lo >> 3) & 127;
  // The bit count is 128 bits wide: carry into the high word, which also takes the top bits of
  // len * 8.
  const uint64_t add = static_cast<uint64_t>(len) << 3;
  ctx->count_lo += add;
  if (ctx->count_lo < add) ++ctx->count_hi;
  ctx->count_hi += static_cast<uint64_t>(len) >> 61;
  (void)pl_hash::md_absorb<128, pl_hash::sha512_blocks>(ctx->state, ctx->block, pos,
                                                        static_cast<const uint8_t*>(data), len);
}

void pl_sha512_final(pl_sha512_ctx* ctx, uint8_t* out) {
  if (out == nullptr) return;
  uint8_t tail[16];
  pl_store_be64(tail, ctx->count_hi);
  pl_store_be64(tail + 8, ctx->count_lo);
  pl_hash::md_pad<128>(ctx, pl_sha512_update, (ctx->count_lo >> 3) & 127, tail, 16);
  pl_hash::md_store_words<true>(out, ctx->state, 8);
}

namespace {

void sha512_fields(pl_sha512_ctx* c, pl_hash::state_field (&f)[4]) {
  f[0] = {c->state, 8, 8};
  f[1] = {&c->count_lo, 8, 1};
  f[2] = {&c->count_hi, 8, 1};
  f[3] = {c->block, 1, 128};
}

}  // namespace

int pl_sha512_get_ctx(const pl_sha512_ctx* ctx, char* text, size_t size) {
  return pl_hash::md_get_ctx(ctx, sha512_fields, text, size);
}

int pl_sha512_set_ctx(pl_sha512_ctx* ctx, const char* text) {
  return pl_hash::md_set_ctx(ctx, sha512_fields, text);
}

void pl_sha512_sum(const void* data, size_t len, uint8_t* out) {
  pl_hash::md_sum(pl_sha512_init, pl_sha512_update, pl_sha512_final, data, len, out);
}
