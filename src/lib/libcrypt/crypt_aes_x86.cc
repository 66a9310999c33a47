// The AES-NI block step (x86-64): the key schedules from the processor's S-box, and XTS with
// eight blocks in flight, so that the rounds of independent blocks overlap in the pipeline. Only
// these functions are built for AES-NI; they run only where aes_impl_usable says so.
#include "libcrypt/internal/crypt_aes.h"

#if defined(__x86_64__)

// GCC 12's 512-bit intrinsics build their "undefined" operands from themselves, which its
// uninitialised-value warnings report inside the compiler's own header once inlined here.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include <cstring>

#include "libpal/env/pl_wipe.h"

#define QV_AESNI __attribute__((target("aes,sse4.1")))
#define QV_VAES __attribute__((target("aes,sse4.1,vaes,avx512f")))

namespace {

QV_AESNI uint32_t subword_aesni(uint32_t w) {
  // With the word in all four columns ShiftRows changes nothing, so the last round against a zero
  // key is SubWord.
  const __m128i s = _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(w)), _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// The tweak times the primitive element, on four 32-bit lanes: each lane shifts left by one, the
// bit leaving lane i enters lane i + 1, and the bit leaving the top lane folds back as 0x87.
QV_AESNI inline __m128i mul_alpha(__m128i t) {
  const __m128i carry = _mm_shuffle_epi32(_mm_srai_epi32(t, 31), 0x93);
  return _mm_xor_si128(_mm_slli_epi32(t, 1), _mm_and_si128(carry, _mm_set_epi32(1, 1, 1, 0x87)));
}

template <bool Decrypt, int N>
QV_AESNI inline void run(const __m128i* k, __m128i* t, const uint8_t* in, uint8_t* out) {
  __m128i tw[N];
  __m128i b[N];
  for (int j = 0; j < N; ++j) {
    tw[j] = *t;
    *t = mul_alpha(*t);
    b[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + j),
                         _mm_xor_si128(tw[j], k[0]));
  }
  for (int r = 1; r < 14; ++r) {
    for (int j = 0; j < N; ++j)
      b[j] = Decrypt ? _mm_aesdec_si128(b[j], k[r]) : _mm_aesenc_si128(b[j], k[r]);
  }
  for (int j = 0; j < N; ++j) {
    b[j] = Decrypt ? _mm_aesdeclast_si128(b[j], k[14]) : _mm_aesenclast_si128(b[j], k[14]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + j, _mm_xor_si128(b[j], tw[j]));
  }
}

template <bool Decrypt>
QV_AESNI void xts(const aes_key_sched* s, uint8_t t8[16], const uint8_t* in, uint8_t* out,
                  size_t n) {
  __m128i k[15];
  for (int r = 0; r < 15; ++r) k[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(s->rk) + r);
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t8));
  for (; n >= 8; n -= 8, in += 128, out += 128) run<Decrypt, 8>(k, &t, in, out);
  for (; n > 0; --n, in += 16, out += 16) run<Decrypt, 1>(k, &t, in, out);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t8), t);
  for (__m128i& x : k) x = _mm_setzero_si128();
}

// Four tweaks (one per 128-bit lane) times x^4: each lane shifts left by four bits; the top four
// bits of its low half enter its high half, and those of its high half fold back into the low
// half as their carry-less product with 0x87 (bits 0, 1, 2 and 7).
QV_VAES inline __m512i mul_alpha4(__m512i t) {
  const __m512i top = _mm512_srli_epi64(t, 60);
  const __m512i swapped = _mm512_shuffle_epi32(top, _MM_PERM_BADC);  // the lane's other half
  const __m512i fold = _mm512_xor_si512(
      _mm512_xor_si512(swapped, _mm512_slli_epi64(swapped, 1)),
      _mm512_xor_si512(_mm512_slli_epi64(swapped, 2), _mm512_slli_epi64(swapped, 7)));
  const __m512i add = _mm512_mask_blend_epi64(0x55, swapped, fold);  // low halves take the fold
  return _mm512_xor_si512(_mm512_slli_epi64(t, 4), add);
}

