// Test helper: a TCP listener on 127.0.0.1 at a port the system picks, for connections a test
// makes and accepts itself (an accepted end to hand to the code under test as a listener's
// accept would); closed with the object. fd is -1 when it could not be made.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv_test {

struct loopback_listener {
  int fd = -1;
  sockaddr_in addr{};  // where it listens

  explicit loopback_listener(int backlog = 8) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                    listen(fd, backlog) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)) {
      close(fd);
      fd = -1;
    }
  }
  ~loopback_listener() {
    if (fd >= 0) close(fd);
  }
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;

  int port() const { return ntohs(addr.sin_port); }
  // Connects a new socket to it: the client's descriptor, or -1.
  int connect_one() const {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(c);
      return -1;
    }
    return c;
  }
  // The next connection, non-blocking as a listener's accept hands it over; -1 on failure.
  int accept_one() const { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }
};

}  // namespace qv_test
