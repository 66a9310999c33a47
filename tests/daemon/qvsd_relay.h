// A loopback relay in front of a daemon's port for the tests and benchmarks that cut a client's
// connection in the middle of a call.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qv_test {

// A loopback relay that forwards every connection it accepts to the daemon. Told to cut, it lets
// the given number of bytes through in one direction on the current connection and then closes
// both sides of it; later connections pass untouched.
class cutting_relay {
 public:
  explicit cutting_relay(int target) : target_(target) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Without a listening socket the port stays 0, and the caller's connect fails.
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &n) == 0 && listen(lfd_, 4) == 0) {
      port = ntohs(a.sin_port);
    }
    th_ = std::thread([this] { accept_loop(); });
  }
  ~cutting_relay() {
    stop_ = true;
    th_.join();
    for (std::thread& t : pipes_) t.join();
    close(lfd_);
  }
  // Cut the current connection after bytes more bytes from the server (to_server false) or
  // from the client.
  void cut_after(long bytes, bool to_server = false) {
    to_server_ = to_server;
    budget_ = bytes;
  }
  bool cut() const { return cut_; }
  // When the cut happened (the epoch before it).
  std::chrono::steady_clock::time_point cut_at() const { return cut_at_; }
  int accepted() const { return accepted_; }
  int port = 0;

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd lp{lfd_, POLLIN, 0};
      if (poll(&lp, 1, 100) <= 0) continue;
      const int cli = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (cli < 0) continue;
      accepted_++;
      pipes_.emplace_back([this, cli] { pipe(cli); });
    }
  }
  void pipe(int cli) {
    const int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(srv, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(cli);
      close(srv);
      return;
    }
    std::vector<char> buf(65536);
    bool done = false;
    while (!stop_ && !done) {
      pollfd p[2] = {{cli, POLLIN, 0}, {srv, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int side = 0; side < 2 && !done; side++) {
        if (p[side].revents == 0) continue;
        const int from = side == 0 ? cli : srv, to = side == 0 ? srv : cli;
        ssize_t n = recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) {
          done = true;
          break;
        }
        const bool watched = (side == 0) == to_server_.load();
        const long budget = budget_;
        bool cut_now = false;
        if (watched && budget >= 0 && !cut_) {
          if (n >= budget) {
            n = budget;
            cut_now = true;
          }
          budget_ = budget - n;
        }
        if (n > 0 && send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
        if (cut_now) {
          cut_at_ = std::chrono::steady_clock::now();
          cut_ = true;
          budget_ = -1;
          done = true;
        }
      }
    }
    shutdown(cli, SHUT_RDWR);
    shutdown(srv, SHUT_RDWR);
    close(cli);
    close(srv);
  }
  int target_;
  int lfd_ = -1;
  std::atomic<long> budget_{-1};
  std::atomic<bool> to_server_{false};
  std::atomic<bool> cut_{false}, stop_{false};
  std::atomic<std::chrono::steady_clock::time_point> cut_at_{};
  std::atomic<int> accepted_{0};
  std::thread th_;
  std::vector<std::thread> pipes_;
};

}  // namespace qv_test
