// The event loop: the poller, the pool "events" and the thread "listen" that waits in 1000 ms
// slices, dispatches every listener's readiness, and sweeps the watched sockets for their
// time-outs. The dispatch records are found through the poller's user pointers, so a server
// record is freed only after the pass that might still hold its pointer has ended.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "libnet/internal/net_loop.h"
#include "libnet/net_connect.h"
#include "libnet/net_server.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/lbuf.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"
#include "libpal/network/os_socket_owner.h"

namespace {

qv::mutex g_loop_lock;  // creation and destruction of the loop
std::atomic<sock_event_loop*> g_loop{nullptr};
std::atomic<os_poller*> g_poller{nullptr};

constexpr int kAcceptBackoffMs = 50;
// Connections one listener's readiness accepts before the pass moves on: under a flood of
// connects one listener's queue never empties, and the others' would never be served.
constexpr int kAcceptBatch = 64;

// Accepts the pending connections of a TCP listener, at most kAcceptBatch of them; the poller
// reports the listener again when more wait. *backoff: the accepting thread's own, an accept ran
// out of descriptors.
void accept_batch(bool* backoff, sock_server* srv, uint64_t lsock) {
  for (int n = 0; n < kAcceptBatch; n++) {
    os_ipaddr peer;
    os_ipaddr_clear(&peer);
    errno = 0;
    uint64_t s = os_socket_accept(lsock, &peer);
    if (s == 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: the connection stays pending and the listener ready. A short
        // pause keeps the thread from spinning until a descriptor is free again.
        if (!*backoff) {
          LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "name=[%s] accept error: ", srv->name);
          *backoff = true;
        }
        os_sleep_ms(kAcceptBackoffMs);
      }
      return;
    }
    *backoff = false;
    if (srv->callback != nullptr) {
      (void)reinterpret_cast<sock_accept_fn>(srv->callback)(s, &peer, srv->user);
      continue;
    }
    PL_CHK_ASSERT_VOID_T("net", srv->work_proc != nullptr, "tctx->work_proc!=NULL");
    char name[128];
    (void)str_sprintf_s2(name, sizeof(name), "%s_work", srv->name);
    qv::unique_sock own(s);  // the work thread owns it once it runs
    os_thread* th = os_thread_init(name, srv->work_proc, reinterpret_cast<void*>(s), 0);
    if (th == nullptr) {
      LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_thread_init error: ");
      return;
    }
    (void)own.release();
    (void)os_thread_exit(th);
  }
}

int sock_events_callback(os_poller* poller, os_poller_object* obj, uint64_t events, void* user) {
  PL_CHK_ASSERT_T("net", user != nullptr, "ctx!=NULL", -1);
  auto* loop = static_cast<sock_event_loop*>(os_poller_priv(poller));
  const uint32_t type = *static_cast<uint32_t*>(user);
  if (type == SOCKET_TYPE_EVENT) {
    auto* ectx = static_cast<sock_event_ctx*>(user);
    ectx->never_recv = 0;
    ectx->last = os_clock_ms();
    if (ectx->handler(ectx->sock, events, ectx->arg) < 0) (void)sock_del_event_proc(ectx);
    return 0;
  }
  auto* srv = static_cast<sock_server*>(user);
  if (type == SOCKET_TYPE_UDP) {
    (void)reinterpret_cast<sock_udp_fn>(srv->callback)(obj->handle, nullptr, srv->user);
    return 0;
  }
  if (type == SOCKET_TYPE_TCP) {
    accept_batch(&loop->accept_backoff, srv, obj->handle);
    return 0;
  }
  LOGC("net", "invalid ctx=%p\n", user);
  return -1;
}

void sock_del_event(sock_event_loop* loop, sock_event_ctx* ectx) {
  PL_CHK_ASSERT_VOID_T("net", ectx->type == SOCKET_TYPE_EVENT, "ectx->type == SOCKET_TYPE_EVENT");
  os_poller_object obj{OS_POLLER_OBJECT_SOCKET, ectx->sock};
  (void)os_poller_remove(loop->poller, &obj);
  lbuf_free(loop->events, ectx);
}

void sock_event_check(sock_event_loop* loop, const sock_event_opts& o) {
  const uint64_t now = os_clock_ms();
  lbuf_lock(loop->events);
  lbuf_iter it;
  lbuf_iter_init(loop->events, &it);
  while (auto* ectx = static_cast<sock_event_ctx*>(lbuf_iter_next(&it))) {
    if (std::atomic_ref<uint8_t>(ectx->req_del).load() != 0) {
      LOGV("net", "ectx=%p req_del", static_cast<void*>(ectx));
    } else if (ectx->never_recv != 0) {
      if (o.first_recv_timeout == 0 ||
          now - ectx->last < static_cast<uint64_t>(o.first_recv_timeout)) {
        continue;
      }
      LOGV("net", "ectx=%p first_recv_timeout=%d kill", static_cast<void*>(ectx),
           o.first_recv_timeout);
    } else {
      if (o.idle_timeout == 0 || now - ectx->last < static_cast<uint64_t>(o.idle_timeout)) {
        continue;
      }
      LOGV("net", "ectx=%p, idle_timeout=%d kill", static_cast<void*>(ectx), o.idle_timeout);
    }
    sock_del_event(loop, ectx);
  }
  lbuf_unlock(loop->events);
}

