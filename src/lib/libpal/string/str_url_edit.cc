// Editing the query of a URL in its own 8192-byte buffer: set, add, replace and remove items,
// append items and path parts.
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/env/pl_border.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/internal/str_url_int.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape_uri.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vec.h"

namespace {

constexpr char kForbiddenKeyChars[] = ";/\\\"'?:@# &=";

// The part of url before its query with a password in the authority ("user:pwd@") shown as
// "***".
std::string mask_authority(std::string head) {
  const size_t scheme = head.find("://");
  if (scheme == std::string::npos) return head;
  const size_t start = scheme + 3;
  const size_t end = head.find('/', start);
  const size_t at = head.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return head;
  const size_t colon = head.find(':', start);
  if (colon == std::string::npos || colon > at) return head;
  return head.replace(colon + 1, at - colon - 1, "***");
}

// Logs a refused edit; the url and the value are shown with the password and credential values
// masked.
int refuse(const char* url, const char* key, const char* value, int escape, int mode,
           const char* why) {
  const char* q = url ? strchr(url, '?') : nullptr;
  const std::string shown =
      url == nullptr
          ? ""
          : (q ? mask_authority(std::string(url, q + 1)) + qv::url_mask_query(q + 1)
               : mask_authority(url));
  const bool secret = key != nullptr && url_query_key_is_secret(key);
  LOGE("pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", shown.c_str(),
       key ? key : "(null)", value ? (secret ? "***" : value) : "(null)", escape,
       str_kv_mode_name(mode), why);
  return -1;
}

// Replaces url with text when it fits the URL buffer; url is unchanged otherwise.
int store(char* url, const std::string& text) {
  if (text.size() + 1 > URL_BUF_SIZE) {
    LOGE("pal", "buf_size=%u need_size=%u\n", static_cast<unsigned>(URL_BUF_SIZE),
         static_cast<unsigned>(text.size() + 1));
    pl_dump_stack();
    return -1;
  }
  memcpy(url, text.c_str(), text.size() + 1);
  return 0;
}

}  // namespace

int url_set_query(char* url, const char* key, const char* value, int escape, int mode) {
  return pl_border(-1, [&] {
    if (url == nullptr || key == nullptr || value == nullptr) {
      return refuse(url, key, value, escape, mode, "key or val cannot be null");
    }
    if (key[0] == '\0') return refuse(url, key, value, escape, mode, "key cannot be empty");
    if (strpbrk(key, kForbiddenKeyChars) != nullptr) {
      const std::string why = std::string("key cannot contain [") + kForbiddenKeyChars + "]";
      return refuse(url, key, value, escape, mode, why.c_str());
    }
    if (!escape && strchr(value, '&') != nullptr) {
      return refuse(url, key, value, escape, mode, "escape_val cannot contain [&]");
    }
    char val[URL_BUF_SIZE];
    if (escape) {
      if (str_escape_url_args(value, val, sizeof val) != 0) return -1;
    } else if (!url_copy_in(val, sizeof val, value)) {
      return -1;
    }
    if (val[0] == '\0' && mode != STR_KV_DEL_EXIST) {
      return refuse(url, key, value, escape, mode, "val cannot be empty");
    }
    const bool adds = mode == STR_KV_SET_ALWAYS || mode == STR_KV_SET_NOT_EXIST;
    char* q = strchr(url, '?');
    if (q == nullptr || q[1] == '\0') {
      if (!adds) return 0;
      const std::string base =
          q ? std::string(url, static_cast<size_t>(q - url)) : std::string(url);
      return store(url, base + "?" + key + "=" + val);
    }
    str_vector items;
    str_vector_init(&items, STR_VEC_F_UNIQUE);
    if (str_vector_split(q + 1, "&", &items) != 0) {
      str_vector_destroy(&items);
      return refuse(url, key, value, escape, mode, "memory allocation failed");
    }
    std::string out;
    // The split items are released on every way out, also when the new text cannot grow.
    const bool built = pl_border_void([&] {
      const std::string prefix = std::string(key) + "=";
      out.assign(url, static_cast<size_t>(q - url));
      char sep = '?';
      bool found = false;
      for (int64_t i = 0; i < items.top; i++) {
        const char* item = items.items[i];
        if (strncmp(item, prefix.c_str(), prefix.size()) == 0) {
          found = true;
          if (mode == STR_KV_DEL_EXIST) continue;
          if (mode != STR_KV_SET_NOT_EXIST) {
            out += sep + prefix + val;
            sep = '&';
            continue;
          }
        }
        out += sep;
        out += item;
        sep = '&';
      }
      if (adds && !found) out += sep + prefix + val;
    });
    str_vector_destroy(&items);
    if (!built) return -1;
    return store(url, out);
  });
}

