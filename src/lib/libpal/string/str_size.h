// Byte counts written with unit suffixes, as rates, limits and buffer sizes are written in settings
// and URL options: "c" 1, "w" 2, "b" 512, "kB"/"kD"/"KB"/"KD" 1000, "k"/"K" 1024, "MB"/"MD" 10^6,
// "M" 2^20, "GB"/"GD" 10^9, "G" 2^30, "TB" 10^12, "T" 2^40, "PB" 10^15, "P" 2^50, matched in that
// order ignoring ASCII case, at most two in a row ("1kk" is 2^20), after a number that may carry a
// fraction ("1.5M"). Parsing failures give 0.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of a suffix table; a table ends with a row whose suffix is NULL.
struct str_size_unit {
  const char* suffix;
  uint64_t mult;
};

// The system's suffix table (order matters: the first matching row wins).
extern const str_size_unit g_str_size_units[];

// The byte count of text with the suffixes of table; 0 for NULL, "", more than 256 bytes, a leading
// blank, "+" or "-", three or more trailing letters, letters only, an unknown suffix, or a product
// that is not finite or is 2^64 or more.
uint64_t str_parse_size_imp(const char* text, const str_size_unit* table);
uint64_t str_parse_size(const char* text);
// count as text into out: "0" for 0; with a unit, count / unit rounded half up ("%llu"); with unit
// 0, below 1024 the count itself, else the count in K, M, G, T, P, E, Z or Y with one rounded
// tenth when it is not 0 ("1.5K", "2K"). Returns out.
char* str_fmt_size(uint64_t count, uint64_t unit, char* out, size_t osize);
// str_fmt_size into a 21-byte buffer of the calling thread, which it returns (valid until the
// thread's next call).
char* str_fmt_size_static(uint64_t count, uint64_t unit);
// Parses text and writes it back in place in the binary form (unit 0, strict copy into size
// bytes); returns text.
char* str_size_normalize(char* text, size_t size);
// Parses text and writes the binary form into out; returns out.
char* str_size_fmt_buf(const char* text, char* out, size_t osize);
