// Escapes for machine-read output (JSON strings, tab-separated lines, CSV fields), the reader of
// a double-quoted C-escaped text, and the escape reader of the shell's "echo".
#include "libpal/string/str_conv_esc.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_list.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// One escaped piece of at most six bytes.
struct piece {
  char s[8];
  size_t n;
};

piece json_piece(uint8_t c) {
  piece p{};
  const char* named = nullptr;
  switch (c) {
    case '\b': named = "\\b"; break;
    case '\t': named = "\\t"; break;
    case '\n': named = "\\n"; break;
    case '\f': named = "\\f"; break;
    case '\r': named = "\\r"; break;
    case '"': named = "\\\""; break;
    case '\\': named = "\\\\"; break;
    default: break;
  }
  if (named != nullptr) {
    memcpy(p.s, named, 2);
    p.n = 2;
  } else if (c < 0x20) {
    memcpy(p.s, "\\u00", 4);
    p.s[4] = kUpperHex[c >> 4];
    p.s[5] = kUpperHex[c & 0xF];
    p.n = 6;
  } else {
    p.s[0] = static_cast<char>(c);
    p.n = 1;
  }
  return p;
}

piece tab_piece(uint8_t c) {
  piece p{};
  char named = 0;
  switch (c) {
    case '\0': named = '0'; break;
    case '\b': named = 'b'; break;
    case '\t': named = 't'; break;
    case '\n': named = 'n'; break;
    case '\f': named = 'f'; break;
    case '\r': named = 'r'; break;
    case '\\': named = '\\'; break;
    default: break;
  }
  if (named != 0) {
    p.s[0] = '\\';
    p.s[1] = named;
    p.n = 2;
  } else if (c < 0x20) {
    p.s[0] = '\\';
    p.s[1] = static_cast<char>(c);
    p.n = 2;
  } else {
    p.s[0] = static_cast<char>(c);
    p.n = 1;
  }
  return p;
}

// The engine shared by both escapes: measure (out NULL), unbounded write (size 0), or append to
// the text in out of size bytes, where a piece that does not fit empties out and gives -1.
template <piece (*Esc)(uint8_t)>
int64_t escape_imp(const void* bytes, size_t len, char* out, size_t size) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  size_t total = 1;
  for (size_t i = 0; i < len; ++i) total += Esc(b[i]).n;
  if (out == nullptr) return static_cast<int64_t>(total);
  if (size == 0) {
    char* w = out;
    for (size_t i = 0; i < len; ++i) {
      piece p = Esc(b[i]);
      memcpy(w, p.s, p.n);
      w += p.n;
    }
    *w = '\0';
    return static_cast<int64_t>(total);
  }
  size_t pos = os_strnlen(out, size);
  for (size_t i = 0; i < len; ++i) {
    piece p = Esc(b[i]);
    if (pos + p.n + 1 > size) {
      // The strict append reports the truncation, empties out and logs the needed size.
      p.s[p.n] = '\0';
      (void)str_safecat(out, size, p.s);
      return -1;
    }
    memcpy(out + pos, p.s, p.n);
    pos += p.n;
    out[pos] = '\0';
  }
  return static_cast<int64_t>(total);
}

char* escape_dup(const char* src, size_t len,
                 int64_t (*imp)(const void*, size_t, char*, size_t)) {
  if (src == nullptr) len = 0;
  int64_t need = imp(src != nullptr ? src : "", len, nullptr, 0);
  auto* out = static_cast<char*>(os_malloc(static_cast<size_t>(need)));
  if (out == nullptr) return nullptr;
  (void)imp(src != nullptr ? src : "", len, out, 0);
  return out;
}

}  // namespace

int64_t str_escape_json_imp(const void* bytes, size_t len, char* out, size_t size) {
  return escape_imp<json_piece>(bytes, len, out, size);
}

int64_t str_escape_tab_imp(const void* bytes, size_t len, char* out, size_t size) {
  return escape_imp<tab_piece>(bytes, len, out, size);
}

char* str_escape_json(const char* src, char* dst, size_t size) {
  PL_ASSERT_T("pal", dst != nullptr, "dst!=NULL");
  if (size == 0) return dst;
  dst[0] = '\0';
  if (src != nullptr && src[0] != '\0') (void)str_escape_json_imp(src, strlen(src), dst, size);
  return dst;
}

