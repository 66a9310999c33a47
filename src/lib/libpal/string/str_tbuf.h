// The growable text buffer in which generated text is collected (dumps, listings, JSON, shell
// output). The text is always NUL-terminated; growth is geometric (x4 below 64 KiB, x2 above).
// Growing moves the text to a new block and wipes the old one, so a buffer that collected key
// material leaves no copy behind in freed memory. No locks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct str_tbuf {
  char* data;         // the text, always NUL-terminated
  int64_t len;        // bytes of text
  int64_t capacity;   // bytes allocated
};

// New buffer of 4096 zeroed bytes, or NULL. Release with str_tbuf_free (or a detach).
str_tbuf* str_tbuf_new();
// Frees the text and the record. NULL is ignored.
void str_tbuf_free(str_tbuf* b);
// Zeroes the whole block first (for key material), then frees. NULL is ignored.
void str_tbuf_wipe_free(str_tbuf* b);
// Frees the record and returns the text (the caller frees it with os_free); an empty buffer
// returns NULL and its text is freed.
char* str_tbuf_detach(str_tbuf* b);
// As str_tbuf_detach, but an empty buffer returns a new empty text (NULL only when that fails).
char* str_tbuf_detach_str(str_tbuf* b);
// len 0; the first two bytes become 0. The memory stays.
void str_tbuf_clear(str_tbuf* b);
// The text, or NULL while len is 0.
char* str_tbuf_get(const str_tbuf* b);
// Appends n bytes; 0, or -1 when growing fails (buffer unchanged).
[[nodiscard]] int str_tbuf_append(str_tbuf* b, const void* bytes, size_t n);
// str_tbuf_append of the text's length.
[[nodiscard]] int str_tbuf_append_str(str_tbuf* b, const char* text);
// Appends one byte; 0 or -1.
[[nodiscard]] int str_tbuf_append_chr(str_tbuf* b, char c);
// Appends c unless the text already ends with it; 0 or -1.
[[nodiscard]] int str_tbuf_end_with(str_tbuf* b, char c);
// Appends the formatted text: its length (0 when empty), or -1 when formatting or growing fails.
int str_tbuf_vappendf(str_tbuf* b, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int str_tbuf_appendf(str_tbuf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Removes the last byte of a non-empty text.
void str_tbuf_chop(str_tbuf* b);
// Removes the last min(n, len) bytes, zeroing them.
void str_tbuf_chop_n(str_tbuf* b, size_t n);
// Replaces every occurrence of from by to; 0, or -1 when that fails (buffer unchanged).
[[nodiscard]] int str_tbuf_replace(str_tbuf* b, const char* from, const char* to);
