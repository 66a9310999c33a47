// Escapes for machine-read output: JSON strings (upper-case \u00XX for control bytes; "/" and
// bytes from 0x80 pass unchanged), tab-separated lines and CSV fields; the reader of a
// double-quoted C-escaped text; and the escape reader of the shell's "echo". The dup forms
// measure first and allocate once; free their result with os_free.
#pragma once

#include <cstddef>
#include <cstdint>

// Escape engines over len bytes. out NULL: returns the size of the escaped text with its
// terminator. size 0: writes without a bound (the caller measured). Otherwise appends piece by
// piece to the text already in out with the strict bounded append; a piece that does not fit
// empties out (truncation logged) and -1 is returned. Else the measured size.
int64_t str_escape_json_imp(const void* bytes, size_t len, char* out, size_t size);
int64_t str_escape_tab_imp(const void* bytes, size_t len, char* out, size_t size);

// dst holds the JSON-escaped src (empty for NULL or empty src, and when it does not fit).
// dst NULL is a caller fault (assertion stop). Returns dst.
char* str_escape_json(const char* src, char* dst, size_t size);
// New JSON-escaped text, or NULL when allocation fails.
char* str_escape_json_dup(const char* src);
// dst holds the tab-escaped src (as str_escape_json). Returns dst.
char* str_escape_tab_buf(const char* src, char* dst, size_t size);
// New tab-escaped text of the first len bytes of src (NUL bytes included), or NULL.
char* str_escape_tab_ndup(const char* src, size_t len);
// New tab-escaped text of the whole of src, or NULL.
char* str_escape_tab_dup(const char* src);
// out holds the tab-escaped double-NUL list with its closing pair ("\0\0" at the end); a list
// without a NUL pair within max bytes (0: 65536) is logged and written as "\0\0". Returns out.
char* str_escape_tab_zz_buf(const char* list, size_t max, char* out, size_t size);
// dst holds the CSV field: the JSON-escaped text, wrapped in double quotes when it holds a comma.
// A dst smaller than the escaped size + 2 is left unchanged (soft assertion). Returns dst.
char* str_escape_csv(const char* src, char* dst, size_t size);
// New CSV field, or NULL.
char* str_escape_csv_dup(const char* src);
// The C-unescaped text with one surrounding pair of double quotes removed, as a new text; NULL
// when the result is empty or allocation fails.
char* str_unescape_dquote_dup(const char* text);

// *cursor stands after a backslash: returns the byte the escape stands for (up to three octal
// digits, or one of "abfnrtv\\") and advances past what was used; any other character gives a
// backslash and the cursor stays.
int str_echo_escape_chr(const char** cursor);
