// Block functions of SHA-512: the portable code and the x86-64 forms (BMI2 rotations; AVX2
// message schedule with BMI2 rotations). sha512_blocks picks the best form once per process;
// all forms leave the same state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl_hash {

// Transforms nblocks consecutive 128-byte blocks into state.
void sha512_blocks_portable(uint64_t state[8], const uint8_t* p, size_t nblocks);
#if defined(__x86_64__)
// Only to be called where the processor has BMI2 (and AVX2 for the second).
void sha512_blocks_bmi2(uint64_t state[8], const uint8_t* p, size_t nblocks);
void sha512_blocks_avx2(uint64_t state[8], const uint8_t* p, size_t nblocks);
#endif
void sha512_blocks(uint64_t state[8], const uint8_t* p, size_t nblocks);

}  // namespace pl_hash
