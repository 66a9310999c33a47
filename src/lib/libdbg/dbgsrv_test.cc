// The debug shells against real peers: socat and raw sockets over loopback for the TCP shell, the
// project's own client in-process for both transports, and an unprivileged user for the FIFOs.
#include "libdbg/dbgsrv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libdbg/dbgcli.h"
#include "libdbg/internal/dbg_sock_owner.h"
#include "libnet/internal/net_test_peer.h"
#include "libnet/net_connect.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_name_pipe.h"
#include "libsh/libsh.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/thread_names.h"
#include "support/wait_until.h"

namespace {

std::atomic<int> g_exits{0};
void count_exit() {
  g_exits++;
}

class DebugShell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // as in the daemon: a client gone mid-reply is a failed write
    (void)libsh_init("qvsd>");
    (void)libsh_set_exit_proc(count_exit);
  }
};

// How long socat waits, once its input has ended, for the shell to close: lines that end with
// "quit" close it, so this is the suite's wait limit for the replies.
const std::string kSocatWait = std::to_string(qv_test::kWaitLimit.count() / 1000);

// socat as the client: command lines, each with its NUL and the last "quit"; the replies.
std::string socat_exchange(int port, const std::string& lines) {
  return qv_test::run_capture({"sh", "-c",
                               "printf '" + lines + "' | socat -t " + kSocatWait +
                                   " - TCP:127.0.0.1:" + std::to_string(port)});
}

uint64_t connect_raw(int port) {
  net_connect_opt opt{};
  opt.connect_timeout = 2000;
  pl_errp e{};
  const uint64_t s = sock_tcp_connect("127.0.0.1", port, &opt, &e);
  if (s != 0) {  // plain blocking reads from here on
    const int fd = static_cast<int>(s - 1);
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return s;
}

// Everything the peer sends until it closes or 2 s pass without a byte.
std::string read_until_close(uint64_t sock) {
  std::string out;
  const int fd = static_cast<int>(sock - 1);
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char b[512];
  for (;;) {
    const ssize_t n = recv(fd, b, sizeof(b), 0);
    if (n <= 0) return out;
    out.append(b, static_cast<size_t>(n));
  }
}

// One command on a raw connection: the reply up to and without its marker.
std::string raw_cmd(uint64_t sock, const std::string& cmd) {
  const int fd = static_cast<int>(sock - 1);
  if (send(fd, cmd.c_str(), cmd.size() + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(cmd.size() + 1)) {
    return "<send failed>";
  }
  std::string out;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == 0) return out;
    out.push_back(c);
  }
  return out + "<closed>";
}

// A listener on 127.0.0.1 at a port the system picks (in *at): its descriptor, -1 on failure.
int loopback_listener(int backlog, sockaddr_in* at) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *at = sockaddr_in{};
  at->sin_family = AF_INET;
  at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(*at);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(at), sizeof(*at)) != 0 ||
      listen(lfd, backlog) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(at), &len) != 0) {
    if (lfd >= 0) close(lfd);
    return -1;
  }
  return lfd;
}

TEST_F(DebugShell, TcpBindsLoopbackOnlyAndAnswersEachCommand) {
  const int port = qv_net_test::free_port();
  dbgsrv* s = dbgsrv_open(("tcp://:" + std::to_string(port)).c_str());
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(port, dbgsrv_port(s));
  // The local address column of every listening socket on the port.
  const std::string p = std::to_string(port);
  EXPECT_EQ("127.0.0.1:" + p + "\n[::1]:" + p + "\n",
            qv_test::run_capture(
                {"sh", "-c", "ss -Hltn 'sport = :" + p + "' | awk '{print $4}' | sort"}));

  // Output with CR LF line ends, one marker per line (also for a line that printed nothing and
  // for a line of two commands: one marker each), then "quit" closes the connection.
  const std::string got = socat_exchange(port, "echo ab\\0x=1\\0echo c;echo d\\0quit\\0");
  EXPECT_EQ(std::string("ab\r\n\0\0c\r\n\0d\r\n\0", 13), got.substr(0, 13));
  // Over IPv6 the connection's owner is found in the IPv6 table.
  const std::string got6 = qv_test::run_capture(
      {"sh", "-c",
       "printf 'echo v6\\0quit\\0' | socat -t " + kSocatWait + " - 'TCP6:[::1]:" + p + "'"});
  EXPECT_EQ(std::string("v6\r\n\0", 5), got6.substr(0, 5));
  EXPECT_EQ(0, dbgsrv_close(s));
}

