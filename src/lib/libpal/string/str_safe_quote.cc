// Conditional quoting for the system's text formats, quoting of POSIX shell words, and unquoting.
#include <cstring>

#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

char* str_quote_if(const char* text, const char* set, char q, char* out, size_t len) {
  if (text == nullptr || text[0] == '\0') {
    (void)str_sprintf_s(out, len, "%c%c", q, q);
  } else if (std::strpbrk(text, set) != nullptr && text[0] != q) {
    (void)str_sprintf_s(out, len, "%c%s%c", q, text, q);
  } else {
    (void)str_safecopy(out, len, text);
  }
  return out;
}

char* str_dquote(const char* text, char* out, size_t len) {
  return str_quote_if(text, " \t;", '"', out, len);
}

char* str_squote(const char* text, char* out, size_t len) {
  return str_quote_if(text, " \t;", '\'', out, len);
}

char* str_squote_vars(const char* text, char* out, size_t len) {
  return str_quote_if(text, " \t$%;", '\'', out, len);
}

char* str_dquote_vars(const char* text, char* out, size_t len) {
  return str_quote_if(text, " \t$%;", '"', out, len);
}

char* str_dquote_conf(const char* text, char* out, size_t len) {
  return str_quote_if(text, " #;", '"', out, len);
}

char* str_shell_quote(const char* src, char* out, size_t size) {
  if (src == nullptr || out == nullptr || size == 0) return nullptr;
  size_t pos = 0;
  const char* p = src;
  while (*p != '\0') {
    size_t a = std::strcspn(p, "'");
    size_t b = std::strspn(p + a, "'");
    size_t step = (a > 0 ? a + 2 : 0) + (b == 1 ? 2 : (b > 1 ? b + 2 : 0));
    if (pos + step + 1 > size) return nullptr;
    if (a > 0) {
      out[pos++] = '\'';
      std::memcpy(out + pos, p, a);
      pos += a;
      out[pos++] = '\'';
    }
    if (b == 1) {
      out[pos++] = '\\';
      out[pos++] = '\'';
    } else if (b > 1) {
      out[pos++] = '"';
      std::memset(out + pos, '\'', b);
      pos += b;
      out[pos++] = '"';
    }
    p += a + b;
  }
  out[pos] = '\0';
  return out;
}

namespace {

// Removes one surrounding pair of q when the text is at least two bytes long and both ends are q.
void strip_pair(char* text, char q) {
  size_t n = std::strlen(text);
  if (n >= 2 && text[0] == q && text[n - 1] == q) {
    std::memmove(text, text + 1, n - 2);
    text[n - 2] = '\0';
  }
}

}  // namespace

char* str_unquote(char* text) {
  if (text == nullptr) return nullptr;
  size_t before = 0;
  do {
    before = std::strlen(text);
    str_trim(text);
    strip_pair(text, '"');
    strip_pair(text, '\'');
    str_trim(text);
    strip_pair(text, '"');
    strip_pair(text, '\'');
  } while (std::strlen(text) != before);
  return text;
}
