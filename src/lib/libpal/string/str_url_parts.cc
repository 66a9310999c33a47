// Parts of URL texts: scheme, class, host, path, port, the local-path tests, saved-session names
// and memory-disk URLs.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "libpal/string/internal/str_url_int.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

// Parses text into a record over buf; false on failure.
bool parse(const char* text, str_url* url, char* buf) {
  return text != nullptr && url_parser(url, buf, URL_BUF_SIZE, text) == 0;
}

// A copy of text passed through path_unquote, in buf (8192); false when it does not fit.
bool unquoted(const char* text, char* buf) {
  if (text == nullptr || !url_copy_in(buf, URL_BUF_SIZE, text)) return false;
  path_unquote(buf);
  return true;
}

}  // namespace

int url_get_scheme(const char* text, char* out) {
  if (out == nullptr) return -1;
  out[0] = '\0';
  str_url url;
  char buf[URL_BUF_SIZE];
  if (!parse(text, &url, buf)) return -1;
  return str_safecopy(out, PATH_BUF_SIZE, url.protocol) == 0 ? 0 : -1;
}

char* url_get_scheme_prefix(const char* text, char* out) {
  if (out == nullptr) return out;
  if (url_get_scheme(text, out) != 0 || str_safecat(out, PATH_BUF_SIZE, "://") != 0) {
    str_safecopy2(out, PATH_BUF_SIZE, "file://");
  }
  return out;
}

int url_get_type(const char* text) {
  str_url url;
  char buf[URL_BUF_SIZE];
  if (!parse(text, &url, buf)) return URL_TYPE_OTHER;
  static constexpr struct {
    const char* scheme;
    int type;
  } kTypes[] = {
      {"file", URL_TYPE_FILE}, {"tcp", URL_TYPE_TCP},   {"udp", URL_TYPE_UDP},
      {"http", URL_TYPE_HTTP}, {"https", URL_TYPE_HTTP}, {"ftp", URL_TYPE_FTP},
      {"ftps", URL_TYPE_FTP},  {"name", URL_TYPE_NAME}, {"dev", URL_TYPE_DEV},
      {"net", URL_TYPE_NET},   {"qvp", URL_TYPE_QVP},   {"qvps", URL_TYPE_QVP},
  };
  for (const auto& t : kTypes) {
    if (strcasecmp(url.protocol, t.scheme) == 0) return t.type;
  }
  return URL_TYPE_OTHER;
}

int url_get_host(const char* text, char* out) {
  if (out == nullptr) return -1;
  out[0] = '\0';
  str_url url;
  char buf[URL_BUF_SIZE];
  if (!parse(text, &url, buf) || url.host[0] == '\0') return -1;
  return str_safecopy(out, PATH_BUF_SIZE, url.host) == 0 ? 0 : -1;
}

int url_get_path(const char* text, char* out, size_t osize) {
  if (out == nullptr || osize == 0) return -1;
  out[0] = '\0';
  str_url url;
  char buf[URL_BUF_SIZE];
  if (!parse(text, &url, buf) || url.path[0] == '\0') return -1;
  return str_safecopy(out, osize, url.path) == 0 ? 0 : -1;
}

char* url_get_path_name(const char* text, char* out, size_t osize) {
  if (url_get_path(text, out, osize) != 0) return out;
  return path_basename(out);
}

int url_get_port(const str_url* url) {
  if (url == nullptr) return 0;
  if (url->port != 0) return url->port;
  if (strcasecmp(url->protocol, "http") == 0) return 80;
  if (strcasecmp(url->protocol, "https") == 0) return 443;
  return 0;
}

bool url_is_net_scheme(const str_url* url) {
  if (url == nullptr) return false;
  for (const char* s : {"tcp", "tcps", "http", "https", "qvp", "qvps"}) {
    if (strcmp(url->protocol, s) == 0) return true;
  }
  return false;
}

bool url_is_tls_scheme(const str_url* url) {
  if (url == nullptr) return false;
  for (const char* s : {"tcps", "https", "qvps"}) {
    if (strcmp(url->protocol, s) == 0) return true;
  }
  return false;
}

bool url_is_plain_path(const char* text) {
  char buf[URL_BUF_SIZE];
  return unquoted(text, buf) && strstr(buf, "://") == nullptr;
}

bool url_or_abs_path(const char* text) {
  char buf[URL_BUF_SIZE];
  if (!unquoted(text, buf)) return false;
  return strstr(buf, "://") != nullptr || buf[0] == '/' || (buf[0] != '\0' && buf[1] == ':');
}

bool path_has_vol_idx(const char* text) {
  return text != nullptr && text[0] >= '0' && text[0] <= '9' && text[1] == ':';
}

int url_split_name_path(const char* text, char* name, char* rest, int keep) {
  if (name == nullptr || rest == nullptr) return -1;
  name[0] = rest[0] = '\0';
  char buf[URL_BUF_SIZE];
  if (!unquoted(text, buf)) return 0;
  if (strncmp(buf, "///", 3) != 0) {
    str_safecopy2(rest, URL_BUF_SIZE, buf);
    return 0;
  }
  const char* n = buf + 3;
  const char* slash = strchr(n, '/');
  const size_t nlen = slash ? static_cast<size_t>(slash - n) : strlen(n);
  memcpy(name, n, nlen);
  name[nlen] = '\0';
  if (slash != nullptr) {
    str_safecopy2(rest, URL_BUF_SIZE, keep ? slash : slash + 1);
  } else {
    str_safecopy2(rest, URL_BUF_SIZE, keep ? "" : "/");
  }
  return 0;
}

char* mem_url_fmt(char* out, const void* addr, size_t size) {
  if (out == nullptr) return out;
  (void)str_sprintf_s(out, URL_BUF_SIZE, "mem://%p_%zu", addr, size);
  return out;
}

int mem_url_scan(const char* text, void** addr, size_t* size) {
  if (text == nullptr || addr == nullptr || size == nullptr) return -1;
  return sscanf(text, "mem://%p_%zu", addr, size) == 2 ? 0 : -1;
}
