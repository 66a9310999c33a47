// The RC4 stream cipher in a caller-owned context. Each encipherment starts its keystream indices
// at 0 on the permutation the context holds, so callers run pl_rc4_init right before one
// pl_rc4_crypt per message: each message is then the standard RC4 encipherment under the key.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_rc4_ctx {
  uint8_t s[256];  // the permutation; the only state carried between calls
  uint32_t i;      // set to 0 by the key schedule
  uint32_t j;
};

// Runs the key schedule; keylen must be at least 1 (otherwise logged soft check, nothing done).
void pl_rc4_init(pl_rc4_ctx* ctx, const uint8_t* key, size_t keylen);
// out := in XOR keystream for len bytes; in and out may be the same buffer. The keystream
// indices start at 0 on every call; the permutation carries over.
void pl_rc4_crypt(pl_rc4_ctx* ctx, const uint8_t* in, uint8_t* out, size_t len);
