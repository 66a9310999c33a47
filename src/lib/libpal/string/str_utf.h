// Conversion between UTF-8, UTF-16 (either byte order), 32-bit code points and 7-bit ASCII,
// written out rather than left to iconv: it refuses what the system's texts must never carry
// (overlong forms, encoded surrogates, U+FFFE/U+FFFF, the old 5- and 6-byte forms). UTF-16 texts
// are arrays of 16-bit units ending with a 0 unit (UTF-16 partition names). No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Encoding codes of str_utf_convert (2 and 3 are reserved).
inline constexpr int STR_UTF16BE = 0;
inline constexpr int STR_UTF16LE = 1;
inline constexpr int STR_UTF32 = 4;  // 32-bit code points in the machine's byte order
inline constexpr int STR_UTF8 = 5;
inline constexpr int STR_ASCII = 6;  // 7-bit; written as big-endian 16-bit units, non-ASCII as U+FFFD

// Converts *src_left bytes at *src from one encoding to another, one character at a time. With
// dst NULL only measures. Returns the bytes produced (or that would be); -1 with errno EINVAL
// (input ends inside a character), EILSEQ (invalid input), E2BIG (no room in the target) or EBADF
// (unknown code). Pointers and counters advance past what was converted, also on failure.
int64_t str_utf_convert(int from, int to, const char** src, size_t* src_left, char** dst,
                        size_t* dst_left);

// UTF-16LE text (0-terminated) to UTF-8 in out with its terminator; out, or NULL on failure.
char* str_u16_to_u8_buf(const uint16_t* text, char* out, size_t size);
// Size of the UTF-8 form with its terminator, or -1.
int64_t str_u16_to_u8_size(const uint16_t* text);
// 1 on success, 0 on failure. *size: the room in out; with out NULL the needed size is stored.
int str_u16_to_u8_n(char* out, size_t* size, const uint16_t* text);
// UTF-8 text to UTF-16LE in out (size in bytes) with its 0 unit; out, or NULL on failure.
uint16_t* str_u8_to_u16_buf(const char* text, uint16_t* out, size_t size);
// Size in bytes of the UTF-16LE form with its 0 unit, or -1.
int64_t str_u8_to_u16_size(const char* text);

// UTF-8 length (1-4) of the code point, written to out when out is not NULL; a code point above
// 0x10FFFF is written as one "?".
int utf8_put_cp(char* out, uint32_t cp);
// Writes the unit as two bytes, order 0 big-endian, 1 little-endian.
void utf16_put_unit(void* out, uint16_t unit, int order);

// Length in units, copy and append of 0-terminated UTF-16 texts (the caller sizes the target).
size_t u16_strlen(const uint16_t* s);
uint16_t* u16_strcpy(uint16_t* dst, const uint16_t* src);
uint16_t* u16_strcat(uint16_t* dst, const uint16_t* src);
