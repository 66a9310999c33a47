// Byte-order helpers of the digests: loads and stores of 32- and 64-bit words in a fixed byte
// order at any alignment, and rotations. They compile to single moves (and byte swaps where the
// machine's order differs) on both little- and big-endian hosts.
#pragma once

#include <cstdint>
#include <cstring>

namespace pl_hash {

inline constexpr bool kHostLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return kHostLittle ? v : __builtin_bswap32(v);
}
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return kHostLittle ? __builtin_bswap32(v) : v;
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return kHostLittle ? v : __builtin_bswap64(v);
}
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return kHostLittle ? __builtin_bswap64(v) : v;
}
inline void store_le32(uint8_t* p, uint32_t v) {
  v = kHostLittle ? v : __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  v = kHostLittle ? __builtin_bswap32(v) : v;
  std::memcpy(p, &v, 4);
}
inline void store_le64(uint8_t* p, uint64_t v) {
  v = kHostLittle ? v : __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline void store_be64(uint8_t* p, uint64_t v) {
  v = kHostLittle ? __builtin_bswap64(v) : v;
  std::memcpy(p, &v, 8);
}

inline constexpr uint32_t rotl32(uint32_t x, int n) {
  return (x << n) | (x >> ((32 - n) & 31));
}
inline constexpr uint32_t rotr32(uint32_t x, int n) {
  return (x >> n) | (x << ((32 - n) & 31));
}
inline constexpr uint64_t rotl64(uint64_t x, int n) {
  return (x << n) | (x >> ((64 - n) & 63));
}
inline constexpr uint64_t rotr64(uint64_t x, int n) {
  return (x >> n) | (x << ((64 - n) & 63));
}

}  // namespace pl_hash