void free_pending(sock_event_loop* loop) {
  std::vector<sock_server*> todo;
  {
    const qv::lock g(loop->pending_lock);
    todo.swap(loop->pending_free);
  }
  for (sock_server* s : todo) sock_server_release(s);
}

long sock_events_thread(void* arg) {
  auto* loop = static_cast<sock_event_loop*>(arg);
  loop->listen_tid.store(os_gettid());
  LOGV("net", "==>\n");
  for (;;) {
    int r = os_poller_wait(loop->poller, sock_events_callback, loop->wait_timeout);
    loop->passes.fetch_add(1);
    free_pending(loop);
    if (std::atomic_ref<uint32_t>(loop->stop).load() != 0) break;
    if (r < 0) LOG_AT(LV_DBG | LOG_F_ERRNO, "net", "os_poller_wait error: ");
    sock_event_opts o;
    {
      const qv::lock g(loop->opts_lock);
      o = loop->opts;
    }
    sock_event_check(loop, o);
    if (o.idle_cb != nullptr) o.idle_cb(o.idle_user);
  }
  LOGV("net", "<==\n");
  loop->running.store(false);
  return 0;
}

sock_event_loop* poller_event_open() {
  auto* loop = pl_border(static_cast<sock_event_loop*>(nullptr), [] { return new sock_event_loop(); });
  if (loop == nullptr) return nullptr;
  loop->poller = os_poller_init(loop);
  if (loop->poller == nullptr) {
    LOGC("net", "os_poller_init failed\n");
    return nullptr;
  }
  (void)os_poller_attach(loop->poller);
  lbuf_param p{"events", nullptr, nullptr, nullptr, sizeof(sock_event_ctx)};
  loop->events = lbuf_init(&p);
  if (loop->events == nullptr) {
    LOGC("net", "lbuf_init failed");
    return nullptr;
  }
  loop->running.store(true);
  loop->thread = os_thread_init("listen", sock_events_thread, loop, 0);
  if (loop->thread == nullptr) {
    LOGC("net", "os_thread_init failed");
    return nullptr;
  }
  return loop;
}

void poller_event_stop(sock_event_loop* loop) {
  uint32_t expected = 0;
  (void)std::atomic_ref<uint32_t>(loop->stop).compare_exchange_strong(expected, 1);
  os_poller_kill(loop->poller);
  if (loop->thread != nullptr) {
    int r = os_thread_wait_kill_exit(loop->thread, 1000, nullptr);
    if (r < 0) LOGE("net", "os_thread_wait_kill_exit ret=%d error=%d\n", r, errno);
    loop->thread = nullptr;
  }
}

void poller_event_free(sock_event_loop* loop) {
  // A thread that outlived its stop still holds the loop: it is left to it.
  if (loop->running.load()) return;
  free_pending(loop);
  os_poller_exit(loop->poller);
  lbuf_exit(loop->events);
  delete loop;
}

}  // namespace

// One accepting thread of a server: its poller over the server's sockets.
struct sock_accepter {
  sock_server* srv = nullptr;
  os_poller* poller = nullptr;
  os_thread* thread = nullptr;
  bool backoff = false;
};

namespace {

int accepter_ready(os_poller* poller, os_poller_object* obj, uint64_t, void*) {
  auto* a = static_cast<sock_accepter*>(os_poller_priv(poller));
  accept_batch(&a->backoff, a->srv, obj->handle);
  return 0;
}

long accepter_thread(void* arg) {
  auto* a = static_cast<sock_accepter*>(arg);
  while (std::atomic_ref<uint32_t>(a->srv->accept_stop).load() == 0) {
    if (os_poller_wait(a->poller, accepter_ready, 1000) < 0 &&
        std::atomic_ref<uint32_t>(a->srv->accept_stop).load() == 0) {
      LOG_AT(LV_DBG | LOG_F_ERRNO, "net", "os_poller_wait error: ");
      os_sleep_ms(kAcceptBackoffMs);  // a failing wait does not spin
    }
  }
  return 0;
}

}  // namespace