TEST_F(DebugShell, TcpSessionsAreCappedAndQuitEndsOnlyItsOwn) {
  const int port = qv_net_test::free_port();
  dbgsrv* s = dbgsrv_open(("tcp://127.0.0.1:" + std::to_string(port)).c_str());
  ASSERT_NE(nullptr, s);
  std::vector<uint64_t> socks;
  for (int i = 0; i < DBG_SHELL_MAX_SESSIONS; i++) {
    socks.push_back(connect_raw(port));
    ASSERT_NE(0u, socks.back());
    EXPECT_EQ("s" + std::to_string(i) + "\r\n",
              raw_cmd(socks.back(), "echo s" + std::to_string(i)));
  }
  const uint64_t extra = connect_raw(port);
  ASSERT_NE(0u, extra);
  EXPECT_EQ(std::string("error: too many debug shell sessions\r\n\0", 39), read_until_close(extra));
  sock_close(extra);
  // The project's client takes that line for a refusal, not for its command's reply.
  char reply[64] = "unchanged";
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(-1, dbgcli_exec_cmd(url.c_str(), "echo refused", reply, sizeof(reply)));
  EXPECT_STREQ("unchanged", reply);

  // "quit" ends one session; the others go on and a new connection takes the free place.
  EXPECT_EQ("", raw_cmd(socks[0], "quit"));
  (void)read_until_close(socks[0]);
  sock_close(socks[0]);
  EXPECT_EQ("s1\r\n", raw_cmd(socks[1], "echo s1"));
  std::string again;
  (void)qv_test::wait_until(
      [&] {
        const uint64_t t = connect_raw(port);
        again = raw_cmd(t, "echo z");
        sock_close(t);
        return again == "z\r\n";
      },
      qv_test::kWaitLimit, std::chrono::milliseconds(50));
  EXPECT_EQ("z\r\n", again);
  for (size_t i = 1; i < socks.size(); i++) sock_close(socks[i]);
  EXPECT_EQ(0, dbgsrv_close(s));
}

// "exit" calls the shell's exit hook and ends its session; the server goes on serving.
TEST_F(DebugShell, ExitPostsTheStopAndTheServerStays) {
  ASSERT_EQ(0, debug_shell_server_init("", 0));
  EXPECT_EQ(-1, debug_shell_server_init("", 0));
  const int port = debug_shell_server_port();
  ASSERT_GT(port, 0);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  const int before = g_exits.load();
  char reply[64];
  EXPECT_EQ(0, dbgcli_exec_cmd(url.c_str(), "exit", reply, sizeof(reply)));
  QV_EXPECT_EVENTUALLY(g_exits.load() != before);  // after the marker
  EXPECT_EQ(before + 1, g_exits.load());
  EXPECT_EQ(1, dbgcli_exec_cmd(url.c_str(), "echo k", reply, sizeof(reply)));
  EXPECT_STREQ("k", reply);
  EXPECT_EQ(0, debug_shell_server_exit());
  EXPECT_EQ(0, debug_shell_server_port());
  EXPECT_EQ(-1, dbgcli_exec_cmd(url.c_str(), "echo k", reply, sizeof(reply)));
}

struct collected {
  std::vector<std::string> replies;
  std::vector<std::string> lines;  // interactive input
  size_t next = 0;
};

void collect(void* user, const char* text) {
  static_cast<collected*>(user)->replies.emplace_back(text);
}

int feed(void* user, char* buf, int size) {
  auto* c = static_cast<collected*>(user);
  if (c->next >= c->lines.size()) return -1;
  snprintf(buf, static_cast<size_t>(size), "%s", c->lines[c->next++].c_str());
  return static_cast<int>(strlen(buf));
}

// Every typed line's commands get their own replies, in order; "q" ends the client only.
TEST_F(DebugShell, ClientRepliesNeverFallBehind) {
  const int port = qv_net_test::free_port();
  dbgsrv* s = dbgsrv_open(("tcp://:" + std::to_string(port)).c_str());
  ASSERT_NE(nullptr, s);
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  collected c;
  c.lines = {"echo 1;echo 2", "y=3", "echo 'a;b';echo 4", "q", "echo never"};
  dbgcli_param p{};
  p.cmd = "sh";
  p.read_proc = feed;
  p.out_proc = collect;
  p.user = &c;
  EXPECT_EQ(0, dbgcli_exec(url.c_str(), &p));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "", "a;b", "4"}), c.replies);
  EXPECT_EQ(4u, c.next);

  collected t;
  dbgcli_param q{};
  q.cmd = "echo x;echo y";
  q.out_proc = collect;
  q.user = &t;
  EXPECT_EQ(0, dbgcli_exec(url.c_str(), &q));
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), t.replies);

  char small[2];
  EXPECT_EQ(-1, dbgcli_exec_cmd(url.c_str(), "echo long", small, sizeof(small)));
  EXPECT_EQ(0, dbgsrv_close(s));
}

