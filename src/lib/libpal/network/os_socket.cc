// Socket creation, pairs, options by control code, bind, listen, accept, connect, the local and
// peer address, shutdown and close.
#include "libpal/network/os_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "libpal/network/internal/os_socket_internal.h"
#include "libpal/basic/pl_check.h"

namespace {

// Platform socket type by kind (bits 8 and up of the type word); -1 outside the table.
int socket_kind(int type) {
  static constexpr int kKinds[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
  const int kind = type >> 8;
  return kind >= 1 && kind <= 3 ? kKinds[kind - 1] : -1;
}

int socket_domain(int family) {
  if (family == OS_FAMILY_IPV6) return AF_INET6;
  if (family == OS_FAMILY_UNIX) return AF_UNIX;
  return AF_INET;
}

// How one control code reaches the platform: an integer option set from the argument, or read
// into the pointer the argument carries (as a 64-bit size or an 8-bit flag).
enum class ctrl_kind { set_int, set_size, get_size, get_flag };

struct ctrl_option {
  unsigned long code;
  int level;
  int name;
  ctrl_kind kind;
};

// There is no SO_NOSIGPIPE here; the option number stays so that the code fails as it must.
constexpr int kNoSigpipe = 0x4000;

constexpr ctrl_option kCtrlOptions[] = {
    {OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, SOL_SOCKET, SO_RCVBUF, ctrl_kind::set_size},
    {OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, SOL_SOCKET, SO_RCVBUF, ctrl_kind::get_size},
    {OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, SOL_SOCKET, SO_SNDBUF, ctrl_kind::set_size},
    {OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, SOL_SOCKET, SO_SNDBUF, ctrl_kind::get_size},
    {OS_SOCKET_CTRL_SET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, ctrl_kind::set_int},
    {OS_SOCKET_CTRL_GET_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY, ctrl_kind::get_flag},
    {OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL, IPPROTO_TCP, TCP_KEEPINTVL, ctrl_kind::set_int},
    {OS_SOCKET_CTRL_SET_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE, ctrl_kind::set_int},
    {OS_SOCKET_CTRL_SET_NOSIGPIPE, SOL_SOCKET, kNoSigpipe, ctrl_kind::set_int},
    {OS_SOCKET_CTRL_SET_KEEPALIVE_IDLE, IPPROTO_TCP, TCP_KEEPIDLE, ctrl_kind::set_int},
    {OS_SOCKET_CTRL_SET_KEEPALIVE_CNT, IPPROTO_TCP, TCP_KEEPCNT, ctrl_kind::set_int},
    {OS_SOCKET_CTRL_SET_DEFER_ACCEPT, IPPROTO_TCP, TCP_DEFER_ACCEPT, ctrl_kind::set_int},
};

int set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 1 : 0;
}

int run_option(int fd, const ctrl_option& o, uint64_t arg) {
  switch (o.kind) {
    case ctrl_kind::set_int:
      return set_int_option(fd, o.level, o.name, static_cast<int>(arg));
    case ctrl_kind::set_size:
      return set_int_option(fd, o.level, o.name,
                            static_cast<int>(std::min<uint64_t>(arg, INT_MAX)));
    case ctrl_kind::get_size: {
      auto* pbuff_size = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(arg));
      PL_CHK_ASSERT("net", pbuff_size, 0);
      int v = 0;
      socklen_t len = sizeof(v);
      const bool ok = getsockopt(fd, o.level, o.name, &v, &len) == 0;
      *pbuff_size = ok ? static_cast<uint64_t>(v) : 0;
      return ok ? 1 : 0;
    }
    case ctrl_kind::get_flag: {
      auto* penable = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(arg));
      PL_CHK_ASSERT("net", penable, 0);
      int v = 0;
      socklen_t len = sizeof(v);
      const bool ok = getsockopt(fd, o.level, o.name, &v, &len) == 0;
      *penable = ok && v != 0 ? 1 : 0;
      return ok ? 1 : 0;
    }
  }
  return 0;
}

int set_blocking(int fd, bool blocking) {
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return -1;
  const int want = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
  return want == fl ? 0 : fcntl(fd, F_SETFL, want);
}

int join_group(int fd, const char* group) {
  os_ipv4 v4{};
  if (group == nullptr || !os_ipv4_cstr_set(&v4, group)) return 0;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = v4.addr;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0 ? 1 : 0;
}

// getsockname/getpeername into a full-size buffer, saved into *addr when asked.
int name_of(int fd, os_ipaddr* addr, int (*call)(int, sockaddr*, socklen_t*)) {
  os_sockaddr ss{};
  socklen_t len = sizeof(ss);
  if (call(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (addr == nullptr) return 1;
  return os_sockaddr_save(addr, &ss) != 0 ? 1 : 0;
}

}  // namespace

int os_socket_init_env() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGPIPE, &sa, nullptr) == 0 ? 1 : 0;
}

