// MurmurHash3 and SipHash-2-4 against their reference vectors.
#include <gtest/gtest.h>

#include <vector>

#include "libpal/hash/internal/bytes.h"
#include "libpal/hash/internal/murmur3_x86.h"
#include "libpal/hash/murmur3.h"
#include "libpal/hash/siphash.h"

namespace {

// The reference suite's verification value: the hashes of the keys {}, {0}, {0,1}, ... under
// seeds 256 - length, hashed again with seed 0.
TEST(Murmur3, ReferenceVerificationValue) {
  uint8_t key[256];
  std::vector<uint8_t> hashes(16 * 256);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<uint8_t>(i);
    uint32_t h[4];
    pl_hash::murmur3_x86_128(key, i, 256 - i, h);
    for (int k = 0; k < 4; ++k) pl_store_le32(&hashes[16 * i + 4 * k], h[k]);
  }
  uint32_t fin[4];
  pl_hash::murmur3_x86_128(hashes.data(), hashes.size(), 0, fin);
  EXPECT_EQ(fin[0], 0xB3ECE62Au);
}

TEST(Murmur3, SixtyFourBitFormIsLowTwoLanes) {
  const char text[] = "The quick brown fox jumps over the lazy dog";
  uint32_t h[4];
  pl_hash::murmur3_x86_128(text, sizeof text - 1, 0, h);
  EXPECT_EQ(hash_murmur3_128(text, sizeof text - 1), (uint64_t{h[1]} << 32) | h[0]);
  EXPECT_EQ(hash_murmur3_128(nullptr, 5), hash_murmur3_128("", 0));
}

TEST(SipHash, ReferenceVectors) {
  // Key 00..0f (the built-in key); messages 00..(n-1).
  uint8_t msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hash_siphash24(msg, 0), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(hash_siphash24(msg, 15), 0xa129ca6149be45e5ull);
}

}  // namespace
