// Hexadecimal text and bytes, hexadecimal search patterns, digit-swapped decimal text, and the
// standard base64 of a text into a bounded buffer.
#include "libpal/string/str_conv_hex.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

int str_hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 255;
}

int64_t str_bin_encode_hex(const void* bytes, int64_t len, char* out, size_t size) {
  if (bytes == nullptr) return -1;
  size_t n = len < 0 ? strlen(static_cast<const char*>(bytes)) : static_cast<size_t>(len);
  if (n > (SIZE_MAX - 1) / 2) return -1;
  size_t need = 2 * n + 1;
  if (out == nullptr) return static_cast<int64_t>(need);
  if (size < need) return -1;
  const auto* b = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[b[i] >> 4];
    out[2 * i + 1] = kHexDigits[b[i] & 0xF];
  }
  out[2 * n] = '\0';
  return static_cast<int64_t>(2 * n);
}

char* str_bin_encode_hex_dup(const void* bytes, size_t len) {
  int64_t need = str_bin_encode_hex(bytes, static_cast<int64_t>(len), nullptr, 0);
  if (need < 0) return nullptr;
  auto* out = static_cast<char*>(os_malloc(static_cast<size_t>(need)));
  if (out == nullptr) return nullptr;
  (void)str_bin_encode_hex(bytes, static_cast<int64_t>(len), out, static_cast<size_t>(need));
  return out;
}

char* str_encode_hex_dup(const char* text) {
  if (text == nullptr) return nullptr;
  return str_bin_encode_hex_dup(text, strlen(text));
}

int64_t str_hex_decode_bin(const char* hex, int term, void* out, size_t size) {
  if (hex == nullptr) return -1;
  size_t len = strlen(hex);
  if (len % 2 != 0) return -1;
  size_t n = len / 2;
  size_t need = n + (term ? 1 : 0);
  if (out == nullptr) return static_cast<int64_t>(need);
  if (size < need) return -1;
  auto* o = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < n; ++i) {
    int hi = str_hex_digit_value(static_cast<unsigned char>(hex[2 * i]));
    int lo = str_hex_digit_value(static_cast<unsigned char>(hex[2 * i + 1]));
    if (hi > 15 || lo > 15) return -1;
    o[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  if (term) o[n] = 0;
  return static_cast<int64_t>(n);
}

uint8_t* str_hex_decode_dup(const char* hex, size_t* len_out) {
  int64_t need = str_hex_decode_bin(hex, 1, nullptr, 0);
  if (need < 0) return nullptr;
  auto* out = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(need)));
  if (out == nullptr) return nullptr;
  int64_t n = str_hex_decode_bin(hex, 1, out, static_cast<size_t>(need));
  if (n < 0) {
    os_free(out);
    return nullptr;
  }
  if (len_out != nullptr) *len_out = static_cast<size_t>(n);
  return out;
}

uint8_t* str_hex_decode_dup_trim(char* hex, size_t* len_out) {
  if (hex == nullptr) return nullptr;
  char* w = hex;
  for (const char* r = hex; *r; ++r)
    if (!is_blank(*r)) *w++ = *r;
  *w = '\0';
  return str_hex_decode_dup(hex, len_out);
}

char* str_hex_decode_str(const char* hex) {
  return reinterpret_cast<char*>(str_hex_decode_dup(hex, nullptr));
}

char* str_hex_decode_bcd(const char* hex, int keep) {
  size_t n = 0;
  char* s = reinterpret_cast<char*>(str_hex_decode_dup(hex, &n));
  if (s == nullptr) return nullptr;
  if (n == 0 || n % 2 != 0) {
    os_free(s);
    return nullptr;
  }
  if (!keep) {
    for (size_t i = 0; i < n; i += 2) {
      if (s[i] < '0' || s[i] > '9' || s[i + 1] < '0' || s[i + 1] > '9') {
        os_free(s);
        return nullptr;
      }
      char c = s[i];
      s[i] = s[i + 1];
      s[i + 1] = c;
    }
  }
  return s;
}

int64_t str_hex_pattern_parse(const char* pattern, uint8_t** values, int64_t* count, char** mask) {
  if (values != nullptr) *values = nullptr;
  if (mask != nullptr) *mask = nullptr;
  if (count != nullptr) *count = 0;
  if (pattern == nullptr || values == nullptr || mask == nullptr) return -1;
  // First pass counts; a character other than a hex digit or "?" (also inside a pair) is bad.
  int64_t n = 0;
  bool in_pair = false;
  for (const char* p = pattern; *p; ++p) {
    bool hex = str_hex_digit_value(static_cast<unsigned char>(*p)) <= 15;
    if (in_pair) {
      if (!hex) return -1;
      in_pair = false;
      ++n;
    } else if (hex) {
      in_pair = true;
    } else if (*p == '?') {
      ++n;
    } else {
      return -1;
    }
  }
  if (in_pair) return -1;
  if (n == 0) return 0;
  auto* v = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(n)));
  auto* m = static_cast<char*>(os_malloc(static_cast<size_t>(n) + 1));
  if (v == nullptr || m == nullptr) {
    os_free(v);
    os_free(m);
    return -1;
  }
  int64_t i = 0;
  for (const char* p = pattern; *p; ++p) {
    if (*p == '?') {
      v[i] = 0;
      m[i++] = '?';
    } else {
      int hi = str_hex_digit_value(static_cast<unsigned char>(p[0]));
      int lo = str_hex_digit_value(static_cast<unsigned char>(p[1]));
      v[i] = static_cast<uint8_t>((hi << 4) | lo);
      m[i++] = '_';
      ++p;
    }
  }
  m[n] = '\0';
  *values = v;
  *mask = m;
  if (count != nullptr) *count = n;
  return n;
}

int str_base64_encode_str(const char* text, char* out, size_t size) {
  out[0] = '\0';
  if (text == nullptr) return 0;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  size_t n = strlen(text);
  size_t pos = 0;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t{s[i]} << 16;
    if (i + 1 < n) v |= uint32_t{s[i + 1]} << 8;
    if (i + 2 < n) v |= s[i + 2];
    char group[5] = {kBase64[(v >> 18) & 63], kBase64[(v >> 12) & 63],
                     i + 1 < n ? kBase64[(v >> 6) & 63] : '=', i + 2 < n ? kBase64[v & 63] : '=',
                     '\0'};
    // The text so far is known to be pos bytes; the strict append (which empties the whole of
    // out and logs) is used only for the group that does not fit.
    if (pos + 5 > size) return str_safecat(out, size, group);
    memcpy(out + pos, group, 5);
    pos += 4;
  }
  return 0;
}
