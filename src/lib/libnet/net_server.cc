// Listening servers: binds on address lists, their registration with the event loop and their
// release, the single-address listener and the first-connection calls; the library's start and
// stop.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libnet/internal/net_loop.h"
#include "libnet/net_connect.h"
#include "libnet/net_server.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/cond.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/network/os_socket.h"
#include "libpal/network/os_socket_owner.h"
#include "libssl/libssl.h"
#include "liblog/liblog.h"

namespace {

constexpr size_t kFieldSize = 512;

// SO_REUSEADDR alone: a second daemon must never share a listening port with this one, which
// SO_REUSEPORT would silently allow. 1, or 0 (logged at debug level).
int setsockopt_reuseaddr(uint64_t sock) {
  const int on = 1;
  if (setsockopt(static_cast<int>(sock - 1), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "net", "SO_REUSEADDR error: ");
    return 0;
  }
  return 1;
}

void set_errno_status(pl_errp* errp, int eno) {
  ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_msg(eno));
}

const char* proto_word(bool tcp, const os_ipaddr* addr) {
  const int fam = os_ipaddr_family(addr);
  if (fam == OS_FAMILY_IPV4) return tcp ? "tcp" : "udp";
  if (fam == OS_FAMILY_IPV6) return tcp ? "tcp6" : "udp6";
  return "unkown";
}

// One socket of a server on text:*port (0: chosen, written back), or 0: a listening TCP socket
// with the options of opt (a sock_bind_opt), or a UDP socket (opt a sock_udp_opt). A TCP bind
// that fails is logged at debug level only (a caller may try the next port), a UDP one at error
// level.
uint64_t bind_sock(const char* text, int* port, bool tcp, void* opt, os_ipaddr* addr) {
  auto* tcp_opt = tcp ? static_cast<sock_bind_opt*>(opt) : nullptr;
  pl_errp* errp = tcp ? &tcp_opt->errp : &static_cast<sock_udp_opt*>(opt)->errp;
  if (os_ipaddr_set(addr, text, *port, 0) == 0) {
    LOGE("net", "addr [%s]:%d error\n", text, *port);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "addr [%s]:%d error", text, *port);
    return 0;
  }
  qv::unique_sock own(os_socket_init(tcp ? OS_SOCKET_TCP : OS_SOCKET_UDP, os_ipaddr_family(addr)));
  const uint64_t s = own.get();
  if (s == 0) {
    const int eno = errno;
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "socket_init [%s]:%d error: ", text, *port);
    set_errno_status(errp, eno);
    return 0;
  }
  if (tcp) {
    if (tcp_opt->reuse != 0) (void)setsockopt_reuseaddr(s);
    if (os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1) == 0) {
      LOGW("net", "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
    }
    if (tcp_opt->recv_buf_size != 0 &&
        os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE,
                       static_cast<uint64_t>(tcp_opt->recv_buf_size)) == 0) {
      LOGW("net", "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", tcp_opt->recv_buf_size);
    }
    if (tcp_opt->send_buf_size != 0 &&
        os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE,
                       static_cast<uint64_t>(tcp_opt->send_buf_size)) == 0) {
      LOGW("net", "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", tcp_opt->send_buf_size);
    }
  }
  if (os_socket_bind(s, addr) == 0) {
    const int eno = errno;
    LOG_AT((tcp ? LV_DBG : LV_ERR) | LOG_F_ERRNO, "net", "socket_bind [%s]:%d error: ", text,
           *port);
    set_errno_status(errp, eno);
    return 0;
  }
  if (tcp && os_socket_listen(s, tcp_opt->backlog != 0 ? tcp_opt->backlog : 16) == 0) {
    const int eno = errno;
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "socket_listen %s:%d error: ", text, *port);
    set_errno_status(errp, eno);
    return 0;
  }
  if (tcp && tcp_opt->defer_accept_s > 0 &&
      os_socket_ctrl(s, OS_SOCKET_CTRL_SET_DEFER_ACCEPT,
                     static_cast<uint64_t>(tcp_opt->defer_accept_s)) == 0) {
    LOGW("net", "OS_SOCKET_CTRL_SET_DEFER_ACCEPT %d error\n", tcp_opt->defer_accept_s);
  }
  if (*port == 0 && os_socket_local(s, addr) != 0) *port = os_ipaddr_port(addr);
  return own.release();
}

