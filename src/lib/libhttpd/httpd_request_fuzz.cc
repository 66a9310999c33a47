// Fuzz target of the request reader: any bytes a client sends are read, parsed (request line,
// headers, credentials, query variables, path cleaning) and dispatched to a small content tree.
// The cleaned path must stay rooted and free of "." and ".." components. The replay fails unless
// some input was read as a request.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libhttpd/httpd.h"

namespace {

void answer(httpd_server*, httpd_req* req) {
  httpdVarSet(req, "title", "T");
  httpdReplyTemplate(req, "$title $x $");
}

httpd_server* server() {
  static httpd_server* srv = [] {
    httpd_server* s = httpdServerNew();
    if (s == nullptr) abort();
    if (httpdAddCallbackEntry(s, "/", "cmd", 0, nullptr, answer) != 0) abort();
    if (httpdAddTextEntry(s, "/a/b", "t", 1, nullptr, "$x") != 0) abort();
    s->deadline_ms = 500;
    return s;
  }();
  return srv;
}

// Inputs read as a whole request and processed.
int g_processed = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // stays inside the socket pair's buffer
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size)) abort();
  shutdown(sv[1], SHUT_WR);
  httpd_req* req = httpdAccpetConnection(static_cast<uint64_t>(sv[0]) + 1, server());
  if (req == nullptr) abort();
  if (httpdReadRequest(server(), req) == 0) {
    const char* p = req->request.path;
    if (p[0] == '/' && (std::strstr(p, "/../") != nullptr || std::strstr(p, "/./") != nullptr ||
                        std::strstr(p, "//") != nullptr)) {
      abort();
    }
    httpdProcessRequest(server(), req);
    ++g_processed;
  }
  httpdRequestFree(req);
  char sink[4096];
  while (read(sv[1], sink, sizeof(sink)) > 0) {
  }
  close(sv[1]);
  return 0;
}

extern "C" const char* qv_fuzz_unreached() {
  return g_processed > 0 ? nullptr : "no input was read as a request";
}
