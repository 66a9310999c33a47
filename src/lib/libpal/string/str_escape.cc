// Reading of backslash escapes: one decoded byte at a time, and whole texts into a buffer, a new
// text or in place.
#include "libpal/string/str_escape.h"

#include <cstdint>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_tbuf.h"

namespace {

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void log_unknown(unsigned char c) {
  if (c >= 33 && c <= 126) {
    LOGE("pal", "unknown escape sequence: '\\%c'\n", c);
  } else {
    LOGE("pal", "unknown escape sequence: '\\x%x'", c);
  }
  pl_dump_stack();
}

// Calls put(byte) for each decoded byte of text; returns the decoded length.
template <typename Put>
size_t decode(const char* text, Put put) {
  size_t n = 0;
  const char* p = text;
  for (int v; (v = str_unescape_get_chr(&p)) >= 0; n++) put(static_cast<char>(v & 0xFF));
  return n;
}

}  // namespace

int str_unescape_get_chr(const char** cursor) {
  const char* p = *cursor;
  if (*p == '\0') return -1;
  if (*p != '\\') {
    *cursor = p + 1;
    return static_cast<unsigned char>(*p);
  }
  p++;
  const unsigned char c = static_cast<unsigned char>(*p);
  int v;
  switch (c) {
    case 'a': v = 7; break;
    case 'b': v = 8; break;
    case 'e': v = 27; break;
    case 'f': v = 12; break;
    case 'n': v = 10; break;
    case 'r': v = 13; break;
    case 't': v = 9; break;
    case 'v': v = 11; break;
    case '"': case '\'': case '?': case '\\': v = c; break;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      v = 0;
      for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++, p++) v = v * 8 + (*p - '0');
      *cursor = p;
      return v;
    }
    case 'x': case 'u': case 'U': {
      uint32_t acc = 0;
      for (p++; hex_val(static_cast<unsigned char>(*p)) >= 0; p++) {
        acc = acc * 16 + static_cast<uint32_t>(hex_val(static_cast<unsigned char>(*p)));
      }
      *cursor = p;
      return static_cast<int>(acc & 0x7FFFFFFF);
    }
    case '\0':
      log_unknown(0);
      *cursor = p;
      return -1;
    default:
      log_unknown(c);
      v = c;
      break;
  }
  *cursor = p + 1;
  return v;
}

char* str_unescape_cstr_buf(const char* text, char* buf, size_t blen, size_t* len) {
  if (buf == nullptr || blen == 0) return buf;
  buf[0] = '\0';
  if (len != nullptr) *len = 1;
  if (text == nullptr) return buf;
  size_t w = 0;
  bool over = false;
  const size_t n = decode(text, [&](char b) {
    if (w + 1 < blen) buf[w++] = b; else over = true;
  });
  if (over) {
    LOGE("pal", "blen=%d error: too small", static_cast<int>(blen));
    pl_dump_stack();
    buf[0] = '\0';
    return buf;
  }
  buf[n] = '\0';
  if (len != nullptr) *len = n + 1;
  return buf;
}

char* str_unescape_cstr_dup(const char* text, size_t* len) {
  if (len != nullptr) *len = 1;
  if (text == nullptr) return nullptr;
  str_tbuf* tb = str_tbuf_new();
  if (tb == nullptr) return nullptr;
  bool ok = true;
  const size_t n = decode(text, [&](char b) { ok = ok && str_tbuf_append(tb, &b, 1) == 0; });
  if (!ok || n == 0) {
    str_tbuf_free(tb);
    return nullptr;
  }
  if (len != nullptr) *len = n + 1;
  return str_tbuf_detach(tb);
}

char* str_unescape_cstr_inplace(char* text, size_t* len) {
  if (len != nullptr) *len = 1;
  if (text == nullptr) return text;
  // Every escape takes at least two bytes and gives one, so writing never overtakes reading.
  size_t w = 0;
  const size_t n = decode(text, [&](char b) { text[w++] = b; });
  text[n] = '\0';
  if (len != nullptr) *len = n + 1;
  return text;
}