// One whole unit (32 blocks) from the tweak of its block 0: eight registers of four blocks.
template <bool Decrypt>
QV_VAES void unit512(const __m512i* k, uint8_t t8[16], const uint8_t* in, uint8_t* out) {
  alignas(64) uint8_t first[64];
  memcpy(first, t8, 16);
  for (int i = 1; i < 4; ++i) {
    memcpy(first + 16 * i, first + 16 * (i - 1), 16);
    xts_mul_alpha(first + 16 * i);
  }
  __m512i tw[8];
  __m512i b[8];
  tw[0] = _mm512_load_si512(first);
  for (int j = 1; j < 8; ++j) tw[j] = mul_alpha4(tw[j - 1]);
  for (int j = 0; j < 8; ++j)
    b[j] = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * j), _mm512_xor_si512(tw[j], k[0]));
  for (int r = 1; r < 14; ++r) {
    for (int j = 0; j < 8; ++j)
      b[j] = Decrypt ? _mm512_aesdec_epi128(b[j], k[r]) : _mm512_aesenc_epi128(b[j], k[r]);
  }
  for (int j = 0; j < 8; ++j) {
    b[j] = Decrypt ? _mm512_aesdeclast_epi128(b[j], k[14]) : _mm512_aesenclast_epi128(b[j], k[14]);
    _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(b[j], tw[j]));
  }
  // The next block's tweak: lane 0 of the last register times x^4.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t8), _mm512_castsi512_si128(mul_alpha4(tw[7])));
  pl_wipe(first, sizeof first);
}

template <bool Decrypt>
QV_VAES void xts512(const aes_key_sched* s, uint8_t t8[16], const uint8_t* in, uint8_t* out) {
  __m512i k[15];
  for (int r = 0; r < 15; ++r)
    k[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(s->rk) + r));
  unit512<Decrypt>(k, t8, in, out);
  for (__m512i& x : k) x = _mm512_setzero_si512();
}

// Four tweaks times x^k, k given per 64-bit half (0 to 4): as mul_alpha4 with variable shifts
// (a right shift by 64 gives 0, so k = 0 leaves the lane as it is).
QV_VAES inline __m512i mul_xk(__m512i t, __m512i k) {
  const __m512i top = _mm512_srlv_epi64(t, _mm512_sub_epi64(_mm512_set1_epi64(64), k));
  const __m512i swapped = _mm512_shuffle_epi32(top, _MM_PERM_BADC);
  const __m512i fold = _mm512_xor_si512(
      _mm512_xor_si512(swapped, _mm512_slli_epi64(swapped, 1)),
      _mm512_xor_si512(_mm512_slli_epi64(swapped, 2), _mm512_slli_epi64(swapped, 7)));
  const __m512i add = _mm512_mask_blend_epi64(0x55, swapped, fold);
  return _mm512_xor_si512(_mm512_sllv_epi64(t, k), add);
}

// Whole units, four tweaks at a time: the tweak blocks of four units are encrypted in one
// register, then each unit's 32 blocks run as eight registers of four.
template <bool Decrypt>
QV_VAES void units512(const aes_key_sched* ds, const aes_key_sched* ts, const uint8_t* in,
                      uint8_t* out, uint64_t unit, size_t n) {
  __m512i kd[15];
  __m512i kt[15];
  for (int r = 0; r < 15; ++r) {
    kd[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(ds->rk) + r));
    kt[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(ts->rk) + r));
  }
  const __m512i lane_shift = _mm512_set_epi64(3, 3, 2, 2, 1, 1, 0, 0);
  while (n > 0) {
    const size_t g = n < 4 ? n : 4;
    const auto u = static_cast<long long>(unit);
    __m512i tt = _mm512_xor_si512(_mm512_set_epi64(0, u + 3, 0, u + 2, 0, u + 1, 0, u), kt[0]);
    for (int r = 1; r < 14; ++r) tt = _mm512_aesenc_epi128(tt, kt[r]);
    tt = _mm512_aesenclast_epi128(tt, kt[14]);
    for (size_t i = 0; i < g; ++i, in += 512, out += 512) {
      const auto l = static_cast<long long>(2 * i);
      const __m512i pick = _mm512_set_epi64(l + 1, l, l + 1, l, l + 1, l, l + 1, l);
      __m512i tw[8];
      __m512i b[8];
      tw[0] = mul_xk(_mm512_permutexvar_epi64(pick, tt), lane_shift);
      for (int j = 1; j < 8; ++j) tw[j] = mul_alpha4(tw[j - 1]);
      for (int j = 0; j < 8; ++j)
        b[j] = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * j), _mm512_xor_si512(tw[j], kd[0]));
      for (int r = 1; r < 14; ++r) {
        for (int j = 0; j < 8; ++j)
          b[j] = Decrypt ? _mm512_aesdec_epi128(b[j], kd[r]) : _mm512_aesenc_epi128(b[j], kd[r]);
      }
      for (int j = 0; j < 8; ++j) {
        b[j] = Decrypt ? _mm512_aesdeclast_epi128(b[j], kd[14])
                       : _mm512_aesenclast_epi128(b[j], kd[14]);
        _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(b[j], tw[j]));
      }
    }
    unit += g;
    n -= g;
  }
  for (int r = 0; r < 15; ++r) kd[r] = kt[r] = _mm512_setzero_si512();
}

}  // namespace

