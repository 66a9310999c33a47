// One-line heads of texts for log lines and messages.
#include "libpal/string/str_head.h"

#include <cstring>

#include "libpal/string/internal/str_safe_check.h"

char* str_get_head(const char* text, char* buf, size_t size) {
  if (text == nullptr) str_safe_fault("text != NULL");
  str_safe_check_dst(buf, size);
  size_t n = strnlen(text, size - 1);
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') buf[out++] = c;
  }
  buf[out] = '\0';
  return buf;
}