// Binds one address and registers it with the event loop (not for a server with accepting
// threads of its own, which watch it themselves): true when a socket was added.
bool bind_one(sock_event_loop* loop, sock_server* srv, const char* text, int* port, void* opt,
              uint64_t events, bool own_threads) {
  const bool tcp = srv->type == SOCKET_TYPE_TCP;
  os_ipaddr addr;
  os_ipaddr_clear(&addr);
  qv::unique_sock own(bind_sock(text, port, tcp, opt, &addr));
  if (!own) return false;
  os_poller_object obj{OS_POLLER_OBJECT_SOCKET, own.get()};
  if (!own_threads && !os_poller_insert(loop->poller, &obj, events, srv)) {
    LOGC("net", "os_poller_insert_sock failed\n");
    return false;
  }
  srv->socks[srv->count++] = own.release();
  const uint32_t log = tcp ? static_cast<sock_bind_opt*>(opt)->log : static_cast<sock_udp_opt*>(opt)->log;
  if (log != 0) {
    LOGD("net", "name=[%s] bind=%s://%s:%d", srv->name, proto_word(tcp, &addr), text, *port);
  }
  return true;
}

}  // namespace

int libnet_init() {
  return libssl_init();
}

void libnet_exit() {
  libssl_exit();
  sock_env_exit();
}

sock_server* sock_server_bind(const char* addrs, int port, int kind, void* opt) {
  if (port == 1) port = 0;
  pl_errp* errp = kind == SOCKET_TYPE_TCP ? &static_cast<sock_bind_opt*>(opt)->errp
                                          : &static_cast<sock_udp_opt*>(opt)->errp;
  if (port < 0 || port >= 0xFFFF) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "port %d out of range", port);
    return nullptr;
  }
  if (sock_env_init() != 0) return nullptr;
  sock_event_loop* loop = net_loop();
  auto* srv = static_cast<sock_server*>(os_malloc0(sizeof(sock_server)));
  if (srv == nullptr) return nullptr;
  srv->type = static_cast<uint32_t>(kind);
  if (kind == SOCKET_TYPE_TCP) {
    auto* o = static_cast<sock_bind_opt*>(opt);
    snprintf(srv->name, sizeof(srv->name), "%s", o->name != nullptr ? o->name : "");
    srv->callback = reinterpret_cast<void*>(o->accept_cb);
    srv->work_proc = o->work_proc;
    srv->user = o->user;
  } else {
    auto* o = static_cast<sock_udp_opt*>(opt);
    snprintf(srv->name, sizeof(srv->name), "%s", o->name != nullptr ? o->name : "");
    srv->callback = reinterpret_cast<void*>(o->callback);
    srv->user = o->user;
  }
  uint64_t events = OS_POLLER_EV_READ;
  if (os_poller_support(loop->poller, 0x10)) events |= 0x10;
  const int accepters =
      kind == SOCKET_TYPE_TCP ? std::max(0, static_cast<sock_bind_opt*>(opt)->accept_threads) : 0;
  if (addrs != nullptr && *addrs != '\0') {
    const char* p = addrs;
    for (int i = 0; i < SOCK_SERVER_MAX_SOCKS && p != nullptr; i++) {
      const size_t n = strcspn(p, ";,");
      if (n >= kFieldSize) break;
      char field[kFieldSize];
      memcpy(field, p, n);
      field[n] = '\0';
      p = p[n] != '\0' ? p + n + 1 : nullptr;
      if (n == 0) continue;
      (void)bind_one(loop, srv, field, &port, opt, events, accepters > 0);
    }
  } else {
    (void)bind_one(loop, srv, "0.0.0.0", &port, opt, events, accepters > 0);
    (void)bind_one(loop, srv, "::", &port, opt, events, accepters > 0);
  }
  if (kind == SOCKET_TYPE_TCP) {
    static_cast<sock_bind_opt*>(opt)->port = port;
  } else {
    static_cast<sock_udp_opt*>(opt)->port = port;
  }
  os_poller_spak(loop->poller);
  if (srv->count == 0) {
    os_free(srv);
    return nullptr;
  }
  if (accepters > 0 && !sock_accepters_start(srv, accepters)) {
    ERRP_SET(&static_cast<sock_bind_opt*>(opt)->errp, VERR_NO_MEMORY,
             "name=[%s] accepting threads not started", srv->name);
    if (srv->accepters == nullptr) sock_server_release(srv);  // else a thread still holds it
    return nullptr;
  }
  return srv;
}

sock_server* sock_tcp_server_bind(const char* addrs, int port, sock_bind_opt* opt) {
  return sock_server_bind(addrs, port, SOCKET_TYPE_TCP, opt);
}

sock_server* sock_udp_server_bind(const char* addrs, int port, sock_udp_opt* opt) {
  return sock_server_bind(addrs, port, SOCKET_TYPE_UDP, opt);
}

void sock_server_release(sock_server* srv) {
  for (int i = 0; i < srv->count; i++) os_socket_exit(srv->socks[i]);
  os_free(srv);
}