int os_socket_proto(int proto, int family) {
  switch (proto) {
    case 1:
      return IPPROTO_TCP;
    case 2:
      return IPPROTO_UDP;
    case 3:
      if (family == OS_FAMILY_IPV4) return IPPROTO_ICMP;
      if (family == OS_FAMILY_IPV6) return IPPROTO_ICMPV6;
      if (family == OS_FAMILY_UNIX) return 0;
      PL_ASSERT("net", 0);
      return -1;
    default:
      return -1;
  }
}

uint64_t os_socket_init(int type, int family) {
  PL_CHK_ASSERT("net", type, 0);
  const int t = socket_kind(type);
  const int p = family == OS_FAMILY_UNIX ? 0 : os_socket_proto(type & 0xFF, family);
  int fd = -1;
  if (net_chk_log(t >= 0 && p >= 0, "t >= 0 && p >= 0")) {
    fd = socket(socket_domain(family), t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
  } else {
    errno = EINVAL;
  }
  PL_CHK_ASSERT("net", fd >= 0, 0);
  return net_handle(fd);
}

int os_socket_pair(int type, uint64_t pair[2]) {
  PL_CHK_ASSERT("net", type && pair, 0);
  const int t = socket_kind(type);
  PL_CHK_ASSERT("net", t >= 0, 0);
  int fds[2];
  if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  pair[0] = net_handle(fds[0]);
  pair[1] = net_handle(fds[1]);
  return 1;
}

int os_socket_ctrl(uint64_t sock, unsigned long code, uint64_t arg) {
  PL_CHK_ASSERT("net", sock, 0);
  const int fd = net_fd(sock);
  switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK:
      (void)set_blocking(fd, (arg & 0xFF) != 0);
      return 1;
    case OS_SOCKET_CTRL_GET_BLOCK: {
      auto* pis_block = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(arg));
      PL_CHK_ASSERT("net", pis_block, 0);
      const int fl = fcntl(fd, F_GETFL);
      *pis_block = fl >= 0 && (fl & O_NONBLOCK) == 0 ? 1 : 0;
      return 1;
    }
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP:
      return join_group(fd, reinterpret_cast<const char*>(static_cast<uintptr_t>(arg)));
    default:
      break;
  }
  for (const ctrl_option& o : kCtrlOptions) {
    if (o.code == code) return run_option(fd, o, arg);
  }
  LOGE("net", "unknown socket ctrl: %lu\n", code);
  return 0;
}

void os_socket_reuse_addr_port(uint64_t sock) {
  const int fd = net_fd(sock);
  if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) == 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "net", "reuseaddr: error: ");
  }
  if (set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) == 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "net", "reuseport: error: ");
  }
}

int os_socket_bind(uint64_t sock, const os_ipaddr* addr) {
  PL_CHK_ASSERT("net", sock && addr, 0);
  os_sockaddr ss;
  const socklen_t len = os_sockaddr_load(&ss, addr);
  if (len == 0) return 0;
  const int fd = net_fd(sock);
  if (ss.ss_family == AF_INET6 && set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) == 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "net", "set only ipv6 error: ");
  }
  return bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0 ? 1 : 0;
}

int os_socket_listen(uint64_t sock, int backlog) {
  return listen(net_fd(sock), backlog) == 0 ? 1 : 0;
}

uint64_t os_socket_accept(uint64_t sock, os_ipaddr* peer) {
  os_sockaddr ss{};
  socklen_t len = sizeof(ss);
  const int fd =
      accept4(net_fd(sock), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return 0;
  (void)set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (peer != nullptr) (void)os_sockaddr_save(peer, &ss);
  return net_handle(fd);
}

int os_socket_connect(uint64_t sock, const os_ipaddr* addr) {
  PL_CHK_ASSERT("net", sock && addr, -1);
  PL_CHK_ASSERT("net", !os_ipaddr_is_empty(addr), -1);
  os_sockaddr ss;
  const socklen_t len = os_sockaddr_load(&ss, addr);
  if (len == 0) return -1;
  if (connect(net_fd(sock), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return 1;
  switch (errno) {
    case EISCONN:
      return 1;
    case EINPROGRESS:
    case EINTR:
    case EAGAIN:
      return 0;
    default:
      return -1;
  }
}

int os_socket_local(uint64_t sock, os_ipaddr* addr) {
  return name_of(net_fd(sock), addr, getsockname);
}

int os_socket_peer(uint64_t sock, os_ipaddr* addr) {
  return name_of(net_fd(sock), addr, getpeername);
}

int os_socket_kill(uint64_t sock, int direction) {
  const int how = direction == 0 ? SHUT_RD : direction == 1 ? SHUT_WR : SHUT_RDWR;
  if (shutdown(net_fd(sock), how) == 0) return 1;
  LOG_AT(LV_VERB | LOG_F_ERRNO, "net",
         "kill: %p failed, eno: %d error: ", reinterpret_cast<void*>(static_cast<uintptr_t>(sock)),
         errno);
  return 0;
}

int os_socket_exit(uint64_t sock) {
  if (close(net_fd(sock)) == 0) return 1;
  LOGE("net", "close: %p failed, errno: %d\n",
       reinterpret_cast<void*>(static_cast<uintptr_t>(sock)), errno);
  return 0;
}
