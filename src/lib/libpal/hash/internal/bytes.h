// Word helpers of the digests: the rotations, and the platform's byte-order loads and stores
// (libpal/basic/pl_endian.h) for every file that includes this one.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_endian.h"

namespace pl_hash {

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