bool sock_accepters_start(sock_server* srv, int n) {
  n = std::min(n, SOCK_SERVER_MAX_ACCEPTERS);
  srv->accepters = pl_border(static_cast<sock_accepter*>(nullptr),
                             [n] { return new sock_accepter[static_cast<size_t>(n)]; });
  if (srv->accepters == nullptr) return false;
  // Short, so that the thread's label (the name and a 5-byte suffix) fits the 15 bytes the OS
  // keeps for a thread's name in process lists: "qvps_acc_1a2b".
  char name[128];
  (void)str_sprintf_s2(name, sizeof(name), "%s_acc", srv->name);
  for (int i = 0; i < n; i++) {
    sock_accepter* a = &srv->accepters[i];
    a->srv = srv;
    a->poller = os_poller_init(a);
    bool ok = a->poller != nullptr;
    for (int k = 0; ok && k < srv->count; k++) {
      os_poller_object obj{OS_POLLER_OBJECT_SOCKET, srv->socks[k]};
      ok = os_poller_insert(a->poller, &obj, OS_POLLER_EV_READ, srv);
    }
    if (ok) a->thread = os_thread_init(name, accepter_thread, a, 0);
    if (a->thread == nullptr) {
      if (a->poller != nullptr) os_poller_exit(a->poller);
      a->poller = nullptr;
      break;
    }
    srv->accepters_count = i + 1;
  }
  if (srv->accepters_count == n) return true;
  LOGE("net", "name=[%s] accepting threads: %d of %d started\n", srv->name,
       srv->accepters_count, n);
  (void)sock_accepters_stop(srv);
  return false;
}

bool sock_accepters_stop(sock_server* srv) {
  if (srv->accepters == nullptr) return true;
  std::atomic_ref<uint32_t>(srv->accept_stop).store(1);
  bool all_ended = true;
  for (int i = 0; i < srv->accepters_count; i++) os_poller_kill(srv->accepters[i].poller);
  for (int i = 0; i < srv->accepters_count; i++) {
    sock_accepter* a = &srv->accepters[i];
    if (os_thread_wait_kill_exit(a->thread, 5000, nullptr) == 0) {
      os_poller_exit(a->poller);
    } else {
      LOGE("net", "name=[%s] an accepting thread did not end\n", srv->name);
      all_ended = false;  // it may still read its record: left to it
    }
    a->thread = nullptr;
  }
  if (!all_ended) return false;
  delete[] srv->accepters;
  srv->accepters = nullptr;
  srv->accepters_count = 0;
  return true;
}

sock_event_loop* net_loop() {
  return g_loop.load();
}

int sock_env_init() {
  const qv::lock g(g_loop_lock);
  if (g_loop.load() != nullptr) return 0;
  sock_event_loop* loop = poller_event_open();
  if (loop == nullptr) return -1;
  g_loop.store(loop);
  g_poller.store(loop->poller);
  // No pause for the thread: a socket registered before its first wait is in that wait's
  // snapshot, and one registered later wakes it.
  return 0;
}

void sock_env_exit() {
  LOGV("net", "==>\n");
  const qv::lock g(g_loop_lock);
  sock_event_loop* loop = g_loop.load();
  if (loop != nullptr) {
    poller_event_stop(loop);
    g_loop.store(nullptr);
    g_poller.store(nullptr);
    poller_event_free(loop);
  }
  LOGV("net", "<==\n");
}

sock_event_ctx* sock_event_add(uint64_t sock, uint64_t events, sock_event_fn handler, void* arg) {
  sock_event_loop* loop = net_loop();
  PL_CHK_ASSERT("net", loop != nullptr, nullptr);
  qv::unique_sock own(sock);  // closed on each way out until the loop watches it
  auto* ectx = static_cast<sock_event_ctx*>(lbuf_slab_malloc0(loop->events));
  if (ectx == nullptr) return nullptr;
  ectx->type = SOCKET_TYPE_EVENT;
  ectx->handler = handler;
  ectx->arg = arg;
  ectx->sock = sock;
  ectx->last = os_clock_ms();
  ectx->never_recv = 1;
  if (os_poller_support(loop->poller, 0x10)) events |= 0x10;
  os_poller_object obj{OS_POLLER_OBJECT_SOCKET, sock};
  if (!os_poller_insert(loop->poller, &obj, events, ectx)) {
    lbuf_free(loop->events, ectx);
    return nullptr;
  }
  (void)own.release();
  os_poller_spak(loop->poller);
  return ectx;
}

int sock_del_event_proc(sock_event_ctx* ectx) {
  PL_CHK_ASSERT_T("net", ectx->type == SOCKET_TYPE_EVENT, "ectx->type == SOCKET_TYPE_EVENT", -1);
  std::atomic_ref<uint8_t>(ectx->req_del).store(1);
  sock_event_loop* loop = net_loop();
  if (loop != nullptr) os_poller_spak(loop->poller);
  return 0;
}

int sock_event_set_timeouts(const sock_event_opts* opts) {
  sock_event_loop* loop = net_loop();
  PL_CHK_ASSERT("net", loop != nullptr, -1);
  const qv::lock g(loop->opts_lock);
  loop->opts = *opts;
  return 0;
}
