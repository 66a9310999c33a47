// The platform's pseudo-random sources and the random texts built on them. Three generators
// live side by side, each one process-wide word or table shared without a lock:
// - the system generator os_rand/os_srand: a 64-bit LCG, s := s * 6364136223846793005 + 1, whose
//   draw is s >> 33 (31 bits), the same sequence on every platform;
// - an xorshift64 generator (random_set_seed/random_next), 0x811c9dc5 before seeding;
// - an additive lagged generator of 31 words (pl_srandom/pl_random).
// None is a cryptographic source. Concurrent draws may repeat a value or lose an update, which
// their users (temporary names, fill patterns, test identifiers) tolerate. pl_init seeds the
// system and xorshift generators from the current time in seconds. Bytes that must not be
// guessed come from the kernel's source through pl_random_fill.
#pragma once

#include <cstddef>
#include <cstdint>

// System generator: state := seed - 1.
void os_srand(uint32_t seed);
// System generator: next 31-bit draw.
int32_t os_rand();

// xorshift64: state := value - 1.
void random_set_seed(uint64_t value);
// xorshift64: the next state (x ^= x << 13; x ^= x >> 7; x ^= x << 17).
uint64_t random_next();
// Low 32 bits of random_next.
uint32_t random_next_u32();

// 32 bits from two os_rand draws: the first one's low 16 bits high, the second one's low.
uint32_t random_u32();
// 64 bits from four os_rand draws, 16 low bits of each, the first in the top 16 bits.
uint64_t random_u64();
// A uniformly drawn v with low <= v < high (from random_u32 draws). An empty range is a caller
// fault: logged soft check, result low.
uint32_t random_range(uint32_t low, uint32_t high);

// Fills buf with size - 1 characters of the alphabet (each alphabet[random_next() low 32 bits
// mod its length]) and a NUL; size 1 gives the empty text, size 0 writes nothing. Returns buf.
char* random_str(const char* alphabet, char* buf, size_t size);
// random_str over digits and ASCII letters.
char* random_str_alnum(char* buf, size_t size);
// random_str over lowercase hex digits.
char* random_str_hex(char* buf, size_t size);
// random_str over digits, letters and the 32 ASCII punctuation characters.
char* random_str_printable(char* buf, size_t size);

// Additive lagged generator: seeds the 31 words from an LCG started at seed.
void pl_srandom(uint64_t seed);
// Its next 31-bit value.
uint32_t pl_random();

// Fills len bytes of buf from the kernel's random source (getrandom), going on over short reads
// and interrupted calls. 0, or -1 with errno when the source fails (buf then holds some of the
// bytes, which must not be used).
[[nodiscard]] int pl_random_fill(void* buf, size_t len);
