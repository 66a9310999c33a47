// Direct outgoing TCP connects and the small socket calls.
#include "libnet/net_connect.h"

#include <atomic>
#include <cerrno>

#include "libnet/net_handle.h"
#include "libnet/net_proxy.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"
#include "libpal/network/os_socket_owner.h"
#include "liblog/liblog.h"

namespace {

constexpr int kConnectSliceMs = 200;

void set_errno_status(pl_errp* errp, int eno) {
  ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_msg(eno));
}

bool connect_aborted(const net_connect_opt* opt) {
  net_abort_hook* h = opt->abort_hook;
  if (h == nullptr) return false;
  if (std::atomic_ref<uint32_t>(h->stop).load() != 0) return true;
  return h->callback != nullptr && h->callback(h->user, opt->connect_timeout) != 0;
}

// Resolves host into addr with the port; 0, or -1 with the record filled.
int resolve(const char* host, int port, os_ipaddr* addr, pl_errp* errp) {
  os_ipaddr_clear(addr);
  if (!os_addrinfo_addr(host, addr)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s failed", host);
    return -1;
  }
  os_ipaddr_port_set(addr, port & 0xFFFF);
  return 0;
}

// sock_tcp_init: the socket with its buffer sizes and TCP_NODELAY, or nothing.
qv::unique_sock tcp_init(const os_ipaddr* addr, const net_connect_opt* opt, pl_errp* errp) {
  qv::unique_sock own(os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(addr)));
  const uint64_t sock = own.get();
  if (sock == 0) {
    const int eno = errno;
    LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_socket_init failed: ");
    set_errno_status(errp, eno);
    return own;
  }
  if (opt->buff_size != 0) {
    const auto size = static_cast<uint64_t>(opt->buff_size);
    if (os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, size) == 0) {
      LOGW("net", "OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE %d error\n", opt->buff_size);
    }
    if (os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, size) == 0) {
      LOGW("net", "OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE %d error\n", opt->buff_size);
    }
  }
  if (os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1) == 0) {
    LOGW("net", "OS_SOCKET_CTRL_SET_TCP_NODELAY error\n");
  }
  return own;
}

// sock_connect_imp: the polled connect loop; the socket, or 0 (closed).
uint64_t connect_imp(qv::unique_sock own, const os_ipaddr* addr, const net_connect_opt* opt,
                     pl_errp* errp) {
  const uint64_t sock = own.get();
  const uint64_t start = os_clock_ms();
  char text[128];
  os_ipaddr_cstr(addr, text, sizeof(text));
  for (;;) {
    const int c = os_socket_connect(sock, addr);
    if (c == 1) return own.release();
    if (c < 0) {
      const int eno = errno;
      LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_socket_connect %s error: ", text);
      set_errno_status(errp, eno);
      break;
    }
    int w = 0;
    for (;;) {
      if (os_clock_ms() - start >= static_cast<uint64_t>(opt->connect_timeout < 0 ? 0 : opt->connect_timeout)) {
        ERRP_SET(errp, VERR_TIMEOUT, "connection timeout");
        return 0;
      }
      if (connect_aborted(opt)) {
        ERRP_SET(errp, VERR_CANCELLED_REQUEST, "connection aborted");
        return 0;
      }
      w = os_socket_wait_impl(sock, 2, kConnectSliceMs);
      if (w != 0) break;
    }
    if (w > 0) continue;
    const int eno = errno;
    if (os_verr_get(eno) == VERR_NET_CONNECTION_REFUSED) {
      ERRP_SET(errp, VERR_NET_CONNECTION_REFUSED, "connection refused");
    } else {
      LOG_AT(LV_ERR | LOG_F_ERRNO, "net", "os_socket_wait %s error: ", text);
      set_errno_status(errp, eno);
    }
    break;
  }
  return 0;
}

}  // namespace

uint64_t sock_tcp_connect(const char* host, int port, net_connect_opt* opt, pl_errp* errp) {
  net_connect_opt none{};
  if (opt == nullptr) opt = &none;
  if (opt->proxy.type != PROXY_NONE) return proxy_tcp_connect(host, port, opt, errp);
  os_ipaddr addr;
  if (resolve(host, port, &addr, errp) != 0) return 0;
  qv::unique_sock own = tcp_init(&addr, opt, errp);
  if (!own) return 0;
  if (opt->block_connect != 0) {
    if (os_socket_connect(own.get(), &addr) >= 0) return own.release();
    set_errno_status(errp, errno);
    return 0;
  }
  return connect_imp(std::move(own), &addr, opt, errp);
}

uint64_t sock_udp_open(const char* host, int port, pl_errp* errp) {
  os_ipaddr addr;
  if (resolve(host, port, &addr, errp) != 0) return 0;
  qv::unique_sock own(os_socket_init(OS_SOCKET_UDP, os_ipaddr_family(&addr)));
  if (!own) {
    set_errno_status(errp, errno);
    return 0;
  }
  if (os_socket_connect(own.get(), &addr) < 0) {
    set_errno_status(errp, errno);
    return 0;
  }
  return own.release();
}

int sock_shutdown(uint64_t sock, int direction) {
  return os_socket_kill(sock, direction) != 0 ? 0 : -1;
}

void sock_close(uint64_t sock) {
  qv::unique_sock(sock).reset();
}

int sock_send(uint64_t sock, const void* data, size_t len) {
  return os_socket_send(sock, data, len);
}

int sock_recv(uint64_t sock, void* buf, size_t len) {
  return os_socket_recv(sock, buf, len);
}

int sock_recvfrom(uint64_t sock, os_ipaddr* from, void* buf, size_t len) {
  return os_socket_urecv(sock, from, buf, len);
}

int sock_sendto(uint64_t sock, const os_ipaddr* to, const void* data, size_t len) {
  return os_socket_usend(sock, to, data, len);
}
