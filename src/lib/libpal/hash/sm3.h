// SM3: the streaming digest in a caller-owned context and its saved-state text. Unlike the
// other families the counts are bytes, not bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/hash/digest.h"

inline constexpr size_t PL_SM3_DIGEST_LEN = 32;

struct pl_sm3_ctx {
  uint32_t count_lo;  // bytes hashed, low word
  uint32_t count_hi;  // bytes hashed, high word
  uint32_t state[8];
  uint8_t block[64];
};

// Sets the counts and the state; the block bytes are left as they are.
void pl_sm3_init(pl_sm3_ctx* ctx);
// Absorbs len bytes; len 0 does nothing.
void pl_sm3_update(pl_sm3_ctx* ctx, const void* data, size_t len);
// Pads (bit length = byte count * 8, big-endian) and writes the 32 digest bytes.
void pl_sm3_final(pl_sm3_ctx* ctx, uint8_t* out);
// Saved-state text (74 items). 0; -1 when it does not fit (text left empty).
[[nodiscard]] int pl_sm3_get_ctx(const pl_sm3_ctx* ctx, char* text, size_t size);
// 0; -1 for a wrong item count or a malformed item, with the context unchanged.
[[nodiscard]] int pl_sm3_set_ctx(pl_sm3_ctx* ctx, const char* text);
void pl_sm3_sum(const void* data, size_t len, uint8_t* out);
