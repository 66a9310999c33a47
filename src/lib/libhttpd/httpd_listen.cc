// The listener of the HTTP server: binds loopback unless told otherwise, caps the connections
// served at once and serves each on its own thread.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "libhttpd/internal/httpd_int.h"
#include "libnet/net_server.h"
#include "libpal/env/pl_border.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_mutex.h"

namespace {

constexpr const char* kTag = "httpd";
constexpr const char* kLoopback = "127.0.0.1,::1";

}  // namespace

struct httpd_listener {
  httpd_server* server = nullptr;
  sock_server* sock = nullptr;
  int port = 0;
  int max_conns = HTTPD_MAX_CONNS;
  qv::mutex mu;
  std::condition_variable idle;
  int active GUARDED_BY(mu) = 0;
};

namespace {

struct conn_job {
  httpd_listener* listener;
  httpd_req* req;
};

void conn_done(httpd_listener* l) {
  const qv::lock lock(l->mu);
  if (--l->active == 0) l->idle.notify_all();
}

long client_thread(void* arg) {
  auto* job = static_cast<conn_job*>(arg);
  httpd_listener* l = job->listener;
  httpd_req* req = job->req;
  delete job;
  if (httpdReadRequest(l->server, req) < 0) {
    LOGD(kTag, "No valid request received\n");
  } else {
    httpdProcessRequest(l->server, req);
  }
  httpdRequestFree(req);
  conn_done(l);
  return 0;
}

void close_sock(uint64_t sock) {
  net_handle nc{};
  nc.type = NET_SOCKET_TYPE;
  nc.obj.sock = sock;
  net_close(&nc);
}

int accept_proc(uint64_t sock, os_ipaddr*, void* user) {
  auto* l = static_cast<httpd_listener*>(user);
  {
    const qv::lock lock(l->mu);
    if (l->active >= l->max_conns) {
      LOGD(kTag, "connection refused: %d connections being served\n", l->active);
      close_sock(sock);
      return -1;
    }
    l->active++;
  }
  httpd_req* req = httpdAccpetConnection(sock, l->server);
  if (req == nullptr) {
    LOGE(kTag, "httpdAccpetConnection sock=%p error\n", reinterpret_cast<void*>(sock));
    conn_done(l);
    return -1;
  }
  auto* job = new (std::nothrow) conn_job{l, req};
  os_thread* th = job != nullptr ? os_thread_init("http_cli", client_thread, job, 0) : nullptr;
  if (th == nullptr) {
    LOGE(kTag, "Failed to create a new thread (httpd)\n");
    delete job;
    httpdRequestFree(req);
    conn_done(l);
    return -1;
  }
  os_thread_exit(th);
  return 0;
}

}  // namespace

httpd_listener* httpdServerListen(httpd_server* server, const char* addrs, int port,
                                  int max_conns) {
  if (server == nullptr) return nullptr;
  auto l = pl_border<std::unique_ptr<httpd_listener>>(nullptr,
                                                      [] { return std::make_unique<httpd_listener>(); });
  if (!l) return nullptr;
  l->server = server;
  if (max_conns > 0) l->max_conns = max_conns;
  sock_bind_opt opt{};
  opt.name = "httpd";
  opt.reuse = 1;
  opt.accept_cb = accept_proc;
  opt.user = l.get();
  const char* where = addrs != nullptr && addrs[0] != '\0' ? addrs : kLoopback;
  l->sock = sock_tcp_server_bind(where, port, &opt);
  if (l->sock == nullptr) {
    LOGE(kTag, "cannot bind %s port %d\n", where, port);
    return nullptr;
  }
  l->port = opt.port;
  return l.release();
}

int httpdListenerPort(const httpd_listener* listener) { return listener->port; }

int httpdListenerActive(const httpd_listener* listener) {
  auto* l = const_cast<httpd_listener*>(listener);
  const qv::lock lock(l->mu);
  return l->active;
}

void httpdListenerFree(httpd_listener* listener) {
  if (listener == nullptr) return;
  std::unique_ptr<httpd_listener> owner(listener);
  sock_server_free(listener->sock);
  qv::lock lock(listener->mu);
  listener->idle.wait(lock.std_lock(), [&] {
    listener->mu.assert_held();
    return listener->active == 0;
  });
}
