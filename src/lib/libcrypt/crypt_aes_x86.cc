// The AES-NI block step (x86-64): the key schedules from the processor's S-box, and XTS with
// eight blocks in flight, so that the rounds of independent blocks overlap in the pipeline. Only
// these functions are built for AES-NI; they run only where aes_impl_usable says so.
#include "libcrypt/internal/crypt_aes.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "libpal/env/pl_wipe.h"

#define QV_AESNI __attribute__((target("aes,sse4.1")))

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

}  // namespace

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

#endif
