// The owner of a socket handle (the descriptor plus one; 0 holds nothing): shuts the socket down
// in both directions and closes it at the end of its scope, as the connection's own close does,
// so an accept, a connect or a listener with several ways out releases its socket on each.
#pragma once

#include <cstdint>
#include <utility>

#include "libpal/network/os_socket.h"

namespace qv {

class unique_sock {
 public:
  unique_sock() noexcept = default;
  explicit unique_sock(uint64_t sock) noexcept : sock_(sock) {}
  unique_sock(unique_sock&& o) noexcept : sock_(o.release()) {}
  unique_sock& operator=(unique_sock&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_sock(const unique_sock&) = delete;
  unique_sock& operator=(const unique_sock&) = delete;
  ~unique_sock() { reset(); }

  uint64_t get() const noexcept { return sock_; }
  explicit operator bool() const noexcept { return sock_ != 0; }
  // Gives the socket up without closing it (to a handle or a record that owns it from now on).
  uint64_t release() noexcept { return std::exchange(sock_, 0); }
  // Shuts down and closes what is held, then takes sock.
  void reset(uint64_t sock = 0) noexcept {
    if (sock_ != 0 && sock_ != sock) {
      (void)os_socket_kill(sock_, 2);
      (void)os_socket_exit(sock_);
    }
    sock_ = sock;
  }

 private:
  uint64_t sock_ = 0;
};

}  // namespace qv