// A shell whose connection breaks (reset) while the reply is awaited, or that closes it, never
// answered: the client fails rather than taking the silence for a reply that is late.
TEST_F(DebugShell, ClientFailsWhenTheConnectionEndsBeforeTheReply) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    const int port = qv_net_test::free_port();
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    const int one = 1;
    (void)setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    ASSERT_EQ(0, listen(lfd, 1));
    std::thread shell([lfd, reset] {
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char cmd[64];
      for (ssize_t n = 0; (n = recv(c, cmd, sizeof(cmd), 0)) > 0 && cmd[n - 1] != 0;) {
      }
      if (reset) {
        const linger now{.l_onoff = 1, .l_linger = 0};
        (void)setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
      }
      close(c);
    });
    char reply[64] = "unchanged";
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(-1, dbgcli_exec_cmd(url.c_str(), "echo never", reply, sizeof(reply)));
    EXPECT_STREQ("unchanged", reply);
    shell.join();
    close(lfd);
  }
}

// A far end names its owner only once its listener has taken the connection: the client waits
// for that, briefly, and sends nothing to an end no process holds. A shell that takes the
// connection late is served; one that never takes it within the client's wait gets nothing, even
// where the kernel lists such a connection for root.
TEST_F(DebugShell, ClientSendsOnlyOnceTheShellHoldsTheConnection) {
  for (const bool late : {true, false}) {
    SCOPED_TRACE(late ? "taken late" : "never taken");
    sockaddr_in a{};
    const int lfd = loopback_listener(1, &a);
    ASSERT_GE(lfd, 0);
    std::atomic<bool> client_done{false};
    std::string got;  // what the shell read
    std::thread shell([&] {
      if (late) {
        os_sleep_ms(300);
      } else {
        (void)qv_test::wait_until([&] { return client_done.load(); });
      }
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (late) {
        char b[64];
        for (ssize_t n = 0; (n = recv(c, b, sizeof(b), 0)) > 0;) {
          got.append(b, static_cast<size_t>(n));
          if (got.back() == '\0') break;
        }
        (void)send(c, "late\r\n", 7, MSG_NOSIGNAL);
      } else {
        char b[64];
        const ssize_t n = recv(c, b, sizeof(b), MSG_DONTWAIT);
        if (n > 0) got.assign(b, static_cast<size_t>(n));
      }
      close(c);
    });
    char reply[64] = "unchanged";
    dbgcli_param p{};
    p.cmd = "echo x";
    p.reply = reply;
    p.reply_size = sizeof(reply);
    p.timeout_ms = 2000;
    const int r = dbgcli_exec(("tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), &p);
    client_done = true;
    shell.join();
    close(lfd);
    if (late) {
      EXPECT_EQ(4, r);
      EXPECT_STREQ("late", reply);
      EXPECT_EQ(std::string("echo x\0", 7), got);
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_STREQ("unchanged", reply);
      EXPECT_EQ("", got) << "sent to a connection no process held";
    }
  }
}

TEST_F(DebugShell, BadUrlsAndNoInterface) {
  EXPECT_EQ(nullptr, dbgsrv_open("udp://x"));
  EXPECT_EQ(-1, dbgcli_exec_cmd("udp://x", "echo", nullptr, 0));
  EXPECT_EQ(-1, dbgcli_connet_cmd("", 0, "echo"));
  EXPECT_EQ(-1, dbgsrv_close(nullptr));
}

// A loopback connection made by this process: the connecting end, and the end its listener
// accepted.
struct loop_pair {
  int client = -1, server = -1;
  loop_pair(int lfd, const sockaddr_in& to) {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      return;
    }
    server = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~loop_pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  bool ok() const { return client >= 0 && server >= 0; }
};

// Who made a connection, as the TCP shell asks it of the server's end, and as the socket tables
// alone answer it: this process's user while the connecting end is open, whatever other
// connections come and go meanwhile (hundreds held open and a churn of short ones, as a
// connection flood on the machine makes); no one once the connecting end is closed, whatever uid
// the kernel still lists it with while it closes. The tables are read in pieces, and a churn in
// the hash chain of a line being read can pass that line over in one reading. The lookups go on
// until the churn has made its connections while they ran: on a busy machine the churning
// threads may not have run at all during the first few hundred.
TEST(DebugShellPeer, OwnerOfTheConnectingEnd) {
  sockaddr_in at{};
  const int lfd = loopback_listener(4096, &at);
  ASSERT_GE(lfd, 0);
  std::vector<std::unique_ptr<loop_pair>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<loop_pair>(lfd, at));
    ASSERT_TRUE(held.back()->ok()) << i;
  }
  struct Route {
    const char* name;
    int (*ask)(const loop_pair&, uint32_t*);
  };
  const Route routes[] = {
      {"the server's end",
       [](const loop_pair& p, uint32_t* uid) {
         return dbg_tcp_peer_uid(static_cast<uint64_t>(p.server) + 1, uid, nullptr);
       }},
      {"the tables",
       [](const loop_pair& p, uint32_t* uid) {
         os_ipaddr self{}, remote{};
         if (os_socket_local(static_cast<uint64_t>(p.client) + 1, &self) != 1 ||
             os_socket_peer(static_cast<uint64_t>(p.client) + 1, &remote) != 1) {
           return -3;
         }
         return dbg_tcp_socket_uid_tables(&self, &remote, uid);
       }},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      // Each thread's own listener takes its short connections, so that they never wait in the
      // test's listener's queue.
      sockaddr_in a{};
      const int own = loopback_listener(64, &a);
      if (own < 0) return;
      // Each ends with a reset, so that none stays behind in the kernel's tables after the test.
      const linger hard{1, 0};
      while (!stop.load()) {
        const loop_pair p(own, a);
        (void)setsockopt(p.client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        (void)setsockopt(p.server, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        churned.fetch_add(p.ok() ? 1 : 0);
      }
      close(own);
    });
  }
  const loop_pair& target = *held[150];
  // For each route at least 300 lookups, and as many more as it takes the churn to make kChurn
  // connections after the first of them.
  constexpr int kLookups = 300;
  constexpr int kChurn = 200;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    int missed = 0;
    int lookups = 0;
    const int churned_before = churned.load();
    const auto give_up = std::chrono::steady_clock::now() + qv_test::kWaitLimit;
    while (lookups < kLookups || (churned.load() - churned_before < kChurn &&
                                  std::chrono::steady_clock::now() < give_up)) {
      uint32_t uid = 12345;
      missed += route.ask(target, &uid) == 0 && uid == geteuid() ? 0 : 1;
      ++lookups;
    }
    const int churned_meanwhile = churned.load() - churned_before;
    EXPECT_EQ(0, missed) << "of " << lookups << ", while " << churned_meanwhile
                         << " short connections came and went";
    EXPECT_GE(churned_meanwhile, kChurn) << "in " << lookups << " lookups";
  }
  stop = true;
  for (std::thread& t : churn) t.join();

  // The connecting end closed: the server's end sees the close, and the kernel's entry for the
  // closed end names no one, never root, whatever uid it is listed with.
  loop_pair& gone = *held[10];
  os_ipaddr self{}, remote{};
  ASSERT_EQ(1, os_socket_local(static_cast<uint64_t>(gone.client) + 1, &self));
  ASSERT_EQ(1, os_socket_peer(static_cast<uint64_t>(gone.client) + 1, &remote));
  close(gone.client);
  gone.client = -1;
  char c;
  ASSERT_EQ(0, recv(gone.server, &c, 1, 0));
  uint32_t uid = 12345;
  EXPECT_EQ(1, dbg_tcp_peer_uid(static_cast<uint64_t>(gone.server) + 1, &uid, nullptr))
      << "uid " << uid;
  uid = 12345;
  EXPECT_EQ(1, dbg_tcp_socket_uid_tables(&self, &remote, &uid)) << "uid " << uid;
  close(lfd);
}

