// Path cleaning and conversion: separators, quotes, "file://" prefixes and drive letters.
#include <cstring>
#include <cwchar>

#include "libpal/comm/verror.h"
#include "libpal/string/str_conv_repl.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

inline bool is_sep(char c) { return c == '/' || c == '\\'; }

char* squeeze(char* s, char c) { return str_squeeze_chr(s, c); }

}  // namespace

char* path_clean(char* text) {
  if (text == nullptr) return text;
  str_trim(text);
  str_unquote(text);
  str_replace_chr(text, '\\', '/');
  if (str_all_chr(text, '/')) {
    text[1] = '\0';
    return text;
  }
  if (strncmp(text, "file://", 7) == 0) memmove(text, text + 7, strlen(text + 7) + 1);
  return squeeze(text, '/');
}

char* path_clean_copy(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return nullptr;
  if (str_safecopy(out, size, text ? text : "") != 0) {
    os_set_errno_verr(PATH_E_TOO_LONG);
    return nullptr;
  }
  return path_clean(out);
}

char* path_sep_normalize(char* text, int sep) {
  if (text == nullptr) return text;
  const char other = sep == '/' ? '\\' : '/';
  str_replace_chr(text, other, static_cast<char>(sep));
  return squeeze(text, static_cast<char>(sep));
}

char* path_to_slash(char* text) { return path_sep_normalize(text, '/'); }

wchar_t* wcs_path_to_backslash(wchar_t* text) {
  if (text == nullptr) return text;
  wchar_t* w = text;
  for (const wchar_t* r = text; *r != L'\0'; r++) {
    const wchar_t c = *r == L'/' ? L'\\' : *r;
    if (c == L'\\' && w > text && w[-1] == L'\\') continue;
    *w++ = c;
  }
  *w = L'\0';
  return text;
}

int path_drive_to_dir(char* text, size_t size) {
  if (text == nullptr) return -1;
  const size_t len = strlen(text);
  if (len < 2 || text[1] != ':' || len + 2 > size) return -1;
  memmove(text + 1, text, len + 1);
  text[0] = '/';
  text[2] = '_';
  return static_cast<int>(len + 1);
}

char* path_to_unix_inplace(char* text, size_t size) {
  if (text == nullptr) return nullptr;
  str_trim(text);
  str_replace_chr(text, '\\', '/');
  squeeze(text, '/');
  if (text[0] == '/' && text[1] != '\0' && text[2] == ':') {
    text[2] = '_';
  } else if (text[0] != '\0' && text[1] == ':') {
    if (path_drive_to_dir(text, size) < 0) {
      os_set_errno_verr(PATH_E_TOO_LONG);
      return nullptr;
    }
  }
  return text;
}

char* path_to_unix(const char* text, char* out, size_t size) {
  if (out == nullptr || size == 0) return nullptr;
  if (str_safecopy(out, size, text ? text : "") != 0) {
    os_set_errno_verr(PATH_E_TOO_LONG);
    return nullptr;
  }
  return path_to_unix_inplace(out, size);
}

char* str_dquote_inplace(char* text, size_t size) {
  if (text == nullptr || size == 0) return text;
  char copy[PATH_BUF_SIZE];
  if (str_safecopy(copy, sizeof copy, text) != 0) return text;
  return str_dquote(copy, text, size);
}

char* str_dquote_buf(const char* text, char* out, size_t size) { return str_dquote(text, out, size); }

char* path_unquote(char* text) {
  if (text == nullptr) return text;
  str_unquote(text);
  return str_replace_chr(text, '\\', '/');
}

char* url_unquote(char* text) { return path_unquote(text); }

char* path_del_sep_tail(char* text) {
  if (text == nullptr) return text;
  const size_t n = strlen(text);
  if (n > 1 && is_sep(text[n - 1])) text[n - 1] = '\0';
  return text;
}