char* str_escape_json_dup(const char* src) {
  return escape_dup(src, src != nullptr ? strlen(src) : 0, str_escape_json_imp);
}

char* str_escape_tab_buf(const char* src, char* dst, size_t size) {
  PL_ASSERT_T("pal", dst != nullptr, "dst!=NULL");
  if (size == 0) return dst;
  dst[0] = '\0';
  if (src != nullptr && src[0] != '\0') (void)str_escape_tab_imp(src, strlen(src), dst, size);
  return dst;
}

char* str_escape_tab_ndup(const char* src, size_t len) {
  return escape_dup(src, len, str_escape_tab_imp);
}

char* str_escape_tab_dup(const char* src) {
  return escape_dup(src, src != nullptr ? strlen(src) : 0, str_escape_tab_imp);
}

char* str_escape_tab_zz_buf(const char* list, size_t max, char* out, size_t size) {
  PL_ASSERT_T("pal", out != nullptr, "out!=NULL");
  if (size == 0) return out;
  out[0] = '\0';
  int64_t n = list != nullptr ? str_zz_len(list, max) : -1;
  if (n > 0) {
    (void)str_escape_tab_imp(list, static_cast<size_t>(n) + 2, out, size);
    return out;
  }
  if (n < 0) {
    // The list has no end within max bytes: only a bounded head of it is printed.
    char head[64] = "";
    if (list != nullptr) {
      size_t limit = max == 0 ? 65536 : max;
      size_t k = os_strnlen(list, limit < sizeof(head) - 1 ? limit : sizeof(head) - 1);
      memcpy(head, list, k);
      head[k] = '\0';
    }
    LOGE("pal", "[%s] error: not zz end", head);
    pl_dump_stack();
  }
  (void)str_safecopy(out, size, "\\0\\0");
  return out;
}

char* str_escape_csv(const char* src, char* dst, size_t dsize) {
  PL_ASSERT_T("pal", dst != nullptr, "dst!=NULL");
  size_t len = src != nullptr ? strlen(src) : 0;
  size_t nsize = static_cast<size_t>(str_escape_json_imp(src != nullptr ? src : "", len, nullptr, 0));
  PL_CHK_ASSERT("pal", dsize >= (nsize + 2), dst);
  dst[0] = '\0';
  if (len == 0) return dst;
  (void)str_escape_json_imp(src, len, dst, 0);
  if (dst[0] != '"' && strchr(dst, ',') != nullptr) {
    size_t n = nsize - 1;
    memmove(dst + 1, dst, n);
    dst[0] = '"';
    dst[n + 1] = '"';
    dst[n + 2] = '\0';
  }
  return dst;
}

char* str_escape_csv_dup(const char* src) {
  size_t len = src != nullptr ? strlen(src) : 0;
  size_t nsize = static_cast<size_t>(str_escape_json_imp(src != nullptr ? src : "", len, nullptr, 0));
  auto* out = static_cast<char*>(os_malloc(nsize + 2));
  if (out == nullptr) return nullptr;
  return str_escape_csv(src, out, nsize + 2);
}

char* str_unescape_dquote_dup(const char* text) {
  if (text == nullptr) return nullptr;
  char* s = str_unescape_cstr_dup(text, nullptr);
  if (s == nullptr) return nullptr;
  size_t n = strlen(s);
  if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
    memmove(s, s + 1, n - 2);
    s[n - 2] = '\0';
  }
  return s;
}

int str_echo_escape_chr(const char** cursor) {
  const char* p = *cursor;
  int value = 0;
  int digits = 0;
  while (digits < 3 && p[digits] >= '0' && p[digits] <= '7') {
    value = value * 8 + (p[digits] - '0');
    ++digits;
  }
  if (digits > 0) {
    if (value < 256) {
      *cursor = p + digits;
      return value;
    }
    *cursor = p + 2;  // three digits from "400" up: the first two only
    return value / 8;
  }
  static constexpr char kLetters[] = "abfnrtv\\";
  static constexpr char kBytes[] = "\a\b\f\n\r\t\v\\";
  if (*p != '\0') {
    const char* hit = strchr(kLetters, *p);
    if (hit != nullptr) {
      *cursor = p + 1;
      return static_cast<unsigned char>(kBytes[hit - kLetters]);
    }
  }
  return '\\';
}
