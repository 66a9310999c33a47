// Loads and stores of 16-, 32- and 64-bit words in a fixed byte order (little- or big-endian) at
// any alignment: the one set of byte-order helpers for stored formats, wire fields and digests.
// They compile to single moves (plus a byte swap where the host's order differs) on both little-
// and big-endian hosts, and take unsigned bytes, so plain char's signedness never matters.
#pragma once

#include <cstdint>
#include <cstring>

inline constexpr bool PL_HOST_LITTLE = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint16_t pl_load_le16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return PL_HOST_LITTLE ? v : __builtin_bswap16(v);
}
inline uint16_t pl_load_be16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return PL_HOST_LITTLE ? __builtin_bswap16(v) : v;
}
inline uint32_t pl_load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return PL_HOST_LITTLE ? v : __builtin_bswap32(v);
}
inline uint32_t pl_load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return PL_HOST_LITTLE ? __builtin_bswap32(v) : v;
}
inline uint64_t pl_load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return PL_HOST_LITTLE ? v : __builtin_bswap64(v);
}
inline uint64_t pl_load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return PL_HOST_LITTLE ? __builtin_bswap64(v) : v;
}
inline void pl_store_le16(uint8_t* p, uint16_t v) {
  v = PL_HOST_LITTLE ? v : __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void pl_store_be16(uint8_t* p, uint16_t v) {
  v = PL_HOST_LITTLE ? __builtin_bswap16(v) : v;
  std::memcpy(p, &v, 2);
}
inline void pl_store_le32(uint8_t* p, uint32_t v) {
  v = PL_HOST_LITTLE ? v : __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void pl_store_be32(uint8_t* p, uint32_t v) {
  v = PL_HOST_LITTLE ? __builtin_bswap32(v) : v;
  std::memcpy(p, &v, 4);
}
inline void pl_store_le64(uint8_t* p, uint64_t v) {
  v = PL_HOST_LITTLE ? v : __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline void pl_store_be64(uint8_t* p, uint64_t v) {
  v = PL_HOST_LITTLE ? __builtin_bswap64(v) : v;
  std::memcpy(p, &v, 8);
}
