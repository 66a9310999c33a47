// The "curl" driver's own URL options as its open reads them: the query keys of the system that
// configure the transfer and never reach the server, decoded and bounded. A C++ helper that
// throws std::bad_alloc, for callers inside the border (the open, the fuzz target).
#pragma once

#include <cstdint>
#include <string>

#include "libpal/comm/verror.h"

// The decoded "proxy_url" holds at most this many bytes.
inline constexpr size_t CURL_PROXY_URL_MAX = 4095;

struct curl_url_opts {
  std::string proxy_url;   // "proxy_url" base64-decoded, the text up to its first NUL
  std::string proxy_name;  // "proxy"
  int32_t connect_timeout = 6;  // seconds; "connect_timeout" (0 gives 6)
  int32_t read_timeout = 15;    // seconds; "read_timeout" (0 gives 15)
  std::string username;
  std::string password;
  std::string cookie;
  std::string ftpport;
  std::string host_key;  // "host_key_sha256"
  int32_t debug = 0;

  curl_url_opts() = default;
  curl_url_opts(const curl_url_opts&) = delete;
  curl_url_opts& operator=(const curl_url_opts&) = delete;
  ~curl_url_opts();  // wipes the secrets
};

namespace qv {
// Reads the options of url's query into o (values absent from the query keep o's). 0, or -1 with
// -2 in errp for a "proxy_url" that is present but not base64 or longer than
// CURL_PROXY_URL_MAX once decoded: a proxy asked for is never silently dropped.
int curl_url_options(const char* url, curl_url_opts* o, pl_errp* errp);
}  // namespace qv
