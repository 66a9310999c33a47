// MurmurHash3, x86 128-bit form: four 32-bit lanes over 16-byte blocks of little-endian words,
// a tail of up to 15 bytes, and the final avalanche of each lane.
#include "libpal/hash/murmur3.h"

#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/murmur3_x86.h"

using pl_hash::rotl32;

namespace {

inline uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

namespace pl_hash {

void murmur3_x86_128(const void* data, size_t len, uint32_t seed, uint32_t out[4]) {
  const auto* p = static_cast<const uint8_t*>(data);
  const size_t nblocks = len / 16;
  uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;
  constexpr uint32_t c1 = 0x239b961b, c2 = 0xab0e9789, c3 = 0x38b34ae5, c4 = 0xa1e38b93;

  for (size_t i = 0; i < nblocks; ++i, p += 16) {
    uint32_t k1 = pl_load_le32(p), k2 = pl_load_le32(p + 4), k3 = pl_load_le32(p + 8),
             k4 = pl_load_le32(p + 12);
    k1 *= c1;
    k1 = rotl32(k1, 15);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl32(h1, 19);
    h1 += h2;
    h1 = h1 * 5 + 0x561ccd1b;
    k2 *= c2;
    k2 = rotl32(k2, 16);
    k2 *= c3;
    h2 ^= k2;
    h2 = rotl32(h2, 17);
    h2 += h3;
    h2 = h2 * 5 + 0x0bcaa747;
    k3 *= c3;
    k3 = rotl32(k3, 17);
    k3 *= c4;
    h3 ^= k3;
    h3 = rotl32(h3, 15);
    h3 += h4;
    h3 = h3 * 5 + 0x96cd1c35;
    k4 *= c4;
    k4 = rotl32(k4, 18);
    k4 *= c1;
    h4 ^= k4;
    h4 = rotl32(h4, 13);
    h4 += h1;
    h4 = h4 * 5 + 0x32ac3b17;
  }

  uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  switch (len & 15) {
    case 15:
      k4 ^= static_cast<uint32_t>(p[14]) << 16;
      [[fallthrough]];
    case 14:
      k4 ^= static_cast<uint32_t>(p[13]) << 8;
      [[fallthrough]];
    case 13:
      k4 ^= static_cast<uint32_t>(p[12]);
      k4 *= c4;
      k4 = rotl32(k4, 18);
      k4 *= c1;
      h4 ^= k4;
      [[fallthrough]];
    case 12:
      k3 ^= static_cast<uint32_t>(p[11]) << 24;
      [[fallthrough]];
    case 11:
      k3 ^= static_cast<uint32_t>(p[10]) << 16;
      [[fallthrough]];
    case 10:
      k3 ^= static_cast<uint32_t>(p[9]) << 8;
      [[fallthrough]];
    case 9:
      k3 ^= static_cast<uint32_t>(p[8]);
      k3 *= c3;
      k3 = rotl32(k3, 17);
      k3 *= c4;
      h3 ^= k3;
      [[fallthrough]];
    case 8:
      k2 ^= static_cast<uint32_t>(p[7]) << 24;
      [[fallthrough]];
    case 7:
      k2 ^= static_cast<uint32_t>(p[6]) << 16;
      [[fallthrough]];
    case 6:
      k2 ^= static_cast<uint32_t>(p[5]) << 8;
      [[fallthrough]];
    case 5:
      k2 ^= static_cast<uint32_t>(p[4]);
      k2 *= c2;
      k2 = rotl32(k2, 16);
      k2 *= c3;
      h2 ^= k2;
      [[fallthrough]];
    case 4:
      k1 ^= static_cast<uint32_t>(p[3]) << 24;
      [[fallthrough]];
    case 3:
      k1 ^= static_cast<uint32_t>(p[2]) << 16;
      [[fallthrough]];
    case 2:
      k1 ^= static_cast<uint32_t>(p[1]) << 8;
      [[fallthrough]];
    case 1:
      k1 ^= static_cast<uint32_t>(p[0]);
      k1 *= c1;
      k1 = rotl32(k1, 15);
      k1 *= c2;
      h1 ^= k1;
      break;
    default:
      break;
  }

  const auto n = static_cast<uint32_t>(len);
  h1 ^= n;
  h2 ^= n;
  h3 ^= n;
  h4 ^= n;
  h1 += h2;
  h1 += h3;
  h1 += h4;
  h2 += h1;
  h3 += h1;
  h4 += h1;
  h1 = fmix32(h1);
  h2 = fmix32(h2);
  h3 = fmix32(h3);
  h4 = fmix32(h4);
  h1 += h2;
  h1 += h3;
  h1 += h4;
  h2 += h1;
  h3 += h1;
  h4 += h1;
  out[0] = h1;
  out[1] = h2;
  out[2] = h3;
  out[3] = h4;
}

}  // namespace pl_hash

uint64_t hash_murmur3_128(const void* data, size_t len) {
  static const uint8_t kEmpty = 0;
  uint32_t h[4];
  pl_hash::murmur3_x86_128(data != nullptr ? data : &kEmpty, data != nullptr ? len : 0, 0, h);
  return (static_cast<uint64_t>(h[1]) << 32) | h[0];
}
