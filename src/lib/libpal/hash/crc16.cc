// The byte-swapped 16-bit CRC (polynomial 0x8005) with its table built at compile time.
#include "libpal/hash/crc16.h"

#include <array>

namespace {

// The ordinary most-significant-bit-first CRC-16 table for polynomial 0x8005, each entry with
// its two bytes swapped, so that the register can be shifted right like a reflected CRC.
constexpr std::array<uint16_t, 256> make_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned v = i << 8;
    for (int b = 0; b < 8; ++b) v = (v & 0x8000) ? ((v << 1) ^ 0x8005) : (v << 1);
    v &= 0xffff;
    t[i] = static_cast<uint16_t>(((v & 0xff) << 8) | (v >> 8));
  }
  return t;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t hash_crc16(const void* data, size_t len, uint16_t start) {
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t end = begin + len;
  // A range that wraps past the top of the address space, or ends at address 0, is empty.
  if (len == 0 || end < begin || end == 0) return start;
  const auto* p = static_cast<const uint8_t*>(data);
  unsigned v = start;
  for (size_t i = 0; i < len; ++i) v = kTable[(p[i] ^ v) & 0xff] ^ (v >> 8);
  return static_cast<uint16_t>(v);
}
