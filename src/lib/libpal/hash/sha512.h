// SHA-512: the streaming digest in a caller-owned context and its saved-state text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/hash/digest.h"

inline constexpr size_t PL_SHA512_DIGEST_LEN = 64;

struct pl_sha512_ctx {
  uint64_t state[8];
  uint64_t count_lo;  // bits hashed, low word
  uint64_t count_hi;  // bits hashed, high word
  uint8_t block[128];
};

// Clears the block and counts and sets the state; NULL is ignored.
void pl_sha512_init(pl_sha512_ctx* ctx);
// Absorbs len bytes; len 0 does nothing.
void pl_sha512_update(pl_sha512_ctx* ctx, const void* data, size_t len);
// out NULL: nothing at all. Else pads and writes the 64 digest bytes; the context is then spent
// (init it again before reuse).
void pl_sha512_final(pl_sha512_ctx* ctx, uint8_t* out);
// Saved-state text (138 items). 0; -1 when it does not fit (text left empty).
[[nodiscard]] int pl_sha512_get_ctx(const pl_sha512_ctx* ctx, char* text, size_t size);
// 0; -1 for a wrong item count or a malformed item, with the context unchanged.
[[nodiscard]] int pl_sha512_set_ctx(pl_sha512_ctx* ctx, const char* text);
void pl_sha512_sum(const void* data, size_t len, uint8_t* out);