int url_set_query_esc(char* url, const char* key, const char* value, int mode) {
  return url_set_query(url, key, value, 1, mode);
}
int url_set_query_val(char* url, const char* key, const char* value) {
  return url_set_query(url, key, value, 1, STR_KV_SET_ALWAYS);
}
int url_set_query_val2(char* url, const char* key, const char* value) {
  return url_set_query_val(url, key, value);
}
int url_set_query_raw(char* url, const char* key, const char* value) {
  return url_set_query(url, key, value, 0, STR_KV_SET_ALWAYS);
}

int url_set_query_int(char* url, const char* key, int value, int mode) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  return url_set_query(url, key, text, 1, mode);
}
int url_put_query_int(char* url, const char* key, int value) {
  return url_set_query_int(url, key, value, STR_KV_SET_ALWAYS);
}
int url_put_query_int2(char* url, const char* key, int value) {
  return url_put_query_int(url, key, value);
}
int url_set_query_long(char* url, const char* key, long value, int mode) {
  char text[24];
  std::snprintf(text, sizeof(text), "%ld", value);
  return url_set_query(url, key, text, 1, mode);
}
int url_put_query_long(char* url, const char* key, long value) {
  return url_set_query_long(url, key, value, STR_KV_SET_ALWAYS);
}
int url_put_query_long2(char* url, const char* key, long value) {
  return url_put_query_long(url, key, value);
}

static int set_base64(char* url, const char* key, const char* text, int url_safe) {
  if (text == nullptr) return refuse(url, key, text, 1, STR_KV_SET_ALWAYS, "key or val cannot be null");
  char enc[URL_BUF_SIZE];
  if (str_base64_encode_imp(text, strlen(text) + 1, enc, sizeof enc, url_safe) < 0) return -1;
  return url_set_query(url, key, enc, 1, STR_KV_SET_ALWAYS);
}

int url_set_query_base64(char* url, const char* key, const char* text) {
  return set_base64(url, key, text, 0);
}
int url_set_query_base64url(char* url, const char* key, const char* text) {
  return set_base64(url, key, text, 1);
}

static int set_kv(char* url, const char* kv, int escape) {
  char key[URL_BUF_SIZE], val[URL_BUF_SIZE];
  if (kv == nullptr || str_get_key_and_val(kv, "=", key, sizeof key, val, sizeof val) != 0) {
    return -1;
  }
  return url_set_query(url, key, val, escape, STR_KV_SET_ALWAYS);
}

int url_set_query_kv(char* url, const char* kv) { return set_kv(url, kv, 1); }
int url_set_query_kv_raw(char* url, const char* kv) { return set_kv(url, kv, 0); }

int url_del_query(char* url, const char* key) {
  return url_set_query(url, key, "", 1, STR_KV_DEL_EXIST);
}

int url_append_query(char* url, const char* item) {
  if (url == nullptr || item == nullptr) return -1;
  return pl_border(-1, [&] {
    return store(url, std::string(url) + (strchr(url, '?') ? "&" : "?") + item);
  });
}

int url_append_path(char* url, const char* part) {
  if (url == nullptr || part == nullptr) return -1;
  const char* q = strchr(url, '?');
  return pl_border(-1, [&] {
    if (q == nullptr) return store(url, std::string(url) + part);
    std::string out(url, static_cast<size_t>(q - url));
    if (part[0] != '/' && part[0] != '\\') out += '/';
    out += part;
    out += q;
    return store(url, out);
  });
}
