// Full transfers, the readiness wait (the socket layer's) and the log sinks' UDP socket.
#include "libpal/os/os_util_sock.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "liblog/liblog.h"
#include "libpal/network/os_socket.h"
#include "libpal/string/str_safe.h"

namespace {

int sock_fd(uint64_t sock) {
  return static_cast<int>(static_cast<int64_t>(sock) - 1);
}

// Transfer result rule: a count as it is (0 on a stream: the peer closed), 0 for "interrupted"
// and "try again", -1 for any other failure.
ssize_t transfer_result(ssize_t r) {
  if (r >= 0) return r;
  return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

template <typename Move>
int move_all(uint64_t sock, size_t len, int wait_bit, Move move) {
  size_t done = 0;
  bool waited = false;
  while (done < len) {
    ssize_t r = transfer_result(move(done));
    if (r > 0) {
      done += static_cast<size_t>(r);
      waited = false;
      continue;
    }
    if (r < 0 || waited) break;  // an error, or nothing after readiness: the peer has closed
    if (os_socket_wait(sock, wait_bit, -1) <= 0) break;
    waited = true;
  }
  return done == len ? 1 : 0;
}

}  // namespace

int os_socket_wait(uint64_t sock, int events, int ms) {
  return os_socket_wait_impl(sock, events, ms);
}

int os_socket_recv_all(uint64_t sock, void* buf, size_t len) {
  if (sock == 0 || (buf == nullptr && len > 0)) return 0;
  auto* p = static_cast<uint8_t*>(buf);
  return move_all(sock, len, 1, [&](size_t done) {
    return recv(sock_fd(sock), p + done, len - done, 0);
  });
}

int os_socket_send_all(uint64_t sock, const void* buf, size_t len) {
  if (sock == 0 || (buf == nullptr && len > 0)) return 0;
  auto* p = static_cast<const uint8_t*>(buf);
  return move_all(sock, len, 2, [&](size_t done) {
    return send(sock_fd(sock), p + done, len - done, MSG_NOSIGNAL);
  });
}

uint64_t os_udp_open_quiet(const char* host, int port, bool* unresolved) {
  if (unresolved != nullptr) *unresolved = false;
  if (host == nullptr) return 0;
  char service[16];
  (void)str_sprintf_s(service, sizeof(service), "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) {
    if (unresolved != nullptr) *unresolved = true;
    return 0;
  }
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    (void)close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd >= 0 ? static_cast<uint64_t>(fd) + 1 : 0;
}

uint64_t os_udp_open(const char* host, int port) {
  bool unresolved = false;
  const uint64_t sock = os_udp_open_quiet(host, port, &unresolved);
  if (unresolved) {
    LOG_AT(LV_WARN | LOG_F_ERRNO, "pal", "failed to resolve name %s port %d error: ", host, port);
  }
  return sock;
}

void os_udp_close(uint64_t sock) {
  if (sock != 0) (void)close(sock_fd(sock));
}

int os_udp_send(uint64_t sock, const void* data, size_t len) {
  if (sock == 0) return -1;
  ssize_t r = send(sock_fd(sock), data, len, MSG_NOSIGNAL);
  return r < 0 ? -1 : static_cast<int>(r);
}