// The state of the loopback connection from port from to port to as ss lists it ("ESTAB",
// "FIN-WAIT-1", ...), or "" when it is not listed.
std::string ss_state(unsigned from, unsigned to) {
  const std::string out = qv_test::run_capture(
      {"ss", "-Htan", "sport = :" + std::to_string(from) + " and dport = :" + std::to_string(to)});
  return out.substr(0, out.find_first_of(" \t\n"));
}

unsigned port_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  const int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n)
                     : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return r == 0 ? ntohs(a.sin_port) : 0;
}

// Sends until nothing more fits: the peer reads nothing and its window is small, so bytes stay
// unsent behind whatever comes next (a FIN).
void fill(int fd) {
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  static char zeros[65536];
  while (send(fd, zeros, sizeof(zeros), MSG_NOSIGNAL) > 0) {
  }
}

// One loopback connection: y connects (with a small receive buffer) to a listener; x is the end
// the listener takes, the socket whose owner is asked.
struct owned_case {
  int lfd = -1, y = -1, x = -1;
  os_ipaddr self{}, remote{};  // x's own end and its remote end
  void close_x() {
    close(x);
    x = -1;
  }
  bool y_sees_end() const {
    char c;
    return recv(y, &c, 1, 0) == 0;
  }
  bool x_sees_end() const {
    char c;
    return recv(x, &c, 1, 0) == 0;
  }
};

