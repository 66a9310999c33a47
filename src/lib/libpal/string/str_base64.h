// Base64 in the standard alphabet ("A-Z", "a-z", "0-9", "+", "/", padding "=") and the URL-safe
// alphabet ("-" and "_" in place of "+" and "/", padding ","). The encoded length of n bytes is
// 4 * ((n + 2) / 3), always padded to a multiple of four. The decoder reads both alphabets and
// stops at the terminator or the first padding character. No state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

// Buffer size the encoding of n bytes needs, terminator included.
#define PL_BASE64_ENCODE_LEN(n) (4 * (((n) + 2) / 3) + 1)

// Encodes in bytes of ib into ob (on bytes) with the terminator; returns the encoded length. -1,
// with the soft assertion logged and nothing written, for a NULL argument, in of 0x3FFFFFFF or
// more, or ob smaller than the encoded length + 1.
int str_base64_encode_imp(const void* ib, size_t in, char* ob, size_t on, int url_safe);
int str_base64_encode(const void* ib, size_t in, char* ob, size_t on);
int str_base64url_encode(const void* ib, size_t in, char* ob, size_t on);
// Encodes the text including its terminator into out; on failure logs
// "str_base64_encode ib=[%s] failed" with the call stack and leaves out empty. Returns out.
char* str_base64_encode_buf_imp(const char* text, char* out, size_t osize, int url_safe);
char* str_base64_encode_buf(const char* text, char* out, size_t osize);
char* str_base64url_encode_buf(const char* text, char* out, size_t osize);
// A new zero-filled block of the encoded length + 1 holding the text (free with os_free), or NULL.
char* str_base64_encode_dup(const void* bytes, size_t count);
char* str_base64url_encode_dup(const void* bytes, size_t count);
// Decodes text into ob (on bytes): the decoded byte count, or -1 for a character outside both
// alphabets (logged "invalid chr=0x%x [%c]" with the call stack) or when ob runs out (the bytes
// decoded so far stay written, no log line). A NULL argument is the soft assertion "ib && ob".
int str_base64_decode(const char* ib, void* ob, size_t on);
// A new block of strlen(text) bytes (at least 1) holding the decoded bytes, their count in *on;
// NULL when decoding fails (free with os_free). NULL arguments are caller faults.
void* str_base64_decode_alloc(const char* ib, size_t* on);
// Decodes into out (no terminator added: texts encoded with their terminator carry it); on
// failure logs "str_base64_decode ib=[%s] failed" with the call stack. Returns out.
char* str_base64_decode_buf(const char* text, char* out, size_t osize);
