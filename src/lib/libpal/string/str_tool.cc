// Substrings, fields, tokens, comparisons, searches and word lists of the text tools.
#include "libpal/string/str_tool.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

inline unsigned char lc(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

inline bool is_word_chr(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Compares n bytes ignoring ASCII case only.
bool ieq_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (lc(static_cast<unsigned char>(a[i])) != lc(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Start of piece n of s cut with the strsep rules (empty pieces counted); NULL when absent.
const char* field_at(const char* s, const char* seps, int n, size_t* len) {
  const char* p = s;
  for (int i = 0; i < n; i++) {
    p += strcspn(p, seps);
    if (*p == '\0') return nullptr;
    p++;
  }
  *len = strcspn(p, seps);
  return p;
}

char* find_word(const char* s, const char* word, bool icase) {
  if (s == nullptr || word == nullptr || *word == '\0') return nullptr;
  const size_t wl = strlen(word);
  for (const char* p = s; *p != '\0'; p++) {
    const bool hit = icase ? ieq_n(p, word, wl) : strncmp(p, word, wl) == 0;
    if (!hit) continue;
    if (p > s && is_word_chr(static_cast<unsigned char>(p[-1]))) continue;
    if (is_word_chr(static_cast<unsigned char>(p[wl]))) continue;
    return const_cast<char*>(p);
  }
  return nullptr;
}

int in_list(const char* word, const char* list, int sep, bool icase) {
  if (word == nullptr || list == nullptr) return -1;
  const size_t wl = strlen(word);
  const char* p = list;
  for (;;) {
    const char* e = strchr(p, sep);
    const size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    if (n == wl && (icase ? ieq_n(p, word, n) : strncmp(p, word, n) == 0)) return 0;
    if (e == nullptr) return -1;
    p = e + 1;
  }
}

// Token n of one line (strtok rules) as a new trimmed text, or NULL.
char* line_token_dup(const char* line, size_t len, const char* seps, int n) {
  char* copy = os_strndup(line, len);
  if (copy == nullptr) return nullptr;
  char* tok = str_get_nth_token(copy, seps, n);
  char* out = tok ? os_strdup(str_trim(tok)) : nullptr;
  os_free(copy);
  return out;
}

}  // namespace

char* str_substr_buf(const char* srcstr, size_t start, size_t length, char* buf, size_t bsize) {
  PL_ASSERT("pal", srcstr != NULL);
  PL_ASSERT("pal", length > 0);
  if (buf == nullptr || bsize == 0) return buf;
  buf[0] = '\0';
  const size_t slen = strlen(srcstr);
  if (start >= slen) return buf;
  size_t n = slen - start;
  if (n > length) n = length;
  if (n > bsize - 1) n = bsize - 1;
  memcpy(buf, srcstr + start, n);
  buf[n] = '\0';
  return buf;
}

char* str_substr(const char* srcstr, size_t start, size_t length) {
  PL_ASSERT("pal", srcstr != NULL);
  PL_ASSERT("pal", length > 0);
  const size_t slen = strlen(srcstr);
  if (start >= slen) return nullptr;
  size_t n = slen - start;
  if (n > length) n = length;
  return os_strndup(srcstr + start, n);
}

char* str_get_sep_max_substr_buf(const char* s, int c, char* buf, size_t blen) {
  PL_ASSERT_T("pal", blen >= 2, "blen>=2");
  str_safecopy2(buf, blen, s ? s : "");
  char* last = strrchr(buf, c);
  if (last != nullptr && c != '\0') *last = '\0';
  return buf;
}

char* str_get_nth_token(char* s, const char* seps, int n) {
  if (s == nullptr || seps == nullptr || n < 0) return nullptr;
  char* save = nullptr;
  char* tok = strtok_r(s, seps, &save);
  for (int i = 0; tok != nullptr && i < n; i++) tok = strtok_r(nullptr, seps, &save);
  return tok;
}

char* str_get_nth_token_dup(const char* s, const char* seps, int n) {
  if (s == nullptr) return nullptr;
  char* copy = os_strdup(s);
  if (copy == nullptr) return nullptr;
  char* tok = str_get_nth_token(copy, seps, n);
  char* out = tok ? os_strdup(tok) : nullptr;
  os_free(copy);
  return out;
}

char* str_get_field(const char* s, const char* seps, int n, char* out, size_t osize) {
  if (s == nullptr || seps == nullptr || out == nullptr || osize == 0 || n < 0) return nullptr;
  size_t len = 0;
  const char* f = field_at(s, seps, n, &len);
  if (f == nullptr || len + 1 > osize) return nullptr;
  memcpy(out, f, len);
  out[len] = '\0';
  return out;
}

int str_get_key_and_val(const char* s, const char* seps, char* key, size_t ksize, char* val,
                        size_t vsize) {
  if (str_get_field(s, seps, 0, key, ksize) == nullptr) return -1;
  if (str_get_field(s, seps, 1, val, vsize) == nullptr) return -1;
  return 0;
}

const char* str_ctok(const char* s, const char* seps, char* out, size_t osize) {
  const size_t n = strcspn(s, seps);
  if (out == nullptr || n + 1 > osize) {
    char head[32];
    str_get_head(s, head, sizeof head);
    LOGE("pal", "need_len=%d req_len=%d head=[%s]\n", static_cast<int>(n + 1),
         static_cast<int>(osize), head);
    pl_dump_stack();
    return nullptr;
  }
  memcpy(out, s, n);
  out[n] = '\0';
  return s + n;
}

char* str_sep_str(char** cursor, const char* delim) {
  if (cursor == nullptr || *cursor == nullptr || delim == nullptr || *delim == '\0') return nullptr;
  char* tok = *cursor;
  char* hit = strstr(tok, delim);
  if (hit == nullptr) {
    *cursor = nullptr;
  } else {
    *hit = '\0';
    *cursor = hit + strlen(delim);
  }
  return tok;
}

char* str_lines_find_col(const char* text, const char* seps, const char* word, int a, int b) {
  if (text == nullptr || seps == nullptr || word == nullptr) return nullptr;
  for (const char* line = text; *line != '\0';) {
    const char* nl = strchr(line, '\n');
    const size_t len = nl ? static_cast<size_t>(nl - line) : strlen(line);
    char* key = line_token_dup(line, len, seps, a);
    const bool match = key != nullptr && strcmp(key, word) == 0;
    os_free(key);
    if (match) {
      // A matching line without token b does not end the search: a later line may supply it.
      char* val = line_token_dup(line, len, seps, b);
      if (val != nullptr) return val;
    }
    if (nl == nullptr) break;
    line = nl + 1;
  }
  return nullptr;
}

char* str_lines_find_token(const char* text, const char* substr, const char* seps, int n) {
  if (text == nullptr || substr == nullptr || seps == nullptr) return nullptr;
  for (const char* line = text; *line != '\0';) {
    const char* nl = strchr(line, '\n');
    const size_t len = nl ? static_cast<size_t>(nl - line) : strlen(line);
    const size_t sl = strlen(substr);
    bool holds = false;
    for (size_t i = 0; i + sl <= len && !holds; i++) holds = strncmp(line + i, substr, sl) == 0;
    if (holds) return line_token_dup(line, len, seps, n);
    if (nl == nullptr) break;
    line = nl + 1;
  }
  return nullptr;
}

int str_iequal(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (;; a++, b++) {
    if (lc(static_cast<unsigned char>(*a)) != lc(static_cast<unsigned char>(*b))) return 0;
    if (*a == '\0') return 1;
  }
}

int str_start_with(const char* s, const char* prefix) {
  if (s == nullptr || prefix == nullptr) return 0;
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

int str_istart_with(const char* s, const char* prefix) {
  if (s == nullptr || prefix == nullptr) return 0;
  for (; *prefix != '\0'; s++, prefix++) {
    if (*s == '\0') return 0;
    if (lc(static_cast<unsigned char>(*s)) != lc(static_cast<unsigned char>(*prefix))) return 0;
  }
  return 1;
}

int str_end_with(const char* s, const char* suffix) {
  if (s == nullptr || suffix == nullptr) return 0;
  const size_t n = strlen(s), m = strlen(suffix);
  return m <= n && memcmp(s + n - m, suffix, m) == 0;
}

int str_iend_with(const char* s, const char* suffix) {
  if (s == nullptr || suffix == nullptr) return 0;
  const size_t n = strlen(s), m = strlen(suffix);
  return m <= n && ieq_n(s + n - m, suffix, m);
}

int str_is_wrapped(const char* s, int first, int last) {
  if (s == nullptr) return 0;
  const size_t n = strlen(s);
  return n >= 2 && s[0] == static_cast<char>(first) && s[n - 1] == static_cast<char>(last);
}

int str_all_chr(const char* s, int c) {
  if (s == nullptr || *s == '\0') return 0;
  for (; *s != '\0'; s++) {
    if (*s != static_cast<char>(c)) return 0;
  }
  return 1;
}

char* str_istr(const char* pstr, const char* psubstr) {
  PL_ASSERT_T("pal", pstr != nullptr, "pstr!=NULL");
  PL_ASSERT_T("pal", psubstr != nullptr, "psubstr!=NULL");
  const size_t m = strlen(psubstr);
  for (const char* p = pstr;; p++) {
    if (ieq_n(p, psubstr, m) && os_strnlen(p, m) == m) return const_cast<char*>(p);
    if (*p == '\0') return nullptr;
  }
}

char* str_rstr(const char* dst, const char* src) {
  PL_ASSERT("pal", dst);
  PL_ASSERT("pal", src);
  const size_t n = strlen(dst), m = strlen(src);
  if (m > n) return nullptr;
  for (size_t i = n - m + 1; i-- > 0;) {
    if (memcmp(dst + i, src, m) == 0) return const_cast<char*>(dst + i);
  }
  return nullptr;
}

char* str_find_word(const char* s, const char* word) { return find_word(s, word, false); }
char* str_ifind_word(const char* s, const char* word) { return find_word(s, word, true); }

char* str_find_any(const char* s, const char* set) {
  if (s == nullptr || set == nullptr) return nullptr;
  for (; *set != '\0'; set++) {
    const char* p = strchr(s, *set);
    if (p != nullptr) return const_cast<char*>(p);
  }
  return nullptr;
}

char* str_rpbrk(const char* s, const char* set) {
  if (s == nullptr || set == nullptr) return nullptr;
  const char* last = nullptr;
  for (const char* p = s; *p != '\0'; p++) {
    if (strchr(set, *p) != nullptr) last = p;
  }
  return const_cast<char*>(last);
}

size_t str_count_chr(const char* s, int c) {
  size_t n = 0;
  for (; s != nullptr && *s != '\0'; s++) n += (*s == static_cast<char>(c));
  return n;
}

size_t str_count_set(const char* s, const char* set) {
  size_t n = 0;
  for (; s != nullptr && set != nullptr && *s != '\0'; s++) n += (strchr(set, *s) != nullptr);
  return n;
}

int str_in_list(const char* word, const char* list, int sep) { return in_list(word, list, sep, false); }
int str_in_ilist(const char* word, const char* list, int sep) { return in_list(word, list, sep, true); }

int str_zz_index(const char* zz, const char* word) {
  if (zz == nullptr || word == nullptr) return -1;
  int i = 0;
  for (const char* p = zz; *p != '\0'; p += strlen(p) + 1, i++) {
    if (strcmp(p, word) == 0) return i;
  }
  return -1;
}

int str_tokens_has(const char* s, const char* seps, const char* word) {
  if (s == nullptr || seps == nullptr || word == nullptr) return -1;
  for (const char* p = s;;) {
    const size_t n = strcspn(p, seps);
    char* item = os_strndup(p, n);
    if (item == nullptr) return -1;
    const bool eq = strcmp(str_trim(item), word) == 0;
    os_free(item);
    if (eq) return 0;
    if (p[n] == '\0') return -1;
    p += n + 1;
  }
}

int str_to_bool(const char* v) {
  if (v == nullptr) return -1;
  char buf[16];
  if (str_safecopy(buf, sizeof buf, v) != 0) return -1;
  str_tolower(buf);
  if (str_in_list(buf, "1,true,t,yes,y,on,up,running,enabled,available", ',') == 0) return 1;
  if (str_in_list(buf, "0,false,f,no,n,off,down,unused,disabled,unavailable", ',') == 0) return 0;
  return -1;
}

int str_cmp_show_dbg(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  const size_t n = strlen(a);
  bool b_ended = false;
  for (size_t off = 0; off < n; off++) {
    const char cb = b_ended ? '\0' : b[off];
    if (cb == '\0') b_ended = true;
    if (a[off] != cb) LOGE("pal", "off=%u %c=%c\n", static_cast<unsigned>(off), a[off], cb);
  }
  return 0;
}
