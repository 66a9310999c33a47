// The "-e" client's wait for the owner of its connection's far end, against real loopback
// connections in every state a far end can be in when the client first looks: held, in its
// listener's queue, still being made (a listener that defers its accept keeps the far end half
// made until the kernel has sent its handshake again, as it does for one whose listener's queue
// was full), closed in each way, and dropped unmade; then the client itself against a shell
// whose connection is still being made, and the TCP shell's listener queue.
#include "libdbg/internal/dbg_far_end.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "libdbg/dbgcli.h"
#include "libdbg/dbgsrv.h"
#include "libnet/net_server.h"
#include "libpal/env/clock.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace dbg_far_end_test {

// A listener on 127.0.0.1 at a port the system picks, with its address; an accept deferred by
// defer_s seconds keeps each new far end half made until the kernel has resent its part of the
// handshake as often as fits in them (once for 1 s, about 8 s for 10 s).
struct shell_listener {
  int fd = -1;
  sockaddr_in at{};
  explicit shell_listener(int defer_s) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(at);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
        listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0 ||
        (defer_s > 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof(defer_s)) != 0)) {
      close_now();
    }
  }
  ~shell_listener() { close_now(); }
  void close_now() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // The next connection from the queue, waiting for one at most the suite's limit: -1 without.
  int take() const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, qv_test::kWaitMs) != 1) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(ntohs(at.sin_port)); }
};

// Sends until nothing more fits: the client reads nothing and its window is small, so bytes stay
// unsent behind the close that follows.
void fill_send_queue(int fd) {
  static char zeros[65536];
  while (send(fd, zeros, sizeof(zeros), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
  }
}

// Whatever state its far end is in when the client first looks, the client learns its owner once
// it is held, waiting meanwhile for one in its listener's queue or still being made; one that was
// made and then closed (whatever it sent) is closed at once, and waiting ends at the deadline,
// or, for a far end the kernel keeps nothing of, after DBG_FAR_UNLISTED_MS.
TEST(DebugClientFarEnd, WaitsForAFarEndBeingMadeAndRefusesOneClosed) {
  struct Case {
    const char* name;
    int defer_s;     // the listener defers its accept: the far end starts half made
    bool long_wait;  // deadline: the suite's limit, else 300 ms
    dbg_far_end want;
    // What the shell does with its listener and the client's socket before the client looks
    // (on the test's thread) and while it waits (on a thread of its own); the end it takes, if
    // any, is kept open until the client is done.
    void (*before)(shell_listener&, int client, int* held);
    void (*during)(shell_listener&, int* held);
  };
  const auto none = [](shell_listener&, int, int*) {};
  const auto no_wait = [](shell_listener&, int*) {};
  const auto take = [](shell_listener& l, int, int* held) { *held = l.take(); };
  const auto take_while = [](shell_listener& l, int* held) { *held = l.take(); };
  const Case cases[] = {
      {"held", 0, true, DBG_FAR_OWNED, take, no_wait},
      {"taken from the queue while the client waits", 0, true, DBG_FAR_OWNED, none,
       [](shell_listener& l, int* held) {
         os_sleep_ms(300);
         *held = l.take();
       }},
      {"still being made, then taken", 1, true, DBG_FAR_OWNED, none, take_while},
      {"closed at once", 0, true, DBG_FAR_CLOSED,
       [](shell_listener& l, int client, int*) {
         close(l.take());
         pollfd p{client, POLLRDHUP, 0};
         (void)poll(&p, 1, qv_test::kWaitMs);  // its close has reached the client
       },
       no_wait},
      {"closed behind unsent bytes", 0, true, DBG_FAR_CLOSED,
       [](shell_listener& l, int, int*) {
         const int x = l.take();
         fill_send_queue(x);
         close(x);
       },
       no_wait},
      {"reset", 0, true, DBG_FAR_CLOSED,
       [](shell_listener& l, int, int*) {
         const int x = l.take();
         const linger now{.l_onoff = 1, .l_linger = 0};
         (void)setsockopt(x, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
         close(x);
       },
       no_wait},
      {"reset in the queue as its listener closes", 0, true, DBG_FAR_CLOSED,
       [](shell_listener& l, int, int*) { l.close_now(); }, no_wait},
      // The kernel forgets a half-made far end whose listener has gone, and tells the client
      // nothing: the same as a last step of the handshake dropped under a SYN cookie.
      {"dropped unmade", 1, true, DBG_FAR_DROPPED,
       [](shell_listener& l, int, int*) { l.close_now(); }, no_wait},
      {"never taken", 0, false, DBG_FAR_NOT_TAKEN, none, no_wait},
      {"never made whole", 10, false, DBG_FAR_UNMADE, none, no_wait},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    shell_listener l(k.defer_s);
    ASSERT_GE(l.fd, 0);
    const int y = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(y, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    ASSERT_EQ(0, connect(y, reinterpret_cast<const sockaddr*>(&l.at), sizeof(l.at)));
    int held = -1;
    k.before(l, y, &held);
    int held_while = -1;
    std::thread shell([&] { k.during(l, &held_while); });
    const uint64_t start = os_clock_ms();
    uint32_t uid = 12345;
    const dbg_far_end got = dbg_far_end_wait(static_cast<uint64_t>(y) + 1,
                                             start + (k.long_wait ? qv_test::kWaitMs : 300), &uid);
    const uint64_t took = os_clock_ms() - start;
    shell.join();
    EXPECT_EQ(k.want, got) << "after " << took << " ms";
    EXPECT_EQ(k.want == DBG_FAR_OWNED ? static_cast<uint32_t>(geteuid()) : 12345u, uid);
    for (const int fd : {y, held, held_while}) {
      if (fd >= 0) close(fd);
    }
  }
}

// The client served by a shell whose far end was still being made when the client first looked:
// it waits for the shell to take the connection, then sends its command; before, it took the
// half-made far end for one closed by its owner and sent nothing.
TEST(DebugClientFarEnd, ClientIsServedWhileTheConnectionIsStillBeingMade) {
  shell_listener l(1);
  ASSERT_GE(l.fd, 0);
  std::string got;  // what the shell read
  std::thread shell([&] {
    const int c = l.take();
    if (c < 0) return;
    char b[64];
    for (ssize_t n = 0; (n = recv(c, b, sizeof(b), 0)) > 0;) {
      got.append(b, static_cast<size_t>(n));
      if (got.back() == '\0') break;
    }
    (void)send(c, "made\r\n", 7, MSG_NOSIGNAL);
    for (ssize_t n = 0; (n = recv(c, b, sizeof(b), 0)) > 0;) {
    }
    close(c);
  });
  char reply[64] = "unchanged";
  dbgcli_param p{};
  p.cmd = "echo x";
  p.reply = reply;
  p.reply_size = sizeof(reply);
  p.timeout_ms = qv_test::kWaitMs;
  log_capture cap;
  const int r = dbgcli_exec(l.url().c_str(), &p);
  shell.join();
  EXPECT_EQ(4, r) << cap.all();
  EXPECT_STREQ("made", reply);
  EXPECT_EQ(std::string("echo x\0", 7), got);
}

}  // namespace dbg_far_end_test
