// New texts built from old ones and the in-place edits of the text tools (trimming, deletions,
// case conversion, cuts).
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

inline bool is_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_quote(unsigned char c) { return c == '"' || c == '\''; }

// Removes, from the end and then from the start, bytes below 128 that satisfy pred or equal c.
// A byte of 128 or more stops the trim on its side.
template <typename Pred>
char* trim_imp(char* s, Pred pred, int c) {
  if (s == nullptr) return s;
  auto drop = [&](unsigned char b) { return b < 128 && (pred(b) || (c >= 0 && b == c)); };
  size_t n = strlen(s);
  while (n > 0 && drop(static_cast<unsigned char>(s[n - 1]))) n--;
  s[n] = '\0';
  size_t i = 0;
  while (i < n && drop(static_cast<unsigned char>(s[i]))) i++;
  if (i > 0) memmove(s, s + i, n - i + 1);
  return s;
}

char* delete_if(char* s, const char* set, char one) {
  if (s == nullptr) return s;
  char* w = s;
  for (const char* r = s; *r != '\0'; r++) {
    const bool del = set ? strchr(set, *r) != nullptr : *r == one;
    if (!del) *w++ = *r;
  }
  *w = '\0';
  return s;
}

}  // namespace

char* str_copy_from_mem(char* buf, size_t bsize, const void* bytes, size_t len) {
  if (buf == nullptr || bsize == 0) return buf;
  if (len >= bsize) {
    LOGE("pal", "len >= bsize len=%u bsize=%u", static_cast<unsigned>(len),
         static_cast<unsigned>(bsize));
    pl_dump_stack();
    len = bsize - 1;
  }
  if (len > 0) memcpy(buf, bytes, len);
  buf[len] = '\0';
  return buf;
}

char* str_concat_dup(const char* a, const char* b) {
  if (a == nullptr) return nullptr;
  if (b == nullptr) return os_strdup(a);
  const size_t n = strlen(a), m = strlen(b);
  char* out = static_cast<char*>(os_malloc(n + m + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, a, n);
  memcpy(out + n, b, m + 1);
  return out;
}

char* str_dup_add_chr(const char* s, int c) {
  if (s == nullptr || c == 0) return nullptr;
  const size_t n = strlen(s);
  char* out = static_cast<char*>(os_malloc(n + 2));
  if (out == nullptr) return nullptr;
  memcpy(out, s, n);
  out[n] = static_cast<char>(c);
  out[n + 1] = '\0';
  return out;
}

char* str_crlf_dup(const char* s) {
  if (s == nullptr) return nullptr;
  size_t need = 1;
  for (const char* p = s; *p != '\0'; p++) {
    if (*p == '\r' && p[1] == '\n') {
      need += 2;
      p++;
    } else {
      need += (*p == '\r' || *p == '\n') ? 2 : 1;
    }
  }
  char* out = static_cast<char*>(os_malloc(need));
  if (out == nullptr) return nullptr;
  char* w = out;
  for (const char* p = s; *p != '\0'; p++) {
    if (*p == '\r' || *p == '\n') {
      if (*p == '\r' && p[1] == '\n') p++;
      *w++ = '\r';
      *w++ = '\n';
    } else {
      *w++ = *p;
    }
  }
  *w = '\0';
  return out;
}

char* str_skip_bom(const char* s) {
  if (s != nullptr && static_cast<unsigned char>(s[0]) == 0xEF &&
      static_cast<unsigned char>(s[1]) == 0xBB && static_cast<unsigned char>(s[2]) == 0xBF) {
    return const_cast<char*>(s + 3);
  }
  return const_cast<char*>(s);
}

char* str_trim(char* s) { return trim_imp(s, is_blank, -1); }
char* str_trim_quote(char* s) { return trim_imp(s, is_quote, -1); }
char* str_trim_chr(char* s, int c) {
  return trim_imp(s, [](unsigned char) { return false; }, static_cast<unsigned char>(c));
}

char* str_rtrim_set(char* s, const char* set) {
  if (s == nullptr || set == nullptr) return s;
  size_t n = strlen(s);
  while (n > 0 && strchr(set, s[n - 1]) != nullptr) n--;
  s[n] = '\0';
  return s;
}

char* str_rtrim_blank(char* s) { return str_rtrim_set(s, " \t\v\f"); }

char* str_rtrim_chr(char* s, int c) {
  if (s == nullptr || c == 0) return s;
  size_t n = strlen(s);
  while (n > 0 && s[n - 1] == static_cast<char>(c)) n--;
  s[n] = '\0';
  return s;
}

char* str_tolower(char* s) {
  for (char* p = s; p != nullptr && *p != '\0'; p++) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  }
  return s;
}

