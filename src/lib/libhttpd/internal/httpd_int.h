// Records private to the HTTP server: the content tree's nodes and entries, and the helpers the
// reading, answering and listening files share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libhttpd/httpd.h"

struct httpd_entry {
  std::string name;  // empty for wildcards
  int kind = 0;
  bool has_name = false;
  int index = 0;
  httpd_pre_fn pre = nullptr;
  httpd_handler_fn fn = nullptr;
  const char* text = nullptr;  // referenced static text
  std::string path;            // file or directory path
};

struct httpd_dir {
  std::string name;
  std::vector<std::unique_ptr<httpd_dir>> children;
  std::vector<std::unique_ptr<httpd_entry>> entries;  // newest first
};

namespace httpd_int {

// The directory node of path, created when create is set; NULL when missing (or out of memory).
httpd_dir* find_dir(httpd_server* server, const char* path, bool create);
// Writes the error-log line "[time] [kind] [client addr] text" (without a request: no client
// part) when the server has an error log.
void error_log(httpd_server* server, httpd_req* req, const char* kind, const char* text);
// The access-log line of a finished request, when the server has an access log.
void access_log(httpd_server* server, httpd_req* req);
// Not-found, forbidden and not-modified answers.
void send_404(httpd_server* server, httpd_req* req);
void send_403(httpd_server* server, httpd_req* req);
void send_304(httpd_server* server, httpd_req* req);
// "414 Request-URI Too Long" with its page.
void send_414(httpd_server* server, httpd_req* req);
// Sends a file answer for path.
void send_file(httpd_server* server, httpd_req* req, const char* path);
// Sends the header block with a known length and Last-Modified time (seconds since the epoch).
void send_headers_len(httpd_req* req, long long length, int64_t modified);
// Parses an access-list address text (four decimal octets, optional "/" and prefix bits): true
// with the address in host order and the bits (32 when none are given).
bool acl_parse(const char* text, uint32_t* addr, int* bits);
// true when the server's access list admits the client address (always with an empty list).
bool acl_admits(httpd_server* server, httpd_req* req);
// Expands the placeholders of text into out (at most 65535 characters).
void expand_template(httpd_req* req, const char* text, std::string* out);

}  // namespace httpd_int
