// SHA-1 and SHA-256 block functions on the processor's SHA extensions (x86-64 only; elsewhere
// the portable code is the only form). The round structure follows the instruction set's own
// pairing: four SHA-1 rounds or two SHA-256 rounds per instruction, with the message schedule
// computed four words at a time alongside. Whether the processor has the extensions is asked
// once through CPUID.
#include <atomic>
#include <utility>

#include "libpal/hash/internal/sha_block.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace pl_hash {

#if defined(__x86_64__)

namespace {

bool detect_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

#define PL_SHA_TARGET __attribute__((target("sha,sse4.1")))
#define PL_SHA_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline

// One group of four SHA-1 rounds (G = 0..19) with its share of the message schedule.
template <int G>
PL_SHA_INLINE void sha1_group(__m128i& abcd, __m128i (&e)[2], __m128i (&w)[4]) {
  if constexpr (G == 0) {
    e[0] = _mm_add_epi32(e[0], w[0]);
    e[1] = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e[0], 0);
  } else {
    constexpr int cur = G & 1;
    e[cur] = _mm_sha1nexte_epu32(e[cur], w[G & 3]);
    e[cur ^ 1] = abcd;
    if constexpr (G >= 3 && G <= 18) w[(G + 1) & 3] = _mm_sha1msg2_epu32(w[(G + 1) & 3], w[G & 3]);
    abcd = _mm_sha1rnds4_epu32(abcd, e[cur], G / 5);
    if constexpr (G >= 1 && G <= 16) w[(G - 1) & 3] = _mm_sha1msg1_epu32(w[(G - 1) & 3], w[G & 3]);
    if constexpr (G >= 2 && G <= 17) w[(G - 2) & 3] = _mm_xor_si128(w[(G - 2) & 3], w[G & 3]);
  }
}

template <int... G>
PL_SHA_INLINE void sha1_rounds(__m128i& abcd, __m128i (&e)[2], __m128i (&w)[4],
                               std::integer_sequence<int, G...>) {
  (sha1_group<G>(abcd, e, w), ...);
}

// One group of four SHA-256 rounds (G = 0..15) with its share of the message schedule.
template <int G>
PL_SHA_INLINE void sha256_group(__m128i& s0, __m128i& s1, __m128i (&w)[4]) {
  __m128i msg =
      _mm_add_epi32(w[G & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * G)));
  s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
  if constexpr (G >= 3 && G <= 14) {
    __m128i t = _mm_alignr_epi8(w[G & 3], w[(G - 1) & 3], 4);
    w[(G + 1) & 3] = _mm_add_epi32(w[(G + 1) & 3], t);
    w[(G + 1) & 3] = _mm_sha256msg2_epu32(w[(G + 1) & 3], w[G & 3]);
  }
  msg = _mm_shuffle_epi32(msg, 0x0E);
  s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
  if constexpr (G >= 1 && G <= 12) w[(G - 1) & 3] = _mm_sha256msg1_epu32(w[(G - 1) & 3], w[G & 3]);
}

template <int... G>
PL_SHA_INLINE void sha256_rounds(__m128i& s0, __m128i& s1, __m128i (&w)[4],
                                 std::integer_sequence<int, G...>) {
  (sha256_group<G>(s0, s1, w), ...);
}

}  // namespace

bool sha_hw_available() {
  static const bool available = detect_sha();
  return available;
}

PL_SHA_TARGET void sha1_blocks_hw(uint32_t state[5], const uint8_t* p, size_t nblocks) {
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; nblocks > 0; --nblocks, p += 64) {
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
    __m128i e[2] = {e0, _mm_setzero_si128()};
    sha1_rounds(abcd, e, w, std::make_integer_sequence<int, 20>{});
    // After the last (odd) group e[0] holds the ABCD that entered it.
    e0 = _mm_sha1nexte_epu32(e[0], e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

PL_SHA_TARGET void sha256_blocks_hw(uint32_t state[8], const uint8_t* p, size_t nblocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i s1 =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);  // ABEF
  s1 = _mm_blend_epi16(s1, t, 0xF0);       // CDGH
  for (; nblocks > 0; --nblocks, p += 64) {
    const __m128i s0_save = s0, s1_save = s1;
    __m128i w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
    sha256_rounds(s0, s1, w, std::make_integer_sequence<int, 16>{});
    s0 = _mm_add_epi32(s0, s0_save);
    s1 = _mm_add_epi32(s1, s1_save);
  }
  t = _mm_shuffle_epi32(s0, 0x1B);    // FEBA
  s1 = _mm_shuffle_epi32(s1, 0xB1);   // DCHG
  s0 = _mm_blend_epi16(t, s1, 0xF0);  // DCBA
  s1 = _mm_alignr_epi8(s1, t, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

#else  // no SHA-extension form on this architecture

bool sha_hw_available() {
  return false;
}
void sha1_blocks_hw(uint32_t state[5], const uint8_t* p, size_t nblocks) {
  sha1_blocks_portable(state, p, nblocks);
}
void sha256_blocks_hw(uint32_t state[8], const uint8_t* p, size_t nblocks) {
  sha256_blocks_portable(state, p, nblocks);
}

#endif

void sha1_blocks(uint32_t state[5], const uint8_t* p, size_t nblocks) {
  if (sha_hw_available())
    sha1_blocks_hw(state, p, nblocks);
  else
    sha1_blocks_portable(state, p, nblocks);
}

void sha256_blocks(uint32_t state[8], const uint8_t* p, size_t nblocks) {
  if (sha_hw_available())
    sha256_blocks_hw(state, p, nblocks);
  else
    sha256_blocks_portable(state, p, nblocks);
}

}  // namespace pl_hash
