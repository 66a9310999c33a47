// Key=value lists: lookups, reverse lookups, query-argument lists and in-place rewriting.
#include "libpal/string/str_kv.h"

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vec.h"

namespace {

constexpr size_t kItemMax = 8192;

// Whether the item of n bytes at p has a credential key (its head must not reach the log).
bool item_is_secret(const char* p, size_t n, int kv_sep) {
  const char* eq = static_cast<const char*>(memchr(p, kv_sep, n < 256 ? n : 256));
  if (eq == nullptr) return false;
  char key[256];
  memcpy(key, p, static_cast<size_t>(eq - p));
  key[eq - p] = '\0';
  return str_kv_key_is_secret(key);
}

// Whether the n bytes at a, with ASCII capitals taken as small letters, are the text s.
bool lower_equals(const char* a, size_t n, const char* s) {
  if (strlen(s) < n) return false;
  for (size_t i = 0; i < n; i++) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (c != s[i]) return false;
  }
  return s[n] == '\0';
}

// Walks the items of text; for each item holding kv_sep, calls fn(trimmed key, trimmed value)
// until it returns true. Returns 0 when fn accepted an item, -1 otherwise.
template <typename Fn>
int kv_walk(const char* text, const char* seps, int kv_sep, Fn fn) {
  if (text == nullptr || seps == nullptr) return -1;
  char item[kItemMax];
  for (const char* p = text;;) {
    const size_t n = strcspn(p, seps);
    if (n >= sizeof item && item_is_secret(p, n, kv_sep)) {
      LOGE("pal", "need_len=%d req_len=%d\n", static_cast<int>(n + 1), static_cast<int>(sizeof item));
      pl_dump_stack();
      return -1;
    }
    const char* end = str_ctok(p, seps, item, sizeof item);
    if (end == nullptr) return -1;
    char* eq = item[0] ? strchr(item, kv_sep) : nullptr;
    // Empty items and items without the key separator (bare flags such as "direct") are passed
    // over: a flag in front of an option must not hide the option.
    if (eq != nullptr) {
      *eq = '\0';
      if (fn(str_trim(item), str_trim(eq + 1))) return 0;
    }
    if (*end == '\0') return -1;
    p = end + 1;
  }
}

}  // namespace

bool str_kv_key_is_secret(const char* key) {
  if (key == nullptr) return false;
  // The key without the ASCII blanks around it, compared ignoring ASCII case.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const char* a = key;
  const char* b = key + strlen(key);
  while (b > a && blank(b[-1])) b--;
  while (a < b && blank(*a)) a++;
  const size_t n = static_cast<size_t>(b - a);
  static constexpr const char* kSecret[] = {"key", "alg", "passwd", "password", "pwd",
                                            "token", "cookie", "cookies"};
  for (const char* s : kSecret) {
    if (lower_equals(a, n, s)) return true;
  }
  return n >= 6 && lower_equals(a, 6, "proxy_");
}

const char* str_kv_mode_name(int mode) {
  switch (mode) {
    case STR_KV_SET_ALWAYS: return "set_always";
    case STR_KV_SET_NOT_EXIST: return "set_not_exist";
    case STR_KV_SET_EXIST: return "set_exist";
    case STR_KV_DEL_EXIST: return "del_exist";
    default: return "unknown";
  }
}

int str_kv_get_imp(const char* text, const char* seps, int kv_sep, const char* key, char* out,
                   size_t osize) {
  if (out == nullptr || osize == 0 || key == nullptr) return -1;
  out[0] = '\0';
  int rc = -1;
  (void)kv_walk(text, seps, kv_sep, [&](const char* k, const char* v) {
    if (strcmp(k, key) != 0) return false;
    const size_t vlen = strlen(v);
    if (vlen + 1 > osize && str_kv_key_is_secret(key)) {
      LOGE("pal", "buf_size=%u need_size=%u\n", static_cast<unsigned>(osize),
           static_cast<unsigned>(vlen + 1));
      pl_dump_stack();
      return true;
    }
    rc = str_safecopy(out, osize, v) == 0 ? 0 : -1;
    return true;
  });
  return rc;
}

int str_kv_get(const char* text, const char* seps, const char* key, char* out, size_t osize) {
  return str_kv_get_imp(text, seps, '=', key, out, osize);
}