char* str_toupper(char* s) {
  for (char* p = s; p != nullptr && *p != '\0'; p++) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 32);
  }
  return s;
}

void str_wipe(char* s) {
  if (s == nullptr) return;
  pl_wipe(s, strlen(s));
}

char* str_remove_chars(char* s, const char* set) { return set ? delete_if(s, set, 0) : s; }
char* str_delchar(char* s, int c) { return c ? delete_if(s, nullptr, static_cast<char>(c)) : s; }
char* str_delchars(char* s, const char* set) { return set ? delete_if(s, set, 0) : s; }

char* str_rdelchar(char* str, int c) {
  PL_ASSERT_T("pal", str != nullptr, "str!=NULL");
  char* p = c ? strrchr(str, c) : nullptr;
  if (p != nullptr) memmove(p, p + 1, strlen(p + 1) + 1);
  return str;
}

char* str_squeeze_chr(char* s, int c) {
  if (s == nullptr || c == 0) return s;
  char* w = s;
  for (const char* r = s; *r != '\0'; r++) {
    if (*r == static_cast<char>(c) && w > s && w[-1] == static_cast<char>(c)) continue;
    *w++ = *r;
  }
  *w = '\0';
  return s;
}

char* str_strip_ends(char* s) {
  if (s == nullptr) return s;
  const size_t n = strlen(s);
  if (n <= 2) {
    s[0] = '\0';
    return s;
  }
  memmove(s, s + 1, n - 2);
  s[n - 2] = '\0';
  return s;
}

char* str_strip_pair(char* s, int first, int last) {
  return str_is_wrapped(s, first, last) ? str_strip_ends(s) : s;
}

char* str_remove_suffix(char* s, const char* suffix) {
  if (str_end_with(s, suffix)) s[strlen(s) - strlen(suffix)] = '\0';
  return s;
}

int str_remove_first(char* s, const char* sub) {
  if (s == nullptr || sub == nullptr) return 0;
  if (*sub == '\0') return 1;
  char* p = strstr(s, sub);
  if (p == nullptr) return 0;
  const size_t m = strlen(sub);
  memmove(p, p + m, strlen(p + m) + 1);
  return 1;
}

char* str_cut(char* s, size_t offset, size_t count) {
  if (s == nullptr) return s;
  const size_t n = strlen(s);
  if (offset >= n) return s;
  if (count > n - offset) count = n - offset;
  memmove(s + offset, s + offset + count, n - offset - count + 1);
  return s;
}

char* str_cut_copy(char* out, const char* s, size_t offset, size_t count) {
  if (out == nullptr || s == nullptr) return out;
  const size_t n = strlen(s);
  if (offset >= n) {
    memmove(out, s, n + 1);
    return out;
  }
  if (count > n - offset) count = n - offset;
  memmove(out, s, offset);
  memmove(out + offset, s + offset + count, n - offset - count + 1);
  return out;
}

char* str_reverse(char* s) {
  if (s == nullptr) return s;
  for (size_t i = 0, j = strlen(s); i + 1 < j; i++, j--) {
    const char t = s[i];
    s[i] = s[j - 1];
    s[j - 1] = t;
  }
  return s;
}

char* str_rejoin(char* s, const char* seps) {
  if (s == nullptr || seps == nullptr || *seps == '\0') return s;
  // The pieces are read from a copy, each ended in place by a NUL over its separator.
  const qv::heap_ptr<char> copy(os_strdup(s));
  if (copy == nullptr) return s;
  char* const orig = copy.get();
  const size_t size = strlen(orig) + 1;
  s[0] = '\0';
  for (char* piece = orig;;) {
    char* const end = piece + strcspn(piece, seps);
    const bool last = *end == '\0';
    *end = '\0';
    if (piece != orig && str_safecat(s, size, seps) != 0) break;
    if (str_safecat(s, size, piece) != 0) break;
    if (last) break;
    piece = end + 1;
  }
  return s;
}

int str_add_chr_not_exist_tail(char* s, size_t slen, int c) {
  size_t len = strlen(s);
  PL_CHK_ASSERT_T("pal", len + 1 <= slen || slen >= 2, "len+1 <= slen || slen >= 2", -1);
  if (slen < 2) return -1;
  if (len + 1 > slen) {
    len = slen - 1;
    s[len] = '\0';
  }
  if (len > 0 && s[len - 1] == static_cast<char>(c)) return 0;
  if (len + 2 <= slen) {
    s[len] = static_cast<char>(c);
    s[len + 1] = '\0';
  } else {
    s[len - 1] = static_cast<char>(c);
  }
  return 0;
}
