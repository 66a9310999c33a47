// SipHash-2-4 under a fixed built-in key: a keyed 64-bit hash for in-process tables. Nothing
// stores or sends its values, so the key needs no setting.
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t hash_siphash24(const void* data, size_t len);
