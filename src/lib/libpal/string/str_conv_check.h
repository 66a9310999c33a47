// Character-class and name checks for user names, passwords, keys and fields, and the generator
// of random passwords (kernel random source, uniform over the chosen characters).
#pragma once

#include <cstddef>
#include <cstdint>

// Classes of str_check_chars.
inline constexpr uint32_t STR_CHK_ALPHA = 0x1;
inline constexpr uint32_t STR_CHK_DIGIT = 0x2;
inline constexpr uint32_t STR_CHK_XDIGIT = 0x4;

// Flags of str_check_name, checked in this order.
inline constexpr uint32_t STR_NAME_NOT_EMPTY = 0x1;
inline constexpr uint32_t STR_NAME_PLAIN = 0x2;    // none of ";/\\\"'?:@# "
inline constexpr uint32_t STR_NAME_NO_KV = 0x4;    // none of "&="
inline constexpr uint32_t STR_NAME_NO_AMP = 0x8;   // no "&"
inline constexpr uint32_t STR_NAME_NO_BRACKET = 0x10;  // none of "[]"

// Classes of str_rand_passwd.
inline constexpr uint32_t STR_PWD_DIGIT = 0x1;
inline constexpr uint32_t STR_PWD_LOWER = 0x2;
inline constexpr uint32_t STR_PWD_UPPER = 0x4;
inline constexpr uint32_t STR_PWD_SYMBOL = 0x8;
inline constexpr uint32_t STR_PWD_EXTRA = 0x10;

// 1 when every byte is a decimal digit (an empty text counts), else 0.
int str_is_digits(const char* text);
// 1 when the text holds two or more ":".
int str_maybe_ipv6(const char* text);
// 1 when text is NULL or holds none of ";/\\\"'?:@# ".
int str_is_plain_word(const char* text);
// 1 when text holds none of those, "&" or "=".
int str_is_plain_kv_word(const char* text);
// 1 when the text holds no "&".
int str_has_no_amp(const char* text);
// 1 when acceptable under the flags; else 0 with "Can't be empty" or "Can't Contain [%s]" in
// err (4096 bytes).
int str_check_name(const char* text, uint32_t flags, char* err);
// 1 when every byte belongs to one of the allowed classes (an empty text counts), else 0.
int str_check_chars(const char* text, uint32_t classes);

// Fills out with size - 1 characters drawn uniformly from the chosen classes (and the extra set,
// which adds STR_PWD_EXTRA) and a NUL, redrawing until every chosen class occurs. Returns out;
// NULL (out emptied when size > 0) when nothing can be drawn: size below 2 (out untouched), no
// class or an empty extra set, fewer characters than chosen classes, or the random source failing.
char* str_rand_passwd(char* out, size_t size, const char* extra, uint32_t classes);
