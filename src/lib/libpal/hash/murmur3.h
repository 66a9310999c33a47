// MurmurHash3 in its x86 128-bit form with seed 0, cut to 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>

// The first 64 bits of the 128-bit value: h1 in the low half, h2 in the high half.
uint64_t hash_murmur3_128(const void* data, size_t len);
