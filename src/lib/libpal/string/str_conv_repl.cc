// Substring and character replacement.
#include "libpal/string/str_conv_repl.h"

#include <cstring>

#include "libpal/env/malloc.h"

char* str_replace_imp(const char* text, const char* from, const char* to, size_t max, char* out,
                      size_t size) {
  if (text == nullptr || from == nullptr || to == nullptr || from[0] == '\0') return nullptr;
  size_t from_len = strlen(from);
  size_t to_len = strlen(to);
  size_t count = 0;
  for (const char* p = strstr(text, from); p != nullptr && (max == 0 || count < max);
       p = strstr(p + from_len, from))
    ++count;
  size_t text_len = strlen(text);
  // Result length: text_len + count * (to_len - from_len), computed without wrapping.
  size_t len = text_len - count * from_len;
  if (to_len > 0 && count > (SIZE_MAX - len - 1) / to_len) return nullptr;
  len += count * to_len;
  if (out == nullptr) {
    out = static_cast<char*>(os_malloc(len + 1));
    if (out == nullptr) return nullptr;
  } else if (len + 1 > size) {
    return nullptr;
  }
  char* w = out;
  const char* r = text;
  for (size_t i = 0; i < count; ++i) {
    const char* hit = strstr(r, from);
    size_t pre = static_cast<size_t>(hit - r);
    memcpy(w, r, pre);
    w += pre;
    memcpy(w, to, to_len);
    w += to_len;
    r = hit + from_len;
  }
  size_t rest = strlen(r);
  memcpy(w, r, rest + 1);
  return out;
}

char* str_replace_buf(const char* text, const char* from, const char* to, char* out, size_t size) {
  if (out == nullptr) return nullptr;
  return str_replace_imp(text, from, to, 0, out, size);
}

char* str_relace(const char* text, const char* from, const char* to) {
  return str_replace_imp(text, from, to, 0, nullptr, 0);
}

char* str_replace_chr(char* text, char old, char c) {
  if (text == nullptr) return nullptr;
  for (char* p = text; *p; ++p)
    if (*p == old) *p = c;
  return text;
}

wchar_t* wcs_replace_chr(wchar_t* text, wchar_t old, wchar_t c) {
  if (text == nullptr) return nullptr;
  for (wchar_t* p = text; *p; ++p)
    if (*p == old) *p = c;
  return text;
}

char* str_set_last_chr(char* text, char c) {
  if (text != nullptr && text[0] != '\0') text[strlen(text) - 1] = c;
  return text;
}
