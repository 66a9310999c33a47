// MD5: the streaming digest in a caller-owned context, its saved-state text, and the one-call,
// text and whole-file forms. The context's fields follow the saved-state layout (state words,
// bit count low and high, the block), so a state saved here restores in any process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/hash/digest.h"

inline constexpr size_t PL_MD5_DIGEST_LEN = 16;

struct pl_md5_ctx {
  uint32_t state[4];
  uint32_t count_lo;  // bits hashed, low word
  uint32_t count_hi;  // bits hashed, high word
  uint8_t block[64];  // the partial block; position = (bit count / 8) mod 64
};

// Clears the whole context and sets the initial state.
void pl_md5_init(pl_md5_ctx* ctx);
// Absorbs len bytes.
void pl_md5_update(pl_md5_ctx* ctx, const void* data, size_t len);
// Pads, writes the 16 digest bytes to out, then clears the whole context.
void pl_md5_final(pl_md5_ctx* ctx, uint8_t* out);
// Saved-state text (70 items) into text. 0; -1 when it does not fit (text left empty).
[[nodiscard]] int pl_md5_get_ctx(const pl_md5_ctx* ctx, char* text, size_t size);
// Restores a saved-state text. 0; -1 for a wrong item count or a malformed item, with the
// context unchanged.
[[nodiscard]] int pl_md5_set_ctx(pl_md5_ctx* ctx, const char* text);
// Digest of len bytes in one call.
void pl_md5_sum(const void* data, size_t len, uint8_t* out);

// The digest of the NUL-terminated text as 32 lowercase hex digits in out (33 bytes); an empty
// text gives an empty result. Returns out.
char* pl_md5_str(const char* text, char* out);
// Digest of the whole file at path into out (16 bytes). 0; -1 when the file cannot be opened
// or a read fails (out is then not written).
[[nodiscard]] int pl_md5_file(const char* path, uint8_t* out);
// The file's digest as 32 lowercase hex digits in out (33 bytes). 0; on failure the negative
// result of pl_md5_file and an empty text.
[[nodiscard]] int pl_md5_file_str(const char* path, char* out);
