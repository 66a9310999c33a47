// Hexadecimal helpers of the escapes and encodings (bytes to lower-case hex text and back, with
// separators or skipped punctuation), and the entry points of UTF-8/UTF-16 conversion and code
// pages. No state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

// n bytes as lower-case hex (two digits per byte) into out: 1, or 0 with out emptied when out is
// smaller than 2 * n + 1.
int str_bin_to_hex(const void* bytes, size_t n, char* out, size_t osize);
// Pairs of hex digits of hex to bytes in out (one byte per pair). With sep (not NULL), each pair
// after the first must be preceded by *sep. 0 when the whole text converted (also for a NULL hex
// or out), 1 at the first pair that is not two hex digits or lacks its separator.
int str_hex_to_bin_sep(const char* hex, const char* sep, void* out);
// 0-15 for a hex digit of either case, -1 otherwise.
int str_hex_value(int c);
// Pairs of hex digits of the first len bytes of hex to bytes, skipping space, "-", ".", ":" and
// "_" between pairs (a last unpaired digit is ignored). The byte count, or -1 for len below 2,
// osize not above len / 3, a bad digit or a full out.
int str_hex_to_bin_skip(const char* hex, size_t len, void* out, size_t osize);
// UTF-16LE text to UTF-8 in out (osize bytes): out emptied, then str_u16_to_u8_buf. Returns out.
char* str_utf16_to_utf8(const uint16_t* text, char* out, size_t osize);
// UTF-8 text to UTF-16LE in out (osize bytes): the first four bytes of out zeroed, then
// str_u8_to_u16_buf. Returns out.
uint16_t* str_utf8_to_utf16(const char* text, uint16_t* out, size_t osize);
// NULL: the system has no code-page tables (callers report the failure).
char* str_iconv_to_utf8(const char* code_page, const char* text);
