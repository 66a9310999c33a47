// Fuzz target of the URL parser and the calls that read, mask and edit URL texts from clients and
// settings: parse, format and parse again, the masked forms, the query readers and an edit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/string/str_map.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 3 * URL_BUF_SIZE) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();  // stops at the first NUL byte, as every caller's text does

  str_url url;
  static char buf[URL_BUF_SIZE];
  static char out[URL_BUF_SIZE];
  static char again_buf[URL_BUF_SIZE];
  if (url_parser(&url, buf, sizeof buf, t) == 0) {
    // Every part read from the text lies inside the record's buffer and is terminated there (the
    // empty text and the schemes "file" and "name" may be constants).
    for (const char* p : {url.user, url.passwd, url.host, url.path, url.query, url.hash}) {
      if (*p != '\0' && (p < buf || p >= buf + sizeof buf || !memchr(p, '\0', buf + sizeof buf - p))) {
        abort();
      }
    }
    url_fmt(&url, out);
    str_url again;
    (void)url_parser(&again, again_buf, sizeof again_buf, out);
    (void)url_get_port(&url);
  }
  url_safe_fmt(t, out);
  url_safe_hide_fmt(t, out);
  (void)url_get_query_val(t, "key", "", out, sizeof out);
  (void)url_get_query_size(t, "sector_size", 512);
  if (str_map* m = url_get_query_map(t)) str_map_free(m);
  static char name[URL_BUF_SIZE], rest[URL_BUF_SIZE];
  (void)url_split_name_path(t, name, rest, 1);
  static char edit[URL_BUF_SIZE];
  if (size < URL_BUF_SIZE) {
    memcpy(edit, t, strlen(t) + 1);
    (void)url_set_query_esc(edit, "k", t, STR_KV_SET_ALWAYS);
    (void)url_del_query(edit, "a");
  }
  static char path[PATH_BUF_SIZE];
  (void)path_resolve(t, "/srv", path, sizeof path);
  (void)path_normalize_imp(path, sizeof path, t);
  return 0;
}
