// XXH3-128: a thin streaming and one-shot layer over the xxHash library. The streaming state is
// the library's own 576-byte record, allocated here through the system's heap; its saved-state
// text is those 576 bytes as 1152 lowercase hex digits. Digests are written in the canonical
// big-endian form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/hash/digest.h"

inline constexpr size_t PL_XXH3_128_DIGEST_LEN = 16;

struct pl_xxh3_128_ctx;

// New state, cleared and reset without seed or custom secret; NULL when no memory.
pl_xxh3_128_ctx* pl_xxh3_128_new();
// Releases the state; NULL is ignored.
void pl_xxh3_128_free(pl_xxh3_128_ctx* ctx);
// Absorbs len bytes (nothing on a state spoiled by a failed restore).
void pl_xxh3_128_update(pl_xxh3_128_ctx* ctx, const void* data, size_t len);
// Writes the 16 canonical digest bytes; the state may go on absorbing. 0; -1 (out zero-filled,
// logged) when a failed restore left the state without a meaningful digest.
[[nodiscard]] int pl_xxh3_128_final(pl_xxh3_128_ctx* ctx, uint8_t* out);
// Saved-state text: 1152 hex digits (size at least PL_XXH3_CTX_STR_MAX). 0; -1 when the buffer
// is too small ("str_bin_encode_hex failed" logged) or the state is spoiled.
[[nodiscard]] int pl_xxh3_128_get_ctx(const pl_xxh3_128_ctx* ctx, char* text, size_t size);
// Restores a saved state (hex digits of either case). Only the data of the running hash is taken
// from the text (accumulators, buffer, buffered size, stripe count, total length), after checking
// that it describes a default-secret, unseeded state; the library's own pointers never come from
// the text. 0; -1 for bad text ("str_hex_decode_bin failed" logged for bad hex), after which the
// state gives no digest until it is restored or renewed.
[[nodiscard]] int pl_xxh3_128_set_ctx(pl_xxh3_128_ctx* ctx, const char* text);
// One-shot digest of len bytes.
void pl_xxh3_128_sum(const void* data, size_t len, uint8_t* out);
