// Block functions of SHA-1 and SHA-256: the portable code and, on x86-64 processors with the SHA
// extensions, code that uses them. The streaming layers call the dispatching form, which picks
// once per process; all forms leave the same state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl_hash {

// Transforms nblocks consecutive 64-byte blocks into state.
void sha1_blocks_portable(uint32_t state[5], const uint8_t* p, size_t nblocks);
void sha256_blocks_portable(uint32_t state[8], const uint8_t* p, size_t nblocks);

// True when this processor runs the SHA-extension forms (x86-64 with SHA, SSSE3 and SSE4.1).
bool sha_hw_available();
// The SHA-extension forms; only to be called when sha_hw_available() is true.
void sha1_blocks_hw(uint32_t state[5], const uint8_t* p, size_t nblocks);
void sha256_blocks_hw(uint32_t state[8], const uint8_t* p, size_t nblocks);

// The form chosen for this processor.
void sha1_blocks(uint32_t state[5], const uint8_t* p, size_t nblocks);
void sha256_blocks(uint32_t state[8], const uint8_t* p, size_t nblocks);

}  // namespace pl_hash
