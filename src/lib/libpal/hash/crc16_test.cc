#include "libpal/hash/crc16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Oracle: the plain bitwise CRC-16 (polynomial 0x8005, MSB first, start 0, no final XOR).
uint16_t crc16_bitwise(const std::string& s) {
  unsigned v = 0;
  for (unsigned char b : s) {
    v ^= unsigned{b} << 8;
    for (int i = 0; i < 8; ++i) v = ((v & 0x8000) ? ((v << 1) ^ 0x8005) : (v << 1)) & 0xffff;
  }
  return static_cast<uint16_t>(v);
}

uint16_t swap16(uint16_t v) {
  return static_cast<uint16_t>((v << 8) | (v >> 8));
}

TEST(HashCrc16, CheckValueIsTheByteSwappedCrc) {
  const char* s = "123456789";
  EXPECT_EQ(hash_crc16(s, 9, 0), 0xE8FE);
  for (const std::string& t :
       {std::string("hello"), std::string("\x00\xff\x80", 3), std::string(1000, '\xa5')}) {
    SCOPED_TRACE(t.size());
    EXPECT_EQ(hash_crc16(t.data(), t.size(), 0), swap16(crc16_bitwise(t)));
  }
}

TEST(HashCrc16, ContinuesFromTheGivenValue) {
  const char* s = "123456789";
  for (size_t cut = 0; cut <= 9; ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(hash_crc16(s + cut, 9 - cut, hash_crc16(s, cut, 0)), 0xE8FE);
  }
}

TEST(HashCrc16, EmptyOrWrappingRangeReturnsStart) {
  EXPECT_EQ(hash_crc16("x", 0, 0x1234), 0x1234);
  // Neither range may be read: one wraps past the top of the address space, one ends at 0.
  EXPECT_EQ(hash_crc16(reinterpret_cast<const void*>(UINTPTR_MAX - 3), 10, 0x55aa), 0x55aa);
  EXPECT_EQ(hash_crc16(reinterpret_cast<const void*>(UINTPTR_MAX - 9), 10, 0x55aa), 0x55aa);
}

}  // namespace