size_t aes_xts_units_vaes(const aes_key_block* data_keys, const aes_key_block* tweak_keys,
                          const uint8_t* in, uint8_t* out, uint64_t first_unit, size_t n,
                          bool decrypt) {
  if (decrypt)
    units512<true>(&data_keys->dec, &tweak_keys->enc, in, out, first_unit, n);
  else
    units512<false>(&data_keys->enc, &tweak_keys->enc, in, out, first_unit, n);
  return n;
}

void aes_xts_blocks_vaes(const aes_key_block* kb, uint8_t t[16], const uint8_t* in, uint8_t* out,
                         size_t n, bool decrypt) {
  if (n != 32) {
    aes_xts_blocks_aesni(kb, t, in, out, n, decrypt);
    return;
  }
  if (decrypt)
    xts512<true>(&kb->dec, t, in, out);
  else
    xts512<false>(&kb->enc, t, in, out);
}

QV_AESNI void aes_setkey_aesni(aes_key_block* kb, const uint8_t key[32]) {
  aes256_expand(key, kb->enc.rk, subword_aesni);
  // Equivalent inverse cipher: the round keys in reverse order, the inner ones through
  // InvMixColumns.
  auto* e = reinterpret_cast<const __m128i*>(kb->enc.rk);
  auto* d = reinterpret_cast<__m128i*>(kb->dec.rk);
  _mm_store_si128(d, _mm_load_si128(e + 14));
  for (int r = 1; r < 14; ++r) _mm_store_si128(d + r, _mm_aesimc_si128(_mm_load_si128(e + 14 - r)));
  _mm_store_si128(d + 14, _mm_load_si128(e));
}

QV_AESNI void aes_encrypt_block_aesni(const aes_key_block* kb, const uint8_t in[16],
                                      uint8_t out[16]) {
  auto* k = reinterpret_cast<const __m128i*>(kb->enc.rk);
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k[0]);
  for (int r = 1; r < 14; ++r) b = _mm_aesenc_si128(b, k[r]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenclast_si128(b, k[14]));
}

void aes_xts_blocks_aesni(const aes_key_block* kb, uint8_t t[16], const uint8_t* in, uint8_t* out,
                          size_t n, bool decrypt) {
  if (decrypt)
    xts<true>(&kb->dec, t, in, out, n);
  else
    xts<false>(&kb->enc, t, in, out, n);
}

#else  // not x86-64: never chosen

void aes_setkey_aesni(aes_key_block*, const uint8_t*) {}
void aes_encrypt_block_aesni(const aes_key_block*, const uint8_t*, uint8_t*) {}
void aes_xts_blocks_aesni(const aes_key_block*, uint8_t*, const uint8_t*, uint8_t*, size_t,
                          bool) {}
void aes_xts_blocks_vaes(const aes_key_block*, uint8_t*, const uint8_t*, uint8_t*, size_t, bool) {}
size_t aes_xts_units_vaes(const aes_key_block*, const aes_key_block*, const uint8_t*, uint8_t*,
                          uint64_t, size_t, bool) {
  return 0;
}

#endif
