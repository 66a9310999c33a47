// The full MurmurHash3 x86 128-bit function with a seed, behind hash_murmur3_128 (which fixes the
// seed at 0 and keeps 64 bits).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl_hash {

// The four 32-bit lanes h1..h4 of the 128-bit value.
void murmur3_x86_128(const void* data, size_t len, uint32_t seed, uint32_t out[4]);

}  // namespace pl_hash
