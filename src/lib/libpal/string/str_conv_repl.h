// Substring and character replacement.
#pragma once

#include <cstddef>
#include <cstdint>

// text with its first max (0: all) non-overlapping occurrences of from (not empty) replaced by
// to, written into out, or into a new heap text (os_free) when out is NULL. NULL when the result
// does not fit in size bytes, allocation fails, or from is empty.
char* str_replace_imp(const char* text, const char* from, const char* to, size_t max, char* out,
                      size_t size);
// Every occurrence, into out; out or NULL.
char* str_replace_buf(const char* text, const char* from, const char* to, char* out, size_t size);
// Every occurrence, into a new heap text; NULL on failure.
char* str_relace(const char* text, const char* from, const char* to);
// In place, every byte old becomes c; returns text.
char* str_replace_chr(char* text, char old, char c);
// In place over a 0-terminated array of 32-bit codes; returns text.
wchar_t* wcs_replace_chr(wchar_t* text, wchar_t old, wchar_t c);
// In place: the last byte of a non-empty text becomes c; returns text.
char* str_set_last_chr(char* text, char c);
