// The "curl" driver's URL options: the query keys the open reads, "proxy_url" decoded into a
// bounded, terminated text.
#include "libbd_curl/internal/bd_curl_opts.h"

#include <cstring>
#include <memory>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_url.h"

namespace {

void wipe(std::string& s) {
  pl_wipe(s.data(), s.size());
  s.clear();
}

// A value of the query that may be long: the whole URL buffer.
constexpr size_t kValueSize = URL_BUF_SIZE;

}  // namespace

curl_url_opts::~curl_url_opts() {
  wipe(proxy_url);
  wipe(username);
  wipe(password);
  wipe(cookie);
}

int qv::curl_url_options(const char* url, curl_url_opts* o, pl_errp* errp) {
  std::string v(kValueSize, '\0');
  struct guard {
    std::string& s;
    ~guard() { pl_wipe(s.data(), s.size()); }
  } wipe_v{v};
  if (url_has_query_key(url, "proxy_url")) {
    const int got = url_get_query_val_imp(url, "proxy_url", "", v.data(), v.size());
    if (got != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "url param proxy_url is too long");
      return -1;
    }
    if (v[0] != '\0') {
      // The decoder writes bytes, no terminator, and stops only at the end of its room: the text
      // is what it wrote up to the first NUL (a text encoded with its terminator carries one).
      std::string dec((std::strlen(v.c_str()) / 4 + 1) * 3, '\0');
      const int n = str_base64_decode(v.c_str(), dec.data(), dec.size());
      if (n < 0 || static_cast<size_t>(n) > CURL_PROXY_URL_MAX) {
        pl_wipe(dec.data(), dec.size());
        ERRP_SET(errp, VERR_INVALID_PARAMETER,
                 n < 0 ? "url param proxy_url is not base64" : "url param proxy_url is too long");
        return -1;
      }
      dec.resize(static_cast<size_t>(n));
      o->proxy_url.assign(dec.c_str(), strnlen(dec.c_str(), dec.size()));
      pl_wipe(dec.data(), dec.size());
    }
  }
  char name[256];
  (void)url_get_query_val(url, "proxy", "", name, sizeof name);
  o->proxy_name = name;
  const int ct = url_get_query_int(url, "connect_timeout", 6);
  const int rt = url_get_query_int(url, "read_timeout", 15);
  o->connect_timeout = ct != 0 ? ct : 6;
  o->read_timeout = rt != 0 ? rt : 15;
  auto take = [&](const char* key, std::string* out) {
    if (url_get_query_val_imp(url, key, "", v.data(), v.size()) == 0 && v[0] != '\0') {
      *out = v.c_str();
    }
    pl_wipe(v.data(), v.size());
  };
  take("username", &o->username);
  take("password", &o->password);
  take("cookie", &o->cookie);
  take("ftpport", &o->ftpport);
  take("host_key_sha256", &o->host_key);
  o->debug = url_get_query_int(url, "debug", 0);
  return 0;
}
