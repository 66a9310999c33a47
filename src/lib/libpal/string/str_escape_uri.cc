// Percent escaping and unescaping of URL query values and URI paths.
#include "libpal/string/str_escape_uri.h"

#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool in_args_set(unsigned char c) {
  return c < 32 || c >= 127 || c == ' ' || c == '#' || c == '%' || c == '&' || c == '+' ||
         c == ';' || c == '=' || c == '?';
}

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The three-state decoder behind both unescapers; out holds at least strlen(text) + 1 bytes.
void unescape_imp(const char* text, char* out, bool uri) {
  int state = 0;
  int hi = 0;
  char* w = out;
  for (const char* p = text;; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (state == 0) {
      if (c == '%') {
        state = 1;
        continue;
      }
      *w++ = static_cast<char>(c);
      if (c == '\0') return;
      if (uri && c == '?') break;
    } else if (state == 1) {
      const int v = hex_val(c);
      if (v >= 0) {
        hi = v;
        state = 2;
        continue;
      }
      *w++ = static_cast<char>(c);
      if (c == '\0') return;
      state = 0;
    } else {
      if (c == '\0') break;
      const int v = hex_val(c);
      state = 0;
      if (v < 0) continue;
      const char b = static_cast<char>(hi * 16 + v);
      *w++ = b;
      if (uri && b == '?') break;
    }
  }
  *w = '\0';
}

}  // namespace

size_t str_escape_uri_imp(char* out, const char* text, size_t len, int set) {
  (void)set;  // every set number escapes the argument set
  size_t need = 1;
  for (size_t i = 0; i < len; i++) need += in_args_set(static_cast<unsigned char>(text[i])) ? 3 : 1;
  if (out == nullptr) return need;
  char* w = out;
  for (size_t i = 0; i < len; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (in_args_set(c)) {
      *w++ = '%';
      *w++ = kHexUpper[c >> 4];
      *w++ = kHexUpper[c & 0xF];
    } else {
      *w++ = static_cast<char>(c);
    }
  }
  *w = '\0';
  return need;
}

int str_escape_url_args(const char* text, char* out, size_t bsize) {
  if (out == nullptr || bsize == 0 || text == nullptr) return -1;
  out[0] = '\0';
  const size_t len = strlen(text);
  const size_t rlen = str_escape_uri_imp(nullptr, text, len, STR_ESC_SET_ARGS);
  PL_CHK_ASSERT_T("pal", rlen <= bsize, "rlen<=bsize", -1);
  str_escape_uri_imp(out, text, len, STR_ESC_SET_ARGS);
  return 0;
}

char* str_escape_uri_dup(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t len = strlen(text);
  const size_t need = str_escape_uri_imp(nullptr, text, len, STR_ESC_SET_ARGS);
  char* out = static_cast<char*>(os_malloc0(need));
  if (out != nullptr) str_escape_uri_imp(out, text, len, STR_ESC_SET_ARGS);
  return out;
}

int str_unescape_url_args(const char* text, char* out, size_t bsize) {
  if (out == nullptr || bsize == 0 || text == nullptr) return -1;
  out[0] = '\0';
  const size_t len = strlen(text) + 1;
  PL_CHK_ASSERT_T("pal", len <= bsize, "len<=bsize", -1);
  unescape_imp(text, out, false);
  return 0;
}

int str_unescape_uri(const char* text, char* out, size_t bsize) {
  if (out == nullptr || bsize == 0 || text == nullptr) return -1;
  out[0] = '\0';
  const size_t len = strlen(text) + 1;
  PL_CHK_ASSERT_T("pal", len <= bsize, "len<=bsize", -1);
  unescape_imp(text, out, true);
  return 0;
}
