// URL parsing, formatting and the masked forms for logs.
#include "libpal/string/str_url.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/env/pl_border.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/internal/str_url_int.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

char kEmpty[] = "";
// The schemes the parser gives itself are constant texts, so that the parts of a text of up to
// 8191 bytes always fit the 8192-byte buffer.
char kFile[] = "file";
char kName[] = "name";

inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool ends_host(char c) {
  return c == '\0' || is_blank(c) || c == '&' || c == '/' || c == ':' || c == '?' || c == '\\';
}

// Appends the parts of a URL one after another into the record's buffer.
struct part_writer {
  str_url* url;
  size_t used = 0;
  char* put(const char* s, size_t n) {
    if (used + n + 1 > url->data_size) return nullptr;
    char* p = url->data + used;
    memcpy(p, s, n);
    p[n] = '\0';
    used += n + 1;
    return p;
  }
};

}  // namespace

bool url_copy_in(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size);
  if (n < size) {
    memcpy(dst, src, n + 1);
    return true;
  }
  // A URL may carry a password: the truncation line gives sizes only, never the head of the text.
  LOGE("pal", "buf_size=%u need_size=%u\n", static_cast<unsigned>(size),
       static_cast<unsigned>(strlen(src) + 1));
  pl_dump_stack();
  dst[0] = '\0';
  return false;
}

int url_parser(str_url* url, char* buf, size_t bsize, const char* text) {
  if (url == nullptr || buf == nullptr || bsize == 0 || text == nullptr) return -1;
  memset(url, 0, sizeof *url);
  url->protocol = url->user = url->passwd = url->host = kEmpty;
  url->path = url->query = url->hash = kEmpty;
  url->data = buf;
  url->data_size = bsize;
  memset(buf, 0, bsize < URL_BUF_SIZE ? bsize : URL_BUF_SIZE);
  return url_parser_imp(url, text);
}

int url_parser_imp(str_url* url, const char* text) {
  if (url == nullptr || url->data == nullptr || text == nullptr) return -1;
  url->protocol = url->user = url->passwd = url->host = kEmpty;
  url->path = url->query = url->hash = kEmpty;
  url->port = 0;
  char local[URL_BUF_SIZE];
  if (!url_copy_in(local, sizeof local, text)) return -1;
  path_unquote(local);
  part_writer w{url};
  // Empty parts point at the constant empty text, so that a text of up to 8191 bytes always fits.
  auto put = [&w](const char* s, size_t n) { return n == 0 ? kEmpty : w.put(s, n); };
  const char* p = local;
  char* scheme;
  if (strncmp(p, "///", 3) == 0) {
    scheme = kName;
    p += 3;
  } else if (const char* sep = strstr(p, "://"); sep != nullptr) {
    scheme = put(p, static_cast<size_t>(sep - p));
    p = sep + 3;
  } else {
    // A local path: the text up to its first "?" and the query after it.
    scheme = kFile;
    const char* q = strchr(p, '?');
    const size_t plen = q ? static_cast<size_t>(q - p) : strlen(p);
    char* path = put(p, plen);
    PL_CHK_ASSERT_T("pal", path != nullptr, "path && p", -1);
    char* query = q ? put(q + 1, strlen(q + 1)) : kEmpty;
    PL_CHK_ASSERT_T("pal", query != nullptr, "query && p", -1);
    url->protocol = scheme;
    url->path = path;
    url->query = query;
    return 0;
  }
  PL_CHK_ASSERT_T("pal", scheme != nullptr, "p", -1);
  // User information ends at the "@" that lies inside the authority, before any path or query,
  // so an "@" in a path or a query value never moves the host.
  const size_t auth_len = strcspn(p, "/?");
  const char* at = static_cast<const char*>(memchr(p, '@', auth_len));
  char* user = kEmpty;
  char* passwd = kEmpty;
  if (at != nullptr) {
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(at - p)));
    const char* uend = colon ? colon : at;
    user = put(p, static_cast<size_t>(uend - p));
    passwd = colon ? put(colon + 1, static_cast<size_t>(at - colon - 1)) : kEmpty;
    p = at + 1;
  }
  PL_CHK_ASSERT_T("pal", user != nullptr && passwd != nullptr, "user && passwd && p", -1);
  char* host;
  if (*p == '[') {
    const char* close = strchr(p + 1, ']');
    const size_t n = close ? static_cast<size_t>(close - p - 1) : strlen(p + 1);
    host = put(p + 1, n);
    p = close ? close + 1 : p + 1 + n;
  } else {
    size_t n = 0;
    while (!ends_host(p[n])) n++;
    host = put(p, n);
    p += n;
  }
  PL_CHK_ASSERT_T("pal", host != nullptr, "host && p", -1);
  if (*p == ':') {
    p++;
    uint64_t port = 0;
    for (int i = 0; *p >= '0' && *p <= '9'; p++, i++) {
      if (i < 12) port = port * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (port > 65535) {
      LOGE("pal", "port=%llu out of range\n", static_cast<unsigned long long>(port));
      return -1;
    }
    url->port = static_cast<uint16_t>(port);
  }
  while (is_blank(*p)) p++;
  const size_t plen = strcspn(p, "?#");
  char* path = plen ? w.put(p, plen) : w.put("/", 1);
  PL_CHK_ASSERT_T("pal", path != nullptr, "path && p", -1);
  p += plen;
  p += strcspn(p, "?");  // a fragment before the query, or without one, is dropped
  char* query = kEmpty;
  char* hash = kEmpty;
  if (*p == '?') {
    while (*p == '?' || is_blank(*p)) p++;
    const size_t qlen = strcspn(p, "#");
    query = put(p, qlen);
    PL_CHK_ASSERT_T("pal", query != nullptr, "query && p", -1);
    p += qlen;
    if (*p == '#') {
      hash = put(p + 1, strlen(p + 1));
      PL_CHK_ASSERT_T("pal", hash != nullptr, "p", -1);
    }
  }
  url->protocol = scheme;
  url->user = user;
  url->passwd = passwd;
  url->host = host;
  url->path = path;
  url->query = query;
  url->hash = hash;
  return 0;
}

