// Percent escapes of URL query values: a byte of the argument escape set is written as "%" and two
// upper-case hexadecimal digits; every other byte is kept (no "+" for a space). The argument
// escape set is every byte 0-31, 127 and 128-255, and space, "#", "%", "&", "+", ";", "=", "?".
// Decoding turns every "%XX" (either case) back into its byte, drops a "%" that is not followed by
// a hex digit, and drops "%X" followed by a non-hex byte together with that byte; "+" stays "+".
// No state between calls.
#pragma once

#include <cstddef>

// Escape set number of str_escape_uri_imp: the argument escape set (the only one the system uses).
inline constexpr int STR_ESC_SET_ARGS = 1;

// With out NULL: the size the escaped form of len bytes of text needs (escaped length + 1).
// Otherwise writes the escaped text and its terminator into out (which must hold that size) and
// returns the same size.
size_t str_escape_uri_imp(char* out, const char* text, size_t len, int set);
// The escaped text into out (osize bytes): 0, or -1 with the soft assertion "rlen<=bsize" when
// out is smaller than the escaped text + 1 (out then empty).
[[nodiscard]] int str_escape_url_args(const char* text, char* out, size_t osize);
// A new zero-filled allocation holding the escaped text (free with os_free), or NULL.
char* str_escape_uri_dup(const char* text);
// Decodes every percent escape of text into out: 0, or -1 with the soft assertion "len<=bsize"
// when out is smaller than the text + 1 (out then empty).
[[nodiscard]] int str_unescape_url_args(const char* text, char* out, size_t osize);
// The same in URI mode: decoding stops after the first "?" (literal or decoded), which is written
// and ends the output.
[[nodiscard]] int str_unescape_uri(const char* text, char* out, size_t osize);
