// The thread-per-connection server: each accepted connection gets a context from the pool
// "sock_ctx" and a thread of its own.
//
// The stop never waits for a connection thread while it holds the lock: it flags the stop and
// shuts every connection's socket down under the lock, releases it, and only then joins the
// threads and frees the contexts. A connection's close reads the stop flag before it takes the
// lock, so a thread that is ending never blocks on a stop that is waiting for it.
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "libnet/net_connect.h"
#include "libnet/net_server.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/lbuf.h"
#include "libpal/network/os_socket.h"
#include "liblog/liblog.h"

struct sock_tcp_ctx {
  char name[256];
  int32_t ctx_size;
  void (*exit_cb)(void* ctx);
  os_thread_func thread_proc;
  lbuf* pool;  // "sock_ctx"
  qv::mutex lock;  // the pool's walk, a context's start and its return
  std::atomic<bool> stopping{false};
};

namespace {

void set_req_stop(sock_tcp_conn* c, int32_t v) {
  c->nc.req_stop.store(v);
}

}  // namespace

sock_tcp_ctx* sock_tcp_ctx_init(const sock_tcp_param* param) {
  PL_CHK_ASSERT("net", param->ctx_size >= static_cast<int32_t>(sizeof(sock_tcp_conn)), nullptr);
  auto* srv = pl_border(static_cast<sock_tcp_ctx*>(nullptr), [] { return new sock_tcp_ctx(); });
  if (srv == nullptr) {
    LOGC("net", "os_list_init error\n");
    return nullptr;
  }
  snprintf(srv->name, sizeof(srv->name), "%s", param->name != nullptr ? param->name : "");
  srv->ctx_size = param->ctx_size;
  srv->exit_cb = param->exit_cb;
  srv->thread_proc = param->thread_proc;
  lbuf_param p{"sock_ctx", nullptr, nullptr, nullptr, static_cast<uint64_t>(param->ctx_size)};
  srv->pool = lbuf_init(&p);
  if (srv->pool == nullptr) {
    LOGC("net", "os_fixed_pool_init error\n");
    delete srv;
    return nullptr;
  }
  return srv;
}

sock_tcp_conn* sock_tcp_ctx_alloc(sock_tcp_ctx* srv, uint64_t sock) {
  auto* c = static_cast<sock_tcp_conn*>(lbuf_slab_malloc0(srv->pool));
  if (c == nullptr) return nullptr;
  c->nc.type = NET_SOCKET_TYPE;
  c->nc.obj.sock = sock;
  c->tctx = srv;
  return c;
}

int sock_tcp_ctx_thread(sock_tcp_ctx* srv, sock_tcp_conn* c) {
  // Under the lock: the thread may reach its close before the handle is stored otherwise.
  const qv::lock g(srv->lock);
  c->thread = os_thread_init(srv->name, srv->thread_proc, c, 0);
  if (c->thread == nullptr) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_thread_init error: ");
    return -1;
  }
  return 0;
}

sock_tcp_conn* sock_tcp_ctx_open(sock_tcp_ctx* srv, uint64_t sock) {
  sock_tcp_conn* c = sock_tcp_ctx_alloc(srv, sock);
  if (c == nullptr) return nullptr;
  if (sock_tcp_ctx_thread(srv, c) != 0) {
    lbuf_free(srv->pool, c);
    return nullptr;
  }
  return c;
}

void sock_tcp_ctx_close(sock_tcp_ctx* srv, sock_tcp_conn* c) {
  if (srv->stopping.load() || c->nc.req_stop.load() == 2) return;
  if (srv->exit_cb != nullptr) srv->exit_cb(c);
  const qv::lock g(srv->lock);
  // A stop that began meanwhile owns the context now: it joins this thread and frees it.
  if (srv->stopping.load()) return;
  if (c->nc.obj.sock != 0) (void)net_close(&c->nc);
  (void)os_thread_exit(c->thread);
  c->thread = nullptr;
  lbuf_free(srv->pool, c);
}

int sock_tcp_ctx_count(sock_tcp_ctx* srv) {
  return static_cast<int>(lbuf_count(srv->pool));
}

void sock_tcp_ctx_exit(sock_tcp_ctx* srv) {
  if (srv == nullptr) return;
  std::vector<sock_tcp_conn*> live;
  {
    const qv::lock g(srv->lock);
    srv->stopping.store(true);
    lbuf_iter it;
    lbuf_iter_init(srv->pool, &it);
    while (auto* c = static_cast<sock_tcp_conn*>(lbuf_iter_next(&it))) {
      set_req_stop(c, 2);
      // Ends any transfer under way at once instead of at its next wait slice.
      if (c->nc.obj.sock != 0) (void)os_socket_kill(c->nc.obj.sock, 2);
      if (!pl_border_void([&] { live.push_back(c); })) break;
    }
  }
  bool straggler = false;
  for (sock_tcp_conn* c : live) {
    if (c->thread == nullptr) continue;
    int r = os_thread_wait_kill_exit(c->thread, 1000, nullptr);
    c->thread = nullptr;
    if (r < 0) {
      LOGD("net", "os_thread_wait_kill_exit ret=%d\n", r);
      straggler = true;
      continue;
    }
    (void)net_close(&c->nc);
  }
  // A thread that outlived its wait is flagged and detached; it may still touch its context,
  // so the pool and the record are left to it rather than freed under it.
  if (straggler) return;
  lbuf_exit(srv->pool);
  delete srv;
}
