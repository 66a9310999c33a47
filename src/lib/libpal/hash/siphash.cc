// SipHash-2-4: two compression rounds per 8-byte little-endian word, four finalisation rounds,
// under a fixed key.
#include "libpal/hash/siphash.h"

#include "libpal/hash/internal/bytes.h"

using pl_hash::rotl64;

namespace {

// The fixed key: bytes 00 01 02 ... 0f read as two little-endian words.
constexpr uint64_t kKey0 = 0x0706050403020100ull;
constexpr uint64_t kKey1 = 0x0f0e0d0c0b0a0908ull;

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl64(v1, 13);
  v1 ^= v0;
  v0 = rotl64(v0, 32);
  v2 += v3;
  v3 = rotl64(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl64(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl64(v1, 17);
  v1 ^= v2;
  v2 = rotl64(v2, 32);
}

}  // namespace

uint64_t hash_siphash24(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (p == nullptr) len = 0;
  uint64_t v0 = 0x736f6d6570736575ull ^ kKey0;
  uint64_t v1 = 0x646f72616e646f6dull ^ kKey1;
  uint64_t v2 = 0x6c7967656e657261ull ^ kKey0;
  uint64_t v3 = 0x7465646279746573ull ^ kKey1;
  const size_t words = len / 8;
  for (size_t i = 0; i < words; ++i, p += 8) {
    uint64_t m = pl_load_le64(p);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t b = static_cast<uint64_t>(len) << 56;
  for (size_t i = 0; i < (len & 7); ++i) b |= static_cast<uint64_t>(p[i]) << (8 * i);
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}
