// The server's access list: IPv4 networks tried in order when a connection is accepted.
#include <cstring>
#include <new>

#include "libhttpd/internal/httpd_int.h"

namespace {

// A run of 1 to 3 decimal digits at *p with a value of at most max; advances past it.
bool parse_number(const char** p, unsigned max, unsigned* out) {
  unsigned v = 0;
  int n = 0;
  while (**p >= '0' && **p <= '9') {
    if (++n > 3) return false;
    v = v * 10 + static_cast<unsigned>(**p - '0');
    ++*p;
  }
  if (n == 0 || v > max) return false;
  *out = v;
  return true;
}

uint32_t mask_of(int bits) { return bits == 0 ? 0U : ~0U << (32 - bits); }

}  // namespace

namespace httpd_int {

bool acl_parse(const char* text, uint32_t* addr, int* bits) {
  if (text == nullptr) return false;
  const char* p = text;
  uint32_t a = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *p++ != '.') return false;
    unsigned octet = 0;
    if (!parse_number(&p, 255, &octet)) return false;
    a = (a << 8) | octet;
  }
  unsigned b = 32;
  if (*p == '/') {
    ++p;
    if (!parse_number(&p, 32, &b)) return false;
  }
  if (*p != '\0') return false;
  *addr = a;
  *bits = static_cast<int>(b);
  return true;
}

bool acl_admits(httpd_server* server, httpd_req* req) {
  if (server->default_acl == nullptr) return true;
  uint32_t client = 0;
  int client_bits = 0;
  if (!acl_parse(req->client_addr, &client, &client_bits)) return false;
  for (const httpd_acl* e = server->default_acl; e != nullptr; e = e->next) {
    if (e->len > client_bits) {
      error_log(server, req, "error", "IP Address must be more specific than network block");
      continue;
    }
    uint32_t mask = mask_of(e->len);
    if ((client & mask) != (e->addr & mask)) continue;
    return e->action == HTTP_ACL_PERMIT;
  }
  return false;
}

}  // namespace httpd_int

httpd_acl* httpdAclAppend(httpd_server* server, httpd_acl* list, const char* text, int action) {
  if (server == nullptr) return nullptr;
  uint32_t addr = 0;
  int bits = 0;
  if (!httpd_int::acl_parse(text, &addr, &bits)) {
    httpd_int::error_log(server, nullptr, "error", "Invalid IP address format");
    return nullptr;
  }
  if (action != HTTP_ACL_PERMIT && action != HTTP_ACL_DENY) {
    httpd_int::error_log(server, nullptr, "error", "Invalid acl action");
    return nullptr;
  }
  auto* e = new (std::nothrow) httpd_acl{};
  if (e == nullptr) return nullptr;
  e->addr = addr;
  e->len = static_cast<uint8_t>(bits);
  e->action = static_cast<uint8_t>(action);
  // Only the server's own list is extended: the head it checks and frees.
  (void)list;
  httpd_acl** link = &server->default_acl;
  while (*link != nullptr) link = &(*link)->next;
  *link = e;
  return server->default_acl;
}
