// Hexadecimal text to bytes and back for the escapes and encodings, and the code-page entry point.
#include "libpal/string/str_escape_hex.h"

#include <array>
#include <cstring>

#include "libpal/string/str_utf.h"

namespace {

constexpr std::array<int8_t, 256> make_hex_table() {
  std::array<int8_t, 256> t{};
  for (int i = 0; i < 256; i++) t[i] = -1;
  for (int i = 0; i < 10; i++) t['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; i++) {
    t['a' + i] = static_cast<int8_t>(10 + i);
    t['A' + i] = static_cast<int8_t>(10 + i);
  }
  return t;
}

// Built at compile time: no first-use race between threads.
constexpr std::array<int8_t, 256> kHex = make_hex_table();

inline bool is_skip(char c) { return c == ' ' || c == '-' || c == '.' || c == ':' || c == '_'; }

}  // namespace

int str_hex_value(int c) { return (c < 0 || c > 255) ? -1 : kHex[static_cast<size_t>(c)]; }

int str_bin_to_hex(const void* bytes, size_t n, char* out, size_t osize) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (out == nullptr || osize == 0) return 0;
  if (bytes == nullptr || osize < 2 * n + 1) {
    out[0] = '\0';
    return 0;
  }
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xF];
  }
  out[2 * n] = '\0';
  return 1;
}

int str_hex_to_bin_sep(const char* hex, const char* sep, void* out) {
  if (hex == nullptr || out == nullptr) return 0;
  uint8_t* w = static_cast<uint8_t*>(out);
  for (const char* p = hex; *p != '\0'; w++) {
    if (p != hex && sep != nullptr) {
      if (*p != *sep) return 1;
      p++;
    }
    const int hi = str_hex_value(static_cast<unsigned char>(p[0]));
    const int lo = hi < 0 ? -1 : str_hex_value(static_cast<unsigned char>(p[1]));
    if (lo < 0) return 1;
    *w = static_cast<uint8_t>(hi * 16 + lo);
    p += 2;
  }
  return 0;
}

int str_hex_to_bin_skip(const char* hex, size_t len, void* out, size_t osize) {
  if (hex == nullptr || out == nullptr || len < 2 || osize <= len / 3) return -1;
  uint8_t* w = static_cast<uint8_t*>(out);
  size_t n = 0;
  for (size_t i = 0; i < len;) {
    if (is_skip(hex[i])) {
      i++;
      continue;
    }
    if (i + 1 >= len) break;  // a last unpaired digit
    const int hi = str_hex_value(static_cast<unsigned char>(hex[i]));
    const int lo = str_hex_value(static_cast<unsigned char>(hex[i + 1]));
    if (hi < 0 || lo < 0 || n >= osize) return -1;
    w[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return static_cast<int>(n);
}

char* str_utf16_to_utf8(const uint16_t* text, char* out, size_t osize) {
  if (out == nullptr || osize == 0) return out;
  out[0] = '\0';
  if (text != nullptr) (void)str_u16_to_u8_buf(text, out, osize);
  return out;
}

uint16_t* str_utf8_to_utf16(const char* text, uint16_t* out, size_t osize) {
  if (out == nullptr || osize == 0) return out;
  memset(out, 0, osize < 4 ? osize : 4);
  if (text != nullptr) (void)str_u8_to_u16_buf(text, out, osize);
  return out;
}

char* str_iconv_to_utf8(const char* code_page, const char* text) {
  (void)code_page;
  (void)text;
  return nullptr;
}
