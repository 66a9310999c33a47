// Parsing and formatting of byte counts with unit suffixes.
#include "libpal/string/str_size.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libpal/string/str_safe.h"

const str_size_unit g_str_size_units[] = {
    {"c", 1ULL},
    {"w", 2ULL},
    {"b", 512ULL},
    {"kB", 1000ULL},
    {"kD", 1000ULL},
    {"k", 1024ULL},
    {"KB", 1000ULL},
    {"KD", 1000ULL},
    {"K", 1024ULL},
    {"MB", 1000000ULL},
    {"MD", 1000000ULL},
    {"M", 1ULL << 20},
    {"GB", 1000000000ULL},
    {"GD", 1000000000ULL},
    {"G", 1ULL << 30},
    {"TB", 1000000000000ULL},
    {"T", 1ULL << 40},
    {"PB", 1000000000000000ULL},
    {"P", 1ULL << 50},
    {nullptr, 0},
};

namespace {

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char lc(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ieq_prefix(const char* s, const char* prefix) {
  for (; *prefix != '\0'; s++, prefix++) {
    if (*s == '\0' || lc(*s) != lc(*prefix)) return false;
  }
  return true;
}

}  // namespace

uint64_t str_parse_size_imp(const char* text, const str_size_unit* table) {
  if (text == nullptr || table == nullptr) return 0;
  const size_t len = strnlen(text, 258);
  if (len == 0 || len > 256) return 0;
  const char c0 = text[0];
  if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r') || c0 == '+' || c0 == '-') return 0;
  size_t nsuf = 0;
  while (nsuf < len && is_alpha(text[len - 1 - nsuf])) nsuf++;
  if (nsuf > 2 || nsuf == len) return 0;
  char num[260];
  memcpy(num, text, len - nsuf);
  num[len - nsuf] = '\0';
  double v = atof(num);
  for (const char* s = text + len - nsuf; *s != '\0';) {
    const str_size_unit* row = table;
    while (row->suffix != nullptr && !ieq_prefix(s, row->suffix)) row++;
    if (row->suffix == nullptr) return 0;
    v *= static_cast<double>(row->mult);
    s += strlen(row->suffix);
  }
  // 2^64 is exactly representable; anything at or above it (or NaN, or infinite) has no value.
  if (!std::isfinite(v) || v < 0 || v >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(v);
}

uint64_t str_parse_size(const char* text) { return str_parse_size_imp(text, g_str_size_units); }

char* str_fmt_size(uint64_t count, uint64_t unit, char* out, size_t osize) {
  if (out == nullptr || osize == 0) return out;
  if (count == 0) {
    (void)str_safecopy(out, osize, "0");
    return out;
  }
  if (unit != 0) {
    // (count + unit / 2) / unit without the overflow of the sum near 2^64.
    const uint64_t q = count / unit + (count % unit >= unit - unit / 2 ? 1 : 0);
    str_sprintf_s(out, osize, "%llu", static_cast<unsigned long long>(q));
    return out;
  }
  if (count < 1024) {
    str_sprintf_s(out, osize, "%llu", static_cast<unsigned long long>(count));
    return out;
  }
  static constexpr char kUnits[] = "KMGTPEZY";
  uint64_t rem = 0;
  int i = 0;
  while (count >= 1024 && i < 8) {
    rem = count % 1024;
    count /= 1024;
    i++;
  }
  unsigned tenths = static_cast<unsigned>((rem * 10 + 512) / 1024);
  if (tenths == 10) {
    count++;
    tenths = 0;
  }
  const char u = kUnits[i - 1];
  if (tenths != 0) {
    str_sprintf_s(out, osize, "%llu.%u%c", static_cast<unsigned long long>(count), tenths, u);
  } else {
    str_sprintf_s(out, osize, "%llu%c", static_cast<unsigned long long>(count), u);
  }
  return out;
}

char* str_fmt_size_static(uint64_t count, uint64_t unit) {
  thread_local char buf[21];
  return str_fmt_size(count, unit, buf, sizeof buf);
}

char* str_size_normalize(char* text, size_t size) {
  if (text == nullptr || size == 0) return text;
  char tmp[32];
  str_fmt_size(str_parse_size(text), 0, tmp, sizeof tmp);
  (void)str_safecopy(text, size, tmp);
  return text;
}

char* str_size_fmt_buf(const char* text, char* out, size_t osize) {
  return str_fmt_size(str_parse_size(text), 0, out, osize);
}