char* url_fmt(const str_url* url, char* out) {
  if (out == nullptr) return out;
  out[0] = '\0';
  if (url == nullptr) return out;
  if (strcasecmp(url->protocol, "file") == 0) {
    (void)strcat_printf(out, URL_BUF_SIZE, "%s://%s", url->protocol, url->path);
    return out;
  }
  (void)strcat_printf(out, URL_BUF_SIZE, "%s://", url->protocol);
  if (url->user[0] != '\0') {
    (void)strcat_printf(out, URL_BUF_SIZE, "%s", url->user);
    if (url->passwd[0] != '\0') {
      (void)strcat_printf(out, URL_BUF_SIZE, ":%s@", url->passwd);
    } else {
      (void)strcat_printf(out, URL_BUF_SIZE, "@");
    }
  }
  // An IPv6 host is written in brackets so that its colons are not read as a port.
  (void)strcat_printf(out, URL_BUF_SIZE, strchr(url->host, ':') ? "[%s]" : "%s", url->host);
  if (url->port != 0) (void)strcat_printf(out, URL_BUF_SIZE, ":%d", url->port);
  if (url->path[0] != '\0') (void)strcat_printf(out, URL_BUF_SIZE, "%s", url->path);
  if (url->query[0] != '\0') (void)strcat_printf(out, URL_BUF_SIZE, "?%s", url->query);
  if (url->hash[0] != '\0') (void)strcat_printf(out, URL_BUF_SIZE, "#%s", url->hash);
  return out;
}

namespace {

// Parses text for a masked form, its strings in buf; false (out then holds "url parser error")
// when text is NULL or does not parse.
bool parse_for_mask(const char* text, str_url* url, char* buf, char* out) {
  if (text != nullptr && url_parser(url, buf, URL_BUF_SIZE, text) == 0) return true;
  str_safecopy2(out, URL_BUF_SIZE, "url parser error");
  return false;
}

// The scheme as the masked forms show it: "///" for name URLs, none for file URLs.
std::string shown_scheme(const str_url& url) {
  if (strcmp(url.protocol, "name") == 0) return "///";
  if (strcmp(url.protocol, "file") == 0) return "";
  return std::string(url.protocol) + "://";
}

}  // namespace

char* url_safe_fmt(const char* text, char* out) {
  if (out == nullptr) return out;
  out[0] = '\0';
  str_url url;
  char buf[URL_BUF_SIZE];
  if (!parse_for_mask(text, &url, buf, out)) return out;
  // Without memory for the text, out stays empty: never the unmasked text.
  (void)pl_border_void([&] {
    std::string s = shown_scheme(url);
    if (url.user[0] != '\0') s += std::string(url.user) + "@";
    s += url.host;
    if (url.port != 0) s += ":" + std::to_string(url.port);
    s += url.path;
    if (url.query[0] != '\0') s += "?" + qv::url_mask_query(url.query);
    if (url.hash[0] != '\0') s += "#" + std::string(url.hash);
    str_safecopy2(out, URL_BUF_SIZE, s.c_str());
  });
  return out;
}

char* url_safe_hide_fmt(const char* text, char* out) {
  PL_ASSERT_T("pal", out != nullptr, "out!=NULL");
  out[0] = '\0';
  if (text == nullptr) return out;
  str_url url;
  char buf[URL_BUF_SIZE];
  if (!parse_for_mask(text, &url, buf, out)) return out;
  (void)pl_border_void([&] {
    std::string s = shown_scheme(url);
    if (url.user[0] != '\0') s += url.passwd[0] != '\0' ? "user:pwd@" : "user@";
    if (url.host[0] != '\0') s += "host";
    if (url.port != 0) s += ":port";
    s += url.path;
    if (url.query[0] != '\0') s += "?" + qv::url_mask_query(url.query);
    if (url.hash[0] != '\0') s += "#hash";
    str_safecopy2(out, URL_BUF_SIZE, s.c_str());
  });
  return out;
}

void url_dump(const str_url* url) {
  if (url == nullptr) return;
  if (url->protocol[0] != '\0') printf("protocol=%s\n", url->protocol);
  if (url->user[0] != '\0') printf("user=%s\n", url->user);
  if (url->passwd[0] != '\0') printf("passwd=%s\n", "***");
  if (url->host[0] != '\0') printf("host=%s\n", url->host);
  if (url->port != 0) printf("port=%d\n", url->port);
  if (url->path[0] != '\0') printf("path=%s\n", url->path);
  if (url->query[0] != '\0') {
    (void)pl_border_void([url] { printf("query=%s\n", qv::url_mask_query(url->query).c_str()); });
  }
  if (url->hash[0] != '\0') printf("hash=%s\n", url->hash);
}

bool url_query_key_is_secret(const char* key) { return str_kv_key_is_secret(key); }

std::string qv::url_mask_query(const char* query) {
  std::string out;
  for (const char* p = query;;) {
    const size_t n = strcspn(p, "&");
    std::string item(p, n);
    const size_t eq = item.find('=');
    if (eq != std::string::npos && url_query_key_is_secret(item.substr(0, eq).c_str())) {
      item = item.substr(0, eq + 1) + "_";
    }
    out += item;
    if (p[n] == '\0') break;
    out += '&';
    p += n + 1;
  }
  return out;
}
