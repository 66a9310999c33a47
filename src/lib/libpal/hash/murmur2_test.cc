#include "libpal/hash/murmur2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

TEST(HashMurmur2, KnownValuesWithTheFixedSeed) {
  struct Case {
    std::string in;
    uint32_t want;
  } cases[] = {
      {"a", 0x489c9307},
      {"ab", 0x2ea23509},
      {"abc", 0xada9691c},
      {"abcd", 0xc40eadaf},
      {"hello world", 0x6742d4b2},
      {"123456789", 0x8b6a4334},
      {"\xff\x80\x7f", 0x07f04961},  // tail bytes are unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hash_murmur2(c.in.data(), c.in.size()), c.want);
  }
}

TEST(HashMurmur2, NullOrEmptyIsZero) {
  EXPECT_EQ(hash_murmur2(nullptr, 10), 0u);
  EXPECT_EQ(hash_murmur2("abc", 0), 0u);
}

TEST(HashMurmur2, IndependentOfAlignment) {
  alignas(8) char buf[32];
  const char* text = "unaligned words!";
  uint32_t want = hash_murmur2(text, 16);
  for (int off = 1; off < 8; ++off) {
    std::memcpy(buf + off, text, 16);
    EXPECT_EQ(hash_murmur2(buf + off, 16), want) << off;
  }
}

}  // namespace
