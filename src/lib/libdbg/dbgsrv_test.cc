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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libdbg/dbgcli.h"
#include "libdbg/internal/dbg_sock_owner.h"
#include "libnet/internal/net_test_peer.h"
#include "libnet/net_connect.h"
#include "libpal/env/clock.h"
#include "libpal/os/os_name_pipe.h"
#include "libsh/libsh.h"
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

// Who made a connection, as the TCP shell asks it of the server's end: this process's user while
// the connecting end is open, whatever other connections come and go meanwhile (hundreds held
// open and a churn of short ones, as a connection flood on the machine makes); no one once the
// connecting end is closed (the kernel still lists it while it closes, for uid 0).
TEST(DebugShellPeer, OwnerOfTheConnectingEnd) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(at);
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof(at)));
  ASSERT_EQ(0, listen(lfd, 4096));
  ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &len));
  std::vector<std::unique_ptr<loop_pair>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<loop_pair>(lfd, at));
    ASSERT_TRUE(held.back()->ok()) << i;
  }
  const auto owner_of = [](const loop_pair& p, uint32_t* uid) {
    return dbg_tcp_peer_uid(static_cast<uint64_t>(p.server) + 1, uid, nullptr);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> churned{0};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      // Each thread's own listener takes its short connections, so that they never wait in the
      // test's listener's queue.
      const int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t n = sizeof(a);
      if (bind(own, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(own, 64) != 0 ||
          getsockname(own, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        close(own);
        return;
      }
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
  int missed = 0;
  uint32_t uid = 12345;
  for (int i = 0; i < 300; ++i) {
    uid = 12345;
    missed += owner_of(target, &uid) == 0 && uid == geteuid() ? 0 : 1;
  }
  stop = true;
  for (std::thread& t : churn) t.join();
  EXPECT_EQ(0, missed) << "of 300, while " << churned.load() << " short connections came and went";
  EXPECT_GT(churned.load(), 0);

  // The connecting end closed: the server's end sees the close; the kernel's entry for the
  // closed end names this process's user while it keeps its owner, and once it is the small
  // record that keeps none (listed for uid 0) it is known to name no one, never root.
  loop_pair& gone = *held[10];
  close(gone.client);
  gone.client = -1;
  char c;
  ASSERT_EQ(0, recv(gone.server, &c, 1, 0));
  uid = 12345;
  const int found = owner_of(gone, &uid);
  EXPECT_TRUE(found == 1 || (found == 0 && uid == geteuid())) << found << " uid " << uid;
  close(lfd);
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
