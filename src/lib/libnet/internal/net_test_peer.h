// Test helpers shared by the network and TLS tests: an outside program run in the background
// (ended by its pid) and the waits for a loopback port.
#pragma once

#include <fcntl.h>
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

extern char** environ;

namespace qv_net_test {

// An outside program in the background with an empty standard input that stays open and its
// output thrown away; SIGTERM and a wait for its pid when the object goes.
class background {
 public:
  explicit background(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    stdin_w_ = in[1];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
  }
  ~background() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_w_ >= 0) close(stdin_w_);
  }
  background(const background&) = delete;
  background& operator=(const background&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_w_ = -1;
};

// A port that was free on 127.0.0.1 a moment ago.
inline int free_port() {
  uint64_t s = os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4);
  os_ipaddr a;
  int port = 0;
  if (os_ipaddr_set(&a, "127.0.0.1", 0, OS_FAMILY_IPV4) != 0 && os_socket_bind(s, &a) == 1 &&
      os_socket_local(s, &a) == 1) {
    port = os_ipaddr_port(&a);
  }
  os_socket_exit(s);
  return port;
}

// True once a connection to 127.0.0.1:port succeeds (within about five seconds).
inline bool wait_listening(int port) {
  for (int i = 0; i < 100; i++) {
    pl_errp e;
    net_connect_opt opt{};
    opt.connect_timeout = 1000;
    uint64_t s = sock_tcp_connect("127.0.0.1", port, &opt, &e);
    if (s != 0) {
      sock_close(s);
      return true;
    }
    os_sleep_ms(50);
  }
  return false;
}

}  // namespace qv_net_test