void sock_server_free(sock_server* srv) {
  if (srv == nullptr) return;
  if (srv->accepters != nullptr) {
    // Its sockets were never in the event loop. A thread that does not end keeps the record.
    if (sock_accepters_stop(srv)) sock_server_release(srv);
    return;
  }
  sock_event_loop* loop = net_loop();
  if (loop == nullptr) {
    sock_server_release(srv);
    return;
  }
  for (int i = 0; i < srv->count; i++) {
    os_poller_object obj{OS_POLLER_OBJECT_SOCKET, srv->socks[i]};
    (void)os_poller_remove(loop->poller, &obj);
  }
  if (loop->listen_tid.load() == os_gettid()) {
    // Called from a dispatch: the current pass may still hold the record.
    const qv::lock g(loop->pending_lock);
    if (pl_border_void([&] {
          loop->pending_lock.assert_held();
          loop->pending_free.push_back(srv);
        })) {
      return;
    }
  }
  // A pass that gathered the record before the removal ends before the count moves on.
  const uint64_t seen = loop->passes.load();
  os_poller_spak(loop->poller);
  while (loop->running.load() && loop->passes.load() == seen) os_sleep_ms(1);
  sock_server_release(srv);
}

uint64_t sock_server_first_sock(const sock_server* srv) {
  return srv != nullptr && srv->count > 0 ? srv->socks[0] : 0;
}

uint64_t sock_server2(const char* addr, int port, int* port_out, int reuse, int buf_size,
                      int backlog) {
  qv::unique_sock own(os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4));
  const uint64_t s = own.get();
  if (s == 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_socket_init error: ");
    return 0;
  }
  (void)os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1);
  if (reuse != 0) (void)setsockopt_reuseaddr(s);
  if (buf_size != 0) {
    (void)os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, static_cast<uint64_t>(buf_size));
    (void)os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, static_cast<uint64_t>(buf_size));
  }
  os_ipaddr a;
  os_ipaddr_clear(&a);
  if (os_ipaddr_set(&a, addr != nullptr && *addr != '\0' ? addr : "0.0.0.0", port,
                    OS_FAMILY_IPV4) == 0 ||
      os_socket_bind(s, &a) == 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_socket_bind port %d error: ", port);
    return 0;
  }
  if (port == 0 && port_out != nullptr && os_socket_local(s, &a) != 0) *port_out = os_ipaddr_port(&a);
  if (os_socket_listen(s, backlog) == 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_socket_listen error: ");
    return 0;
  }
  return own.release();
}

uint64_t sock_server_open(const char* addr, int port, int reuse, int buf_size, int backlog) {
  return sock_server2(addr, port, nullptr, reuse, buf_size, backlog);
}

struct sock_accept_ctx {
  sock_server* srv;
  std::atomic<uint64_t> sock;
  pcond_ctx* cond;
};

int sock_accept_record(uint64_t sock, os_ipaddr* /*peer*/, void* arg) {
  auto* rec = static_cast<sock_accept_ctx*>(arg);
  qv::unique_sock own(sock);  // closed unless it is the first one the record keeps
  uint64_t none = 0;
  if (rec->sock.compare_exchange_strong(none, sock)) (void)own.release();
  pcond_signal(rec->cond);
  return 0;
}

sock_accept_ctx* sock_accept_bind(const char* addrs, int port, sock_bind_opt* opt) {
  auto* rec = pl_border(static_cast<sock_accept_ctx*>(nullptr), [] { return new sock_accept_ctx{}; });
  if (rec == nullptr) return nullptr;
  rec->cond = pcond_new();
  opt->accept_cb = sock_accept_record;
  opt->user = rec;
  if (rec->cond != nullptr) rec->srv = sock_tcp_server_bind(addrs, port, opt);
  if (rec->srv == nullptr) {
    sock_accept_free(rec);
    return nullptr;
  }
  return rec;
}

sock_accept_ctx* sock_accept_bind_range(const char* addrs, int first, int end, sock_bind_opt* opt) {
  if (first == 0 || first > end) return sock_accept_bind(addrs, 0, opt);
  for (int port = first; port < end; port++) {
    sock_accept_ctx* rec = sock_accept_bind(addrs, port, opt);
    if (rec != nullptr) return rec;
  }
  return nullptr;
}

uint64_t sock_accept_wait(sock_accept_ctx* rec, int count) {
  for (int i = 0; i < count && rec->sock.load() == 0; i++) (void)pcond_wait(rec->cond, 1);
  return rec->sock.exchange(0);
}

void sock_accept_free(sock_accept_ctx* rec) {
  if (rec == nullptr) return;
  sock_server_free(rec->srv);
  qv::unique_sock(rec->sock.exchange(0)).reset();
  if (rec->cond != nullptr) pcond_free(rec->cond);
  delete rec;
}
