// MurmurHash2, 32-bit, reading 4-byte words as little-endian on every byte order.
#include "libpal/hash/murmur2.h"

#include "libpal/basic/pl_endian.h"

namespace {

constexpr uint32_t kSeed = 0xbadcafe;
constexpr uint32_t kM = 0x5bd1e995;
constexpr int kR = 24;

}  // namespace

uint32_t hash_murmur2(const void* data, size_t len) {
  if (data == nullptr || len == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t h = kSeed ^ static_cast<uint32_t>(len);
  while (len >= 4) {
    uint32_t k = pl_load_le32(p);
    k *= kM;
    k ^= k >> kR;
    k *= kM;
    h *= kM;
    h ^= k;
    p += 4;
    len -= 4;
  }
  switch (len) {
    case 3:
      h ^= uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= uint32_t{p[0]};
      h *= kM;
  }
  h ^= h >> 13;
  h *= kM;
  h ^= h >> 15;
  return h;
}
