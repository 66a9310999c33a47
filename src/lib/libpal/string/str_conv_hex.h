// Bytes as hexadecimal text and back (lower-case digits written, either case read), hexadecimal
// search patterns with "?" wildcards, digit-swapped decimal text, and standard base64 of a text
// into a bounded buffer. Nothing here logs; every fault is -1 or NULL. Heap results are freed
// with os_free.
#pragma once

#include <cstddef>
#include <cstdint>

// 0-15 for a hexadecimal digit of either case, else 255.
int str_hex_digit_value(int c);

// Writes 2 * len lower-case digits and a NUL (len -1: the length of bytes as a text). With out
// NULL returns the size needed (2 * len + 1); -1 when size is smaller; else the text length.
int64_t str_bin_encode_hex(const void* bytes, int64_t len, char* out, size_t size);
// New hex text of len bytes, or NULL.
char* str_bin_encode_hex_dup(const void* bytes, size_t len);
// New hex text of the whole text (without its NUL), or NULL.
char* str_encode_hex_dup(const char* text);

// Decodes pairs of digits (high first). With out NULL returns the size needed (half the length,
// + 1 with term); -1 for an odd length, a bad digit (bytes written so far stay) or a small out;
// else the number of bytes written, followed by a NUL when term is non-zero.
int64_t str_hex_decode_bin(const char* hex, int term, void* out, size_t size);
// New block of the decoded bytes (NUL-terminated for convenience) and their count in *len_out;
// NULL for bad text or when allocation fails.
uint8_t* str_hex_decode_dup(const char* hex, size_t* len_out);
// Removes every blank, tab, CR and LF from hex in place, then str_hex_decode_dup.
uint8_t* str_hex_decode_dup_trim(char* hex, size_t* len_out);
// The decoded bytes as a new NUL-terminated text, or NULL.
char* str_hex_decode_str(const char* hex);
// str_hex_decode_str; NULL for an empty or odd-length result. Without keep, each pair of decoded
// characters must be two decimal digits and is swapped ("2143" -> "1234"), else NULL.
char* str_hex_decode_bcd(const char* hex, int keep);
// Parses pairs of hex digits (a byte to match, mask '_') and "?" (any byte: value 0, mask '?')
// into two new arrays of equal length (*values and *mask, freed with os_free) and their count in
// *count. Returns the count; 0 for an empty pattern and -1 for a bad one (nothing allocated).
int64_t str_hex_pattern_parse(const char* pattern, uint8_t** values, int64_t* count, char** mask);

// out emptied, then the standard base64 of the text's bytes ("=" padded) appended with the
// strict bounded append; 0, or 34 when it does not fit (out then empty, truncation logged).
int str_base64_encode_str(const char* text, char* out, size_t size);
