// Numbers from and to text: the validating decimal and hexadecimal text-to-integer functions used
// for every port, size, count and field read from settings, requests and saved states; the
// parser of numbers written as in program source, which yields a typed value; and texts for
// transfer rates and counts. No state between calls; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/value/value2.h"

// Signed decimal with an optional "+" or "-" after trimming blanks at both ends. Errors give 0
// and a log line: "null str [%s]" and "illegal char [%s]" at warning level, "overflow [%s]" at
// error level with the call stack. A sign without digits gives 0 silently.
int32_t str_atoi(const char* s);
int64_t str_atoll(const char* s);

// Unsigned decimal (u) or hexadecimal without "0x" (x), blanks trimmed, no sign. Errors give 0
// ("null str", "illegal char", "overflow"), or the value of the lower digits when a non-zero
// digit lies beyond the type ("overlimit [%s]"). A NULL text is a caller fault (assertion stop).
uint64_t str_ato64u(const char* s);
uint32_t str_ato32u(const char* s);
uint16_t str_ato16u(const char* s);
uint8_t str_ato8u(const char* s);
uint64_t str_ato64x(const char* s);
uint32_t str_ato32x(const char* s);
uint16_t str_ato16x(const char* s);
uint8_t str_ato8x(const char* s);

// Parses a number written as in C source (prefixes 0x, 0b, 0; suffixes U, L, LL; fractions and
// exponents) into *out with the type its value and suffixes choose (codes 8, 10, 12, 14, 26).
// base 0 follows the prefix; else 2, 8, 10 or 16. Errors give unsigned 64-bit 0 and are logged
// (error level, with the call stack) only when log is non-zero. Returns out.
value2* str_parse_all_number_s(value2* out, const char* text, int base, int log);
// Base 10 (16 for the hex form), no logging, read through the value2 getters.
uint64_t str_parse_u64(const char* text);
int64_t str_parse_i64(const char* text);
double str_parse_double(const char* text);
uint64_t str_parse_hex_u64(const char* text);

// "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or "%0.0fB/S" by magnitude (strict bounded write into
// out); returns out.
char* str_fmt_rate(double bytes_per_sec, char* out, size_t size);
// "%0.2f Y" (1e8), "%0.2f W" (1e4), "%0.2f Q" (1000) or "%d B"; returns out.
char* str_fmt_count(uint64_t count, char* out, size_t size);