int str_kv_get_line(const char* text, const char* key, char* out, size_t osize) {
  return str_kv_get_imp(text, "\r\n", '=', key, out, osize);
}

int str_kv_get_unwrap(const char* text, const char* seps, int kv_sep, const char* key, char* out,
                      size_t osize) {
  if (str_kv_get_imp(text, seps, kv_sep, key, out, osize) != 0) return -1;
  if (str_is_wrapped(out, '\'', '\'') || str_is_wrapped(out, '"', '"') ||
      str_is_wrapped(out, '[', ']')) {
    str_strip_ends(out);
  }
  return 0;
}

int str_kv_get_line_unwrap(const char* text, const char* key, char* out, size_t osize) {
  return str_kv_get_unwrap(text, "\n", '=', key, out, osize);
}

int str_kv_get_bracket(const char* text, const char* key, char* out, size_t osize) {
  if (out == nullptr || osize == 0) return -1;
  char val[kItemMax];
  if (str_kv_get_imp(text, "\n", '=', key, val, sizeof val) != 0) return -1;
  out[0] = '\0';
  const char* open = strchr(val, '[');
  const char* close = open ? strrchr(open, ']') : nullptr;
  if (close == nullptr) return -1;
  const size_t n = static_cast<size_t>(close - open - 1);
  if (osize < n + 1) return -1;
  memcpy(out, open + 1, n);
  out[n] = '\0';
  return 0;
}

int str_kv_find_key(const char* text, const char* seps, int kv_sep, const char* value, char* out,
                    size_t osize) {
  if (out == nullptr || osize == 0 || value == nullptr) return -1;
  out[0] = '\0';
  int rc = -1;
  (void)kv_walk(text, seps, kv_sep, [&](const char* k, const char* v) {
    if (strcmp(v, value) != 0) return false;
    rc = str_safecopy(out, osize, k) == 0 ? 0 : -1;
    return true;
  });
  return rc;
}

int str_args_get(const char* args, const char* key, char* out, size_t osize) {
  char raw[kItemMax];
  if (out != nullptr && osize > 0) out[0] = '\0';
  if (str_kv_get(args, "&", key, raw, sizeof raw) != 0) return -1;
  return str_unescape_url_args(raw, out, osize) == 0 ? 0 : -1;
}

char* str_args_add(char* text, size_t tsize, const char* key, const char* value) {
  if (text == nullptr || key == nullptr || value == nullptr) return text;
  char* esc = str_escape_uri_dup(value);
  if (esc == nullptr) return text;
  if (text[0] != '\0' && str_safecat(text, tsize, "&") != 0) {
    os_free(esc);
    return text;
  }
  (void)strcat_printf(text, tsize, "%s=%s", key, esc);
  os_free(esc);
  return text;
}

int str_kv_set(char* text, size_t size, const char* sep, int mode, const char* key,
               const char* value) {
  if (text == nullptr || size == 0 || sep == nullptr || key == nullptr || value == nullptr) {
    return -1;
  }
  str_vector v;
  str_vector_init(&v, STR_VEC_F_NO_EMPTY);
  if (str_vector_split(text, sep, &v) != 0) {
    str_vector_destroy(&v);
    return -1;
  }
  const size_t klen = strlen(key);
  bool found = false;
  bool ok = true;
  text[0] = '\0';
  for (int64_t i = 0; i < v.top && ok; i++) {
    const char* item = v.items[i];
    if (strncmp(item, key, klen) == 0 && item[klen] == '=') {
      found = true;
      if (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_EXIST) {
        ok = strcat_printf(text, size, "%s=%s%s", key, value, sep) >= 0;
      } else if (mode == STR_KV_SET_NOT_EXIST) {
        ok = strcat_printf(text, size, "%s%s", item, sep) >= 0;
      }
      continue;
    }
    ok = strcat_printf(text, size, "%s%s", item, sep) >= 0;
  }
  if (ok && !found && (mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_NOT_EXIST)) {
    ok = strcat_printf(text, size, "%s=%s%s", key, value, sep) >= 0;
  }
  str_remove_suffix(text, sep);
  str_vector_destroy(&v);
  return ok ? 0 : -1;
}
