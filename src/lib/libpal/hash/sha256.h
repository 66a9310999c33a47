// SHA-256: the streaming digest in a caller-owned context and its saved-state text. Whole blocks
// run through the processor's SHA instructions where present (decided once at run time), else
// through the portable code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/hash/digest.h"

inline constexpr size_t PL_SHA256_DIGEST_LEN = 32;

struct pl_sha256_ctx {
  uint64_t count;  // bits hashed
  uint32_t state[8];
  uint32_t fill;  // bytes held in block (always (count / 8) mod 64)
  uint8_t block[64];
};

// Sets count, fill and state; the block bytes are left as they are.
void pl_sha256_init(pl_sha256_ctx* ctx);
void pl_sha256_update(pl_sha256_ctx* ctx, const void* data, size_t len);
// Pads and writes the 32 digest bytes when out is given; the context is not cleared.
void pl_sha256_final(pl_sha256_ctx* ctx, uint8_t* out);
// Saved-state text (74 items). 0; -1 when it does not fit (text left empty).
[[nodiscard]] int pl_sha256_get_ctx(const pl_sha256_ctx* ctx, char* text, size_t size);
// 0; -1 for a wrong item count, a malformed item, a block fill of 64 or more, or one that
// disagrees with the count; the context is then unchanged.
[[nodiscard]] int pl_sha256_set_ctx(pl_sha256_ctx* ctx, const char* text);
void pl_sha256_sum(const void* data, size_t len, uint8_t* out);
