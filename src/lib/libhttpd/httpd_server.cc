// The server record and its content tree: creation, registration of entries, error handlers and
// the logs.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "libhttpd/internal/httpd_int.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"

namespace {

int add_entry(httpd_server* server, const char* dir, std::unique_ptr<httpd_entry> e) {
  if (server == nullptr || dir == nullptr) return -1;
  return pl_border(-1, [&] {
    httpd_dir* d = httpd_int::find_dir(server, dir, true);
    if (d == nullptr) return -1;
    d->entries.insert(d->entries.begin(), std::move(e));
    return 0;
  });
}

std::unique_ptr<httpd_entry> make_entry(int kind, const char* name, int index, httpd_pre_fn pre) {
  auto e = std::make_unique<httpd_entry>();
  e->kind = kind;
  if (name != nullptr) {
    e->name = name;
    e->has_name = true;
  }
  e->index = index;
  e->pre = pre;
  return e;
}

// An absolute path as it is; a relative one after the document root.
std::string file_path(const httpd_server* server, const char* path) {
  if (path[0] == '/') return path;
  return std::string(server->file_base_path) + "/" + path;
}

}  // namespace

namespace httpd_int {

httpd_dir* find_dir(httpd_server* server, const char* path, bool create) {
  httpd_dir* cur = server->content;
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* end = std::strchr(p, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    std::string_view name(p, n);
    httpd_dir* next = nullptr;
    for (auto& c : cur->children) {
      if (c->name == name) {
        next = c.get();
        break;
      }
    }
    if (next == nullptr) {
      if (!create) return nullptr;
      auto node = std::make_unique<httpd_dir>();
      node->name = name;
      next = node.get();
      cur->children.push_back(std::move(node));
    }
    cur = next;
    p += n;
  }
  return cur;
}

void error_log(httpd_server* server, httpd_req* req, const char* kind, const char* text) {
  if (server == nullptr || server->error_log == nullptr) return;
  char when[64];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(when, sizeof(when), "%a %b %d %T %Y", &tmv);
  if (req != nullptr) {
    fprintf(server->error_log, "[%s] [%s] [client %s] %s\n", when, kind, req->client_addr, text);
  } else {
    fprintf(server->error_log, "[%s] [%s] %s\n", when, kind, text);
  }
  fflush(server->error_log);
}

void access_log(httpd_server* server, httpd_req* req) {
  if (server == nullptr || server->access_log == nullptr) return;
  char when[64];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(when, sizeof(when), "%d/%b/%Y:%T %Z", &tmv);
  fprintf(server->access_log, "%s - - [%s] %s \"%s\" %d %d\n", req->client_addr, when,
          httpdMethodName(req), req->request.path, atoi(req->response.response),
          static_cast<int>(req->bytes_sent));
  fflush(server->access_log);
}

}  // namespace httpd_int

httpd_server* httpdServerNew() {
  return pl_border<httpd_server*>(nullptr, [] {
    auto s = std::make_unique<httpd_server>();
    std::memset(s.get(), 0, sizeof(httpd_server));
    s->server_sock = -1;
    s->start_time = static_cast<int32_t>(os_time_sec());
    s->deadline_ms = HTTPD_REQUEST_DEADLINE_MS;
    auto root = std::make_unique<httpd_dir>();
    s->content = root.release();
    return s.release();
  });
}

void httpdServerFree(httpd_server* server) {
  if (server == nullptr) return;
  std::unique_ptr<httpd_dir> root(server->content);
  std::unique_ptr<httpd_server> owner(server);
  for (httpd_acl* e = server->default_acl; e != nullptr;) {
    std::unique_ptr<httpd_acl> gone(e);
    e = e->next;
  }
}

void httpdServerCloseSocket(httpd_server* server) {
  if (server == nullptr || server->server_sock < 0) return;
  shutdown(server->server_sock, SHUT_RDWR);
  close(server->server_sock);
  server->server_sock = -1;
}

void httpdSetDocumentRoot(httpd_server* server, const char* root) {
  if (server == nullptr || root == nullptr) return;
  snprintf(server->file_base_path, sizeof(server->file_base_path), "%s", root);
}

int httpdSetErrorHandler(httpd_server* server, int code, httpd_error_fn fn) {
  switch (code) {
    case 304: server->error304 = fn; return 0;
    case 403: server->error403 = fn; return 0;
    case 404: server->error404 = fn; return 0;
    default: break;
  }
  char text[96];
  snprintf(text, sizeof(text), "Invalid error code (%d) for custom callback", code);
  httpd_int::error_log(server, nullptr, "error", text);
  return -1;
}

void httpdSetAuthCheck(httpd_server* server, httpd_auth_fn fn, void* arg) {
  server->auth_check = fn;
  server->auth_arg = arg;
}

int httpdAddCallbackEntry(httpd_server* server, const char* dir, const char* name, int index,
                          httpd_pre_fn pre, httpd_handler_fn fn) {
  if (name == nullptr) return -1;
  return pl_border(-1, [&] {
    auto e = make_entry(HTTP_C_FUNCT, name, index, pre);
    e->fn = fn;
    return add_entry(server, dir, std::move(e));
  });
}

int httpdAddCallbackWildcard(httpd_server* server, const char* dir, httpd_pre_fn pre,
                             httpd_handler_fn fn) {
  return pl_border(-1, [&] {
    auto e = make_entry(HTTP_C_WILDCARD, nullptr, 0, pre);
    e->fn = fn;
    return add_entry(server, dir, std::move(e));
  });
}

int httpdAddTextEntry(httpd_server* server, const char* dir, const char* name, int index,
                      httpd_pre_fn pre, const char* text) {
  if (name == nullptr || text == nullptr) return -1;
  return pl_border(-1, [&] {
    auto e = make_entry(HTTP_EMBER_FUNCT, name, index, pre);
    e->text = text;
    return add_entry(server, dir, std::move(e));
  });
}

int httpdAddFileEntry(httpd_server* server, const char* dir, const char* name, int index,
                      httpd_pre_fn pre, const char* path) {
  if (server == nullptr || name == nullptr || path == nullptr) return -1;
  return pl_border(-1, [&] {
    auto e = make_entry(HTTP_FILE, name, index, pre);
    e->path = file_path(server, path);
    return add_entry(server, dir, std::move(e));
  });
}

int httpdAddFileWildcard(httpd_server* server, const char* dir, httpd_pre_fn pre,
                         const char* path) {
  if (server == nullptr || path == nullptr) return -1;
  return pl_border(-1, [&] {
    auto e = make_entry(HTTP_WILDCARD, nullptr, 0, pre);
    e->path = file_path(server, path);
    return add_entry(server, dir, std::move(e));
  });
}
