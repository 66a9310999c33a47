// MurmurHash2 (32-bit) with the platform's fixed seed, the hash of the hash tables.
#pragma once

#include <cstddef>
#include <cstdint>

// MurmurHash2 of len bytes (little-endian 4-byte words, unsigned tail bytes) with the seed
// 0xbadcafe; 0 for NULL data or length 0. The same on every byte order.
uint32_t hash_murmur2(const void* data, size_t len);
