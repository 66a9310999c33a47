// The life of one request record and its variables.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "libhttpd/internal/httpd_int.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/network/os_socket.h"

namespace {

char* dup_text(const char* s) {
  size_t n = std::strlen(s);
  auto* p = static_cast<char*>(os_malloc(n + 1));
  if (p != nullptr) std::memcpy(p, s, n + 1);
  return p;
}

httpd_var* new_var(const char* name, const char* value) {
  auto* v = static_cast<httpd_var*>(os_malloc0(sizeof(httpd_var)));
  if (v == nullptr) return nullptr;
  v->name = dup_text(name);
  v->value = dup_text(value);
  if (v->name == nullptr || v->value == nullptr) {
    os_free(v->name);
    os_free(v->value);
    os_free(v);
    return nullptr;
  }
  return v;
}

void free_chain(httpd_var* v) {
  while (v != nullptr) {
    httpd_var* next = v->next_value;
    os_free(v->name);
    os_free(v->value);
    os_free(v);
    v = next;
  }
}

// Ends the answer with a FIN, then reads and drops what the client still sends (a body no route
// read) until it closes, HTTPD_DRAIN_MAX bytes or HTTPD_DRAIN_MS. Closing a socket with unread
// input makes the kernel answer with a reset, which can overtake the answer's last bytes.
void drain_input(httpd_req* req) {
  if ((req->nc.type != NET_SOCKET_TYPE && req->nc.type != NET_SOCKET2_TYPE) ||
      req->nc.ssl != nullptr) {
    return;
  }
  const int fd = static_cast<int>(req->nc.obj.sock - 1);
  if (shutdown(fd, SHUT_WR) != 0) return;
  const int64_t end = static_cast<int64_t>(os_clock_ms()) + HTTPD_DRAIN_MS;
  size_t dropped = 0;
  char buf[4096];
  while (dropped < HTTPD_DRAIN_MAX) {
    const int64_t left = end - static_cast<int64_t>(os_clock_ms());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

void free_request(httpd_req* req, bool drain) {
  if (req == nullptr) return;
  httpd_var* v = req->variables;
  while (v != nullptr) {
    httpd_var* next = v->next_variable;
    free_chain(v);
    v = next;
  }
  if (req->nc.obj.sock != 0) {
    if (drain) drain_input(req);
    net_close(&req->nc);
  }
  os_free(req);
}

}  // namespace

httpd_req* httpdAccpetConnection(uint64_t sock, httpd_server* server) {
  auto* req = static_cast<httpd_req*>(os_malloc0(sizeof(httpd_req)));
  if (req == nullptr) {
    if (server != nullptr) std::atomic_ref<int32_t>(server->last_error).store(-3);
    net_handle nc{};
    nc.type = NET_SOCKET_TYPE;
    nc.obj.sock = sock;
    net_close(&nc);
    return nullptr;
  }
  req->nc.type = NET_SOCKET_TYPE;
  req->nc.obj.sock = sock;
  req->nc.read_timeout = HTTPD_READ_TIMEOUT_MS;
  os_ipaddr peer{};
  if (os_socket_peer(sock, &peer) == 1 &&
      (os_ipaddr_family(&peer) == OS_FAMILY_IPV4 || os_ipaddr_family(&peer) == OS_FAMILY_IPV6)) {
    net_addr_ip_cstr(&peer, req->client_addr, sizeof(req->client_addr));
  }
  if (server != nullptr && !httpd_int::acl_admits(server, req)) {
    httpd_int::send_403(server, req);
    httpd_int::error_log(server, req, "error", "Access denied by ACL");
    std::atomic_ref<int32_t>(server->last_error).store(2);
    // Refused on the accepting thread, which must not wait for the client.
    free_request(req, false);
    return nullptr;
  }
  return req;
}

void httpdRequestFree(httpd_req* req) { free_request(req, true); }

void httpdVarAdd(httpd_req* req, const char* name, const char* value) {
  while (*name == ' ') ++name;
  httpd_var* nv = new_var(name, value);
  if (nv == nullptr) return;
  httpd_var** link = &req->variables;
  while (*link != nullptr) {
    if (std::strcmp((*link)->name, name) == 0) {
      httpd_var* tail = *link;
      while (tail->next_value != nullptr) tail = tail->next_value;
      tail->next_value = nv;
      return;
    }
    link = &(*link)->next_variable;
  }
  *link = nv;
}

void httpdVarSet(httpd_req* req, const char* name, const char* value) {
  httpd_var* v = httpdVarFind(req, name);
  if (v == nullptr) {
    httpdVarAdd(req, name, value);
    return;
  }
  char* copy = dup_text(value);
  if (copy == nullptr) return;
  os_free(v->value);
  v->value = copy;
}

httpd_var* httpdVarFind(httpd_req* req, const char* name) {
  for (httpd_var* v = req->variables; v != nullptr; v = v->next_variable) {
    if (std::strcmp(v->name, name) == 0) return v;
  }
  return nullptr;
}

httpd_var* httpdVarFindPrefix(httpd_req* req, const char* prefix) {
  size_t n = std::strlen(prefix);
  for (httpd_var* v = req->variables; v != nullptr; v = v->next_variable) {
    if (std::strncmp(v->name, prefix, n) == 0) return v;
  }
  return nullptr;
}

httpd_var* httpdVarNextPrefix(httpd_var* var, const char* prefix) {
  if (var == nullptr) return nullptr;
  size_t n = std::strlen(prefix);
  for (httpd_var* v = var->next_variable; v != nullptr; v = v->next_variable) {
    if (std::strncmp(v->name, prefix, n) == 0) return v;
  }
  return nullptr;
}

httpd_var* httpdVarFindPrefixSuffix(httpd_req* req, const char* prefix, const char* rest) {
  size_t n = std::strlen(prefix);
  for (httpd_var* v = req->variables; v != nullptr; v = v->next_variable) {
    if (std::strncmp(v->name, prefix, n) == 0 && std::strcmp(v->name + n, rest) == 0) return v;
  }
  return nullptr;
}

void httpdVarDump(httpd_req* req) {
  for (httpd_var* v = req->variables; v != nullptr; v = v->next_variable) {
    printf("Variable '%s'\n", v->name);
    for (httpd_var* x = v; x != nullptr; x = x->next_value) printf("\t= '%s'\n", x->value);
  }
}
