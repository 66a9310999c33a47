// Test helpers shared by the network and TLS tests: a loopback listener at a port the system picks,
// a free loopback port and the wait for a listener on it (outside programs run through
// qv_test::background).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libnet/net_connect.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/network/os_socket.h"
#include "support/free_port.h"
#include "support/wait_until.h"

extern char** environ;

namespace qv_net_test {

// A TCP listener at a port the system picks, on 127.0.0.1 or on the address given (its port is
// ignored); the port goes to *port. A step that fails is a test failure.
inline uint64_t listen_any(int* port, int backlog = 16, const os_ipaddr* at = nullptr) {
  os_ipaddr a;
  if (at != nullptr) {
    os_ipaddr_copy(&a, at);
    os_ipaddr_port_set(&a, 0);
  } else {
    EXPECT_NE(0, os_ipaddr_set(&a, "127.0.0.1", 0, OS_FAMILY_IPV4));
  }
  uint64_t s = os_socket_init(OS_SOCKET_TCP, os_ipaddr_family(&a));
  EXPECT_EQ(1, os_socket_bind(s, &a));
  EXPECT_EQ(1, os_socket_listen(s, backlog));
  EXPECT_EQ(1, os_socket_local(s, &a));
  *port = os_ipaddr_port(&a);
  return s;
}

using qv_test::free_port;

// True once a connection to 127.0.0.1:port succeeds (within the suite's wait limit).
inline bool wait_listening(int port) {
  // An interpreter-started server (python3 -m http.server) can take seconds on a loaded machine.
  return qv_test::wait_until(
      [&] {
        pl_errp e;
        net_connect_opt opt{};
        opt.connect_timeout = 1000;
        const uint64_t s = sock_tcp_connect("127.0.0.1", port, &opt, &e);
        if (s != 0) sock_close(s);
        return s != 0;
      },
      qv_test::kWaitLimit, std::chrono::milliseconds(50));
}

}  // namespace qv_net_test
