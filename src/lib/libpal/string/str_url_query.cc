// Reading the query of a URL text: values by key (unescaped, with defaults), numbers and sizes,
// key tests, and the map of all items.
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/internal/str_url_int.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"

namespace {

inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* query_of(const char* text) {
  const char* q = strchr(text, '?');
  return q ? q + 1 : text;
}

// The unescaped value of key into out (URL_BUF_SIZE); false when absent or not decodable.
bool value_of(const char* text, const char* key, char* out) {
  out[0] = '\0';
  if (text == nullptr || key == nullptr) return false;
  char raw[URL_BUF_SIZE];
  if (str_kv_get(query_of(text), "&", key, raw, sizeof raw) != 0) return false;
  return str_unescape_url_args(raw, out, URL_BUF_SIZE) == 0;
}

}  // namespace

int url_get_query_val_imp(const char* text, const char* key, const char* def, char* out,
                          size_t osize) {
  if (out == nullptr || osize == 0) return -1;
  char val[URL_BUF_SIZE];
  if (value_of(text, key, val)) {
    // A value may be a key or a password: a truncation is logged by size only.
    if (!url_copy_in(out, osize, val)) return -1;
    return 0;
  }
  str_safecopy2(out, osize, "");
  if (def != nullptr) (void)url_copy_in(out, osize, def);
  return -1;
}

char* url_get_query_val(const char* text, const char* key, const char* def, char* out,
                        size_t osize) {
  (void)url_get_query_val_imp(text, key, def, out, osize);
  return out;
}

char* url_get_query_dup(const char* text, const char* key, const char* def) {
  char buf[4096];
  (void)url_get_query_val_imp(text, key, def, buf, sizeof buf);
  return os_strdup(buf);
}

int url_get_query_int(const char* text, const char* key, int def) {
  char val[URL_BUF_SIZE];
  if (!value_of(text, key, val) || val[0] == '\0') return def;
  return str_atoi(val);
}

int64_t url_get_query_int64(const char* text, const char* key, int64_t def) {
  char val[URL_BUF_SIZE];
  if (!value_of(text, key, val) || val[0] == '\0') return def;
  return str_atoll(val);
}

uint64_t url_get_query_size(const char* text, const char* key, uint64_t def) {
  char val[URL_BUF_SIZE];
  if (!value_of(text, key, val) || val[0] == '\0') return def;
  return str_parse_size(val);
}

int url_has_query_key(const char* text, const char* key) {
  if (text == nullptr || key == nullptr) return 0;
  const size_t klen = strlen(key);
  for (const char* p = query_of(text);;) {
    const size_t n = strcspn(p, "&");
    // The item's key is the text before its first "=", compared without blanks around it.
    if (const auto* eq = static_cast<const char*>(memchr(p, '=', n))) {
      const char* a = p;
      const char* b = eq;
      while (a < b && is_blank(*a)) a++;
      while (b > a && is_blank(b[-1])) b--;
      if (static_cast<size_t>(b - a) == klen && memcmp(a, key, klen) == 0) return 1;
    }
    if (p[n] == '\0') return 0;
    p += n + 1;
  }
}

int url_has_query_key2(const char* text, const char* key) {
  if (text == nullptr || strchr(text, '?') == nullptr) return 0;
  return url_has_query_key(text, key);
}

str_map* url_get_query_map(const char* text) {
  str_url url;
  char buf[URL_BUF_SIZE];
  if (text == nullptr || url_parser(&url, buf, sizeof buf, text) != 0 || url.query[0] == '\0') {
    return nullptr;
  }
  str_map* m = str_map_new(STR_MAP_F_KEY_COPY | STR_MAP_F_VAL_COPY);
  if (m == nullptr) return nullptr;
  char key[URL_BUF_SIZE], raw[URL_BUF_SIZE], val[URL_BUF_SIZE];
  const char* const fn = __func__;
  const bool read = pl_border_void([&] {
    for (const char* p = url.query;;) {
      const size_t n = strcspn(p, "&");
      const std::string item(p, n);
      if (!item.empty()) {
        if (str_get_key_and_val(item.c_str(), "=", key, sizeof key, raw, sizeof raw) != 0) {
          // A bare flag ("direct") does not end the map: the options after it still count.
          LOG_AT_FN(fn, LV_ERR, "pal", "str_get_key_and_val [%s] failed\n", item.c_str());
        } else if (str_unescape_url_args(raw, val, sizeof val) != 0 ||
                   str_map_add(m, key, val) != 0) {
          break;
        }
      }
      if (p[n] == '\0') break;
      p += n + 1;
    }
  });
  if (!read) {
    (void)str_map_free(m);
    return nullptr;
  }
  return m;
}