// Whatever the state of a socket, only one a process holds names an owner: one held through its
// own or its peer's shutdown is its owner's; one waiting in its listener's queue names none yet;
// one its owner has closed names none in any closing state (the kernel may still list it with the
// uid of the user that made it, or with uid 0): both the kernel's answer for the one socket and
// its tables say so.
TEST(DebugShellPeer, OnlyASocketAProcessHoldsNamesItsOwner) {
  struct Case {
    const char* name;
    bool accept;        // false: x stays in the listener's queue
    const char* state;  // x's state, as ss names it
    int want;           // 0 owner named, 1 closed by its owner, 2 not yet taken
    void (*make)(owned_case&);
  };
  const Case cases[] = {
      {"held", true, "ESTAB", 0, [](owned_case&) {}},
      {"held after its own shutdown", true, "FIN-WAIT-2", 0,
       [](owned_case& c) {
         (void)shutdown(c.x, SHUT_WR);
         EXPECT_TRUE(c.y_sees_end());
       }},
      {"held after the peer's shutdown", true, "CLOSE-WAIT", 0,
       [](owned_case& c) {
         (void)shutdown(c.y, SHUT_WR);
         EXPECT_TRUE(c.x_sees_end());
       }},
      {"waiting in the listener's queue", false, "ESTAB", 2, [](owned_case&) {}},
      {"closed behind unsent bytes", true, "FIN-WAIT-1", 1,
       [](owned_case& c) {
         fill(c.x);
         c.close_x();
       }},
      {"closed and acknowledged", true, "FIN-WAIT-2", 1,
       [](owned_case& c) {
         c.close_x();
         EXPECT_TRUE(c.y_sees_end());
       }},
      {"closed after the peer's shutdown", true, "LAST-ACK", 1,
       [](owned_case& c) {
         (void)shutdown(c.y, SHUT_WR);
         EXPECT_TRUE(c.x_sees_end());
         fill(c.x);
         c.close_x();
       }},
      {"closed as the peer shut down", true, "CLOSING", 1,
       [](owned_case& c) {
         fill(c.x);
         c.close_x();
         (void)shutdown(c.y, SHUT_WR);
       }},
      {"closed on both ends", true, "TIME-WAIT", 1,
       [](owned_case& c) {
         c.close_x();
         EXPECT_TRUE(c.y_sees_end());
         close(c.y);
         c.y = -1;
       }},
  };
  struct Source {
    const char* name;
    int (*ask)(const os_ipaddr*, const os_ipaddr*, uint32_t*);
  };
  std::vector<Source> sources = {{"tables", dbg_tcp_socket_uid_tables},
                                 {"both", dbg_tcp_socket_uid}};
  // The user-mode emulator passes no socket-diagnostics netlink on: there the tables answer.
  if (qv_test::emulator() == nullptr) sources.push_back({"query", dbg_tcp_socket_uid_query});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    owned_case c;
    sockaddr_in at{};
    c.lfd = loopback_listener(4, &at);
    ASSERT_GE(c.lfd, 0);
    c.y = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ASSERT_EQ(0, setsockopt(c.y, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    ASSERT_EQ(0, connect(c.y, reinterpret_cast<const sockaddr*>(&at), sizeof(at)));
    if (k.accept) {
      c.x = accept4(c.lfd, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(c.x, 0);
    }
    // x's ends are y's the other way round.
    ASSERT_EQ(1, os_socket_peer(static_cast<uint64_t>(c.y) + 1, &c.self));
    ASSERT_EQ(1, os_socket_local(static_cast<uint64_t>(c.y) + 1, &c.remote));
    const unsigned xport = port_of(c.y, true), yport = port_of(c.y, false);
    k.make(c);
    QV_EXPECT_EVENTUALLY(ss_state(xport, yport) == k.state);
    for (const auto& src : sources) {
      SCOPED_TRACE(src.name);
      uint32_t uid = 12345;
      const int got = src.ask(&c.self, &c.remote, &uid);
      EXPECT_EQ(k.want, got) << "uid " << uid << ", state " << ss_state(xport, yport);
      EXPECT_EQ(got == 0 ? static_cast<uint32_t>(geteuid()) : 12345u, uid)
          << "the owner's uid, and none where no owner is named";
    }
    // Unread bytes make the close a reset, which ends x too whatever its state.
    if (c.y >= 0) close(c.y);
    if (c.x >= 0) close(c.x);
    close(c.lfd);
  }
}

class PipeShell : public DebugShell {
 protected:
  void SetUp() override {
    name_ = "qvdbg_t" + std::to_string(getpid());
    req_ = std::string(os_name_pipe_dir) + "/" + name_ + "_0";
    rsp_ = std::string(os_name_pipe_dir) + "/" + name_ + "_1";
  }
  void TearDown() override {
    (void)unlink(req_.c_str());
    (void)unlink(rsp_.c_str());
  }
  // The close wakes the session, which ends within the close's own wait: nothing is left running
  // and no "did not stop" line. A session the wake missed would outlast the wait, however long
  // the machine takes.
  static void expect_session_stops(dbgsrv* s) {
    log_capture cap;
    EXPECT_EQ(0, dbgsrv_close(s));
    EXPECT_EQ(0u, cap.count("did not stop")) << cap.all();
    QV_EXPECT_EVENTUALLY(!qv_test::thread_alive("pipe_srv"));
  }
  std::string name_, req_, rsp_;
};

// Two "-e" clients in a row on one pipe session, each with two commands; the stop then ends the
// session at once.
TEST_F(PipeShell, ServesClientAfterClient) {
  dbgsrv* s = dbgsrv_open(("pipe://./" + name_).c_str());
  ASSERT_NE(nullptr, s);
  const std::string url = "pipe://./" + name_;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    collected c;
    dbgcli_param p{};
    p.cmd = "echo p;echo q";
    p.out_proc = collect;
    p.user = &c;
    p.timeout_ms = static_cast<int>(qv_test::kWaitLimit.count());
    int rc = -1;
    // The first client may come before the server.
    (void)qv_test::wait_until([&] { return (rc = dbgcli_exec(url.c_str(), &p)) == 0; },
                              qv_test::kWaitLimit, std::chrono::milliseconds(20));
    EXPECT_EQ(0, rc);
    EXPECT_EQ((std::vector<std::string>{"p", "q"}), c.replies);
  }
  char reply[16];
  EXPECT_EQ(0, dbgcli_connet_cmd(name_.c_str(), 0, "x=1"));
  EXPECT_EQ(1, dbgcli_exec_cmd(url.c_str(), "echo r", reply, sizeof(reply)));
  EXPECT_STREQ("r", reply);
  expect_session_stops(s);
}

// A server that never saw a client stops at once too.
TEST_F(PipeShell, StopsBeforeAnyClient) {
  dbgsrv* s = dbgsrv_open(("pipe://./" + name_).c_str());
  ASSERT_NE(nullptr, s);
  os_sleep_ms(50);
  expect_session_stops(s);
}

// The FIFOs are 0600 and another user can write neither; a link in their place is not followed.
TEST_F(PipeShell, OtherUsersCannotWriteTheFifos) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  ASSERT_EQ(0, symlink("/dev/null", req_.c_str()));
  dbgsrv* s = dbgsrv_open(("pipe://./" + name_).c_str());
  ASSERT_NE(nullptr, s);
  for (const std::string& path : {req_, rsp_}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    int status = -1;
    (void)qv_test::run_capture({"timeout", "5", "setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups", "sh", "-c", "printf x > " + path},
                               &status);
    EXPECT_NE(0, status);
    EXPECT_NE(124, status);  // refused, not left waiting for a reader
  }
  EXPECT_EQ(0, dbgsrv_close(s));
}

}  // namespace
