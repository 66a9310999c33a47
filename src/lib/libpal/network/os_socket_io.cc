// Stream and datagram transfer, plain and vectored, and the one-socket readiness wait. The wait
// uses poll, so a descriptor of any number works (the daemon raises its descriptor limit far
// past what a select set holds).
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/network/internal/os_socket_internal.h"
#include "libpal/network/os_socket.h"

namespace {

// Saves the sender of a receive; a sender the platform does not name (a connected stream)
// leaves an empty address rather than an unknown family.
void save_sender(os_ipaddr* from, const os_sockaddr& ss, socklen_t len) {
  if (from == nullptr) return;
  if (len == 0 || ss.ss_family == AF_UNSPEC) {
    os_ipaddr_clear(from);
    return;
  }
  (void)os_sockaddr_save(from, &ss);
}

int pending_error(int fd, int* err) {
  socklen_t len = sizeof(*err);
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, err, &len);
}

}  // namespace

int os_socket_recv(uint64_t sock, void* data, size_t len) {
  PL_CHK_ASSERT("net", sock && data, -1);
  if (len == 0) return 0;
  return net_result(recv(net_fd(sock), data, net_len(len), 0));
}

int os_socket_send(uint64_t sock, const void* data, size_t len) {
  PL_CHK_ASSERT("net", sock && data, -1);
  if (len == 0) return 0;
  return net_result(send(net_fd(sock), data, net_len(len), 0));
}

int os_socket_pending(uint64_t sock) {
  PL_CHK_ASSERT("net", sock, -1);
  char byte;
  return os_socket_peek(sock, &byte, 1);
}

int os_socket_peek(uint64_t sock, void* data, size_t len) {
  PL_CHK_ASSERT("net", sock && data && len, -1);
  const ssize_t r = recv(net_fd(sock), data, net_len(len), MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return static_cast<int>(r);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

int64_t os_socket_queued(uint64_t sock) {
  PL_CHK_ASSERT("net", sock, -1);
  int n = 0;
  if (ioctl(net_fd(sock), FIONREAD, &n) != 0) return -1;
  return n;
}

int os_socket_peer_ended(uint64_t sock) {
  PL_CHK_ASSERT("net", sock, -1);
  pollfd pf{net_fd(sock), POLLRDHUP, 0};
  const int r = poll(&pf, 1, 0);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if ((pf.revents & POLLNVAL) != 0) {
    errno = EBADF;
    return -1;
  }
  return (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

int os_socket_wake_at(uint64_t sock, int bytes) {
  PL_CHK_ASSERT("net", sock && bytes > 0, 0);
  return setsockopt(net_fd(sock), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0 ? 1 : 0;
}

int os_socket_urecv(uint64_t sock, os_ipaddr* from, void* data, size_t len) {
  PL_CHK_ASSERT("net", sock && data, -1);
  if (len == 0) return 0;
  os_sockaddr ss{};
  socklen_t slen = sizeof(ss);
  const ssize_t r =
      recvfrom(net_fd(sock), data, net_len(len), 0, reinterpret_cast<sockaddr*>(&ss), &slen);
  if (r >= 0) save_sender(from, ss, slen);
  return net_result(r);
}

int os_socket_usend(uint64_t sock, const os_ipaddr* addr, const void* data, size_t len) {
  PL_CHK_ASSERT("net", sock && addr && data, -1);
  PL_CHK_ASSERT("net", !os_ipaddr_is_empty(addr), -1);
  if (len == 0) return 0;
  os_sockaddr ss;
  const socklen_t slen = os_sockaddr_load(&ss, addr);
  if (slen == 0) return -1;
  return net_result(
      sendto(net_fd(sock), data, net_len(len), 0, reinterpret_cast<const sockaddr*>(&ss), slen));
}

int os_socket_recvv(uint64_t sock, const iovec* list, int size) {
  PL_CHK_ASSERT("net", sock && list && size, -1);
  return net_result(readv(net_fd(sock), list, size));
}

int os_socket_sendv(uint64_t sock, const iovec* list, int size) {
  PL_CHK_ASSERT("net", sock && list && size, -1);
  return net_result(writev(net_fd(sock), list, size));
}

int os_socket_urecvv(uint64_t sock, os_ipaddr* from, const iovec* list, int size) {
  PL_CHK_ASSERT("net", sock && list && size, -1);
  os_sockaddr ss{};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof(ss);
  msg.msg_iov = const_cast<iovec*>(list);
  msg.msg_iovlen = static_cast<size_t>(size);
  const ssize_t r = recvmsg(net_fd(sock), &msg, 0);
  if (r >= 0) save_sender(from, ss, msg.msg_namelen);
  return net_result(r);
}

int os_socket_usendv(uint64_t sock, const os_ipaddr* addr, const iovec* list, int size) {
  PL_CHK_ASSERT("net", sock && addr && list && size, -1);
  PL_CHK_ASSERT("net", !os_ipaddr_is_empty(addr), -1);
  os_sockaddr ss;
  const socklen_t slen = os_sockaddr_load(&ss, addr);
  if (slen == 0) return -1;
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = slen;
  msg.msg_iov = const_cast<iovec*>(list);
  msg.msg_iovlen = static_cast<size_t>(size);
  return net_result(sendmsg(net_fd(sock), &msg, 0));
}

int os_socket_wait_impl(uint64_t sock, int flags, int ms) {
  PL_CHK_ASSERT("net", sock, -1);
  const int fd = net_fd(sock);
  PL_CHK_ASSERT("net", fd >= 0, -1);
  pollfd pf{fd, 0, 0};
  if ((flags & 1) != 0) pf.events |= POLLIN;
  if ((flags & 2) != 0) pf.events |= POLLOUT;
  const int r = poll(&pf, 1, ms < 0 ? -1 : ms);
  int err = 0;
  if (r == 0) {
    // A refused connect may show only as the pending error.
    if (pending_error(fd, &err) == 0 && err == ECONNREFUSED) {
      errno = err;
      return -1;
    }
    return 0;
  }
  if (r < 0) {
    if (errno == EINTR) return 0;
    PL_CHK_ASSERT("net", r >= 0, -1);
  }
  if ((pf.revents & POLLNVAL) != 0) {
    errno = EBADF;
    return -1;
  }
  if (pending_error(fd, &err) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  // A hang-up or error makes the socket ready for what was asked, as a select set reports it.
  int bits = 0;
  if ((pf.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (flags & 1) != 0) bits |= 1;
  if ((pf.revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && (flags & 2) != 0) bits |= 2;
  return bits;
}
