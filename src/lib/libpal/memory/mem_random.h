// Filling buffers with pseudo-random bytes (random device reads, pattern writes). Not a
// cryptographic source; the generator states are process-wide and shared without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

// Generators of memory_random_imp.
inline constexpr int MEM_RANDOM_XORSHIFT = 0;  // the xorshift64 generator
inline constexpr int MEM_RANDOM_RAND = 1;      // 64-bit values from four system-generator draws

// Fills len bytes: each whole 8-byte word from one generator output, a shorter tail from the
// first bytes of one more output in memory order. The length; 0 for len 0; -1 for a NULL buffer
// (logged failed check).
int64_t memory_random_imp(int mode, void* buf, size_t len);
// Mode MEM_RANDOM_XORSHIFT.
int64_t memory_random_fill(void* buf, size_t len);
// Seeds the system generator from the low 32 bits of the monotonic millisecond clock, then mode
// MEM_RANDOM_RAND.
int64_t memory_random_fill_reseed(void* buf, size_t len);
