// SHA-1: the streaming digest in a caller-owned context and its saved-state text. Whole blocks
// run through the processor's SHA instructions where the processor has them (decided once at
// run time), else through the portable code; both give the same state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/hash/digest.h"

inline constexpr size_t PL_SHA1_DIGEST_LEN = 20;

struct pl_sha1_ctx {
  uint32_t state[5];
  uint32_t count_lo;  // bits hashed, low word
  uint32_t count_hi;  // bits hashed, high word
  uint8_t block[64];
};

// Sets the state and the counts; the block bytes are left as they are.
void pl_sha1_init(pl_sha1_ctx* ctx);
void pl_sha1_update(pl_sha1_ctx* ctx, const void* data, size_t len);
// Pads, writes the 20 digest bytes (state words big-endian), then clears the whole context.
void pl_sha1_final(pl_sha1_ctx* ctx, uint8_t* out);
// Saved-state text (71 items). 0; -1 when it does not fit (text left empty).
[[nodiscard]] int pl_sha1_get_ctx(const pl_sha1_ctx* ctx, char* text, size_t size);
// 0; -1 for a wrong item count or a malformed item, with the context unchanged.
[[nodiscard]] int pl_sha1_set_ctx(pl_sha1_ctx* ctx, const char* text);
void pl_sha1_sum(const void* data, size_t len, uint8_t* out);
