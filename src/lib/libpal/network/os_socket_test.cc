// Sockets on IPv4 and IPv6 loopback and local names, with socat as the independent peer: creation
// by type word and family, pairs and control codes, connect (refused, in progress, done), the
// readiness wait (time-out, readiness, end of stream, descriptors past what a select set holds),
// the transfer result rule, datagrams and vectors, and lengths of 2 GiB and more.
#include "libpal/network/os_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/fd_limit.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

// A socket handle closed at the end of the scope.
class sock_h {
 public:
  explicit sock_h(uint64_t h = 0) : h_(h) {}
  ~sock_h() {
    if (h_ != 0) (void)os_socket_exit(h_);
  }
  sock_h(const sock_h&) = delete;
  sock_h& operator=(const sock_h&) = delete;
  uint64_t get() const { return h_; }
  uint64_t release() { return std::exchange(h_, 0); }
  int fd() const { return static_cast<int>(h_) - 1; }

 private:
  uint64_t h_;
};

// A command run on its own thread (a peer), joined at the end of the scope.
class peer_cmd {
 public:
  explicit peer_cmd(std::vector<std::string> args)
      : t_([this, a = std::move(args)] { (void)qv_test::run_capture(a, &status_); }) {}
  ~peer_cmd() { join(); }
  int join() {
    if (t_.joinable()) t_.join();
    return status_;
  }

 private:
  int status_ = -1;
  std::thread t_;
};

os_ipaddr addr_of(const char* text, int port) {
  os_ipaddr a{};
  EXPECT_EQ(os_ipaddr_set(&a, text, port, OS_FAMILY_NONE), 1) << text;
  return a;
}

// A listening stream socket on a free port of the loopback address text.
uint64_t listen_on(const os_ipaddr& where, int family, int* port) {
  sock_h s(os_socket_init(OS_SOCKET_TCP, family));
  if (s.get() == 0 || os_socket_bind(s.get(), &where) != 1 || os_socket_listen(s.get(), 16) != 1) {
    return 0;
  }
  os_ipaddr local{};
  if (os_socket_local(s.get(), &local) != 1) return 0;
  if (port != nullptr) *port = os_ipaddr_port(&local);
  return s.release();
}

uint64_t accept_one(uint64_t lsn, os_ipaddr* peer) {
  if (os_socket_wait_impl(lsn, 1, 10000) != 1) return 0;
  return os_socket_accept(lsn, peer);
}

// Connects with the non-blocking protocol: connect, wait for writability, connect again.
uint64_t connect_to(const os_ipaddr& to, int family) {
  sock_h s(os_socket_init(OS_SOCKET_TCP, family));
  if (s.get() == 0) return 0;
  for (int i = 0; i < 50; i++) {
    const int r = os_socket_connect(s.get(), &to);
    if (r == 1) return s.release();
    if (r < 0 || os_socket_wait_impl(s.get(), 2, 200) < 0) return 0;
  }
  return 0;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (uint8_t& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 23);
  }
  return v;
}

// Full duplex against an echoing peer: sends all of out (then shuts the sending side) while
// taking in whatever comes back, until the peer's end of stream. The bytes received.
std::vector<uint8_t> pump_echo(uint64_t s, const std::vector<uint8_t>& out) {
  std::vector<uint8_t> in;
  std::vector<uint8_t> buf(65536);
  size_t sent = 0;
  bool shut = false;
  for (;;) {
    if (sent == out.size() && !shut) {
      EXPECT_EQ(os_socket_kill(s, 1), 1);
      shut = true;
    }
    const int ready = os_socket_wait_impl(s, 1 | (shut ? 0 : 2), 10000);
    if (ready <= 0) {
      ADD_FAILURE() << "wait gave " << ready;
      break;
    }
    if ((ready & 2) != 0) {
      const int n = os_socket_send(s, out.data() + sent, out.size() - sent);
      EXPECT_GE(n, 0);
      sent += static_cast<size_t>(std::max(n, 0));
    }
    if ((ready & 1) != 0) {
      const int n = os_socket_recv(s, buf.data(), buf.size());
      if (n < 0) {
        ADD_FAILURE() << "recv failed";
        break;
      }
      if (n == 0) break;  // ready and nothing: the peer closed
      in.insert(in.end(), buf.begin(), buf.begin() + n);
    }
  }
  return in;
}

TEST(OsSocketStart, PlatformStartIgnoresSigpipe) {
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_EQ(os_socket_init_env(), 1);
}

TEST(OsSocket, CreationByTypeWordAndFamily) {
  struct create_case {
    int type;
    int family;
    int domain, sotype, proto;
  };
  const create_case cases[] = {
      {OS_SOCKET_TCP, OS_FAMILY_IPV6, AF_INET6, SOCK_STREAM, IPPROTO_TCP},
      {OS_SOCKET_TCP, OS_FAMILY_UNIX, AF_UNIX, SOCK_STREAM, 0},
      {OS_SOCKET_TCP, OS_FAMILY_NONE, AF_INET, SOCK_STREAM, IPPROTO_TCP},
      {OS_SOCKET_TCP, OS_FAMILY_IPV4, AF_INET, SOCK_STREAM, IPPROTO_TCP},
      {OS_SOCKET_UDP, OS_FAMILY_IPV4, AF_INET, SOCK_DGRAM, IPPROTO_UDP},
      {OS_SOCKET_UDP, OS_FAMILY_IPV6, AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
      {0x209, OS_FAMILY_UNIX, AF_UNIX, SOCK_DGRAM, 0},  // the protocol byte is not looked at
  };
  for (const create_case& c : cases) {
    SCOPED_TRACE(c.type * 10 + c.family);
    sock_h s(os_socket_init(c.type, c.family));
    ASSERT_NE(s.get(), 0u);
    int v = 0;
    socklen_t len = sizeof(v);
    ASSERT_EQ(getsockopt(s.fd(), SOL_SOCKET, SO_DOMAIN, &v, &len), 0);
    EXPECT_EQ(v, c.domain);
    ASSERT_EQ(getsockopt(s.fd(), SOL_SOCKET, SO_TYPE, &v, &len), 0);
    EXPECT_EQ(v, c.sotype);
    ASSERT_EQ(getsockopt(s.fd(), SOL_SOCKET, SO_PROTOCOL, &v, &len), 0);
    EXPECT_EQ(v, c.proto);
    EXPECT_NE(fcntl(s.fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(s.fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
  struct bad_case {
    int type;
    const char* logged;
  };
  for (const bad_case& c : {bad_case{0, "expr[type]: chk_assert failed"},
                            bad_case{0x401, "expr[t >= 0 && p >= 0]: chk_assert failed"},
                            bad_case{0x105, "expr[t >= 0 && p >= 0]: chk_assert failed"},
                            bad_case{0x201, "expr[fd >= 0]: chk_assert failed"}}) {
    SCOPED_TRACE(c.type);
    log_capture cap;
    EXPECT_EQ(os_socket_init(c.type, OS_FAMILY_IPV4), 0u);
    EXPECT_TRUE(cap.has(c.logged)) << cap.all();
  }
}

TEST(OsSocket, PairsAndControlCodes) {
  uint64_t pair[2] = {0, 0};
  ASSERT_EQ(os_socket_pair(OS_SOCKET_TCP, pair), 1);
  sock_h a(pair[0]), b(pair[1]);
  EXPECT_NE(fcntl(b.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(os_socket_send(a.get(), "p", 1), 1);
  char c = 0;
  EXPECT_EQ(os_socket_recv(b.get(), &c, 1), 1);
  EXPECT_EQ(c, 'p');
  {
    log_capture cap;
    EXPECT_EQ(os_socket_pair(0, pair), 0);
    EXPECT_EQ(os_socket_pair(0x501, pair), 0);
    EXPECT_TRUE(cap.has("expr[type && pair]: chk_assert failed")) << cap.all();
    EXPECT_TRUE(cap.has("expr[t >= 0]: chk_assert failed")) << cap.all();
  }

  uint8_t flag = 9;
  ASSERT_EQ(os_socket_ctrl(a.get(), OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&flag)),
            1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(os_socket_ctrl(a.get(), OS_SOCKET_CTRL_SET_BLOCK, 0x101), 1);  // low byte 1
  ASSERT_EQ(os_socket_ctrl(a.get(), OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<uintptr_t>(&flag)),
            1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(os_socket_ctrl(a.get(), OS_SOCKET_CTRL_SET_BLOCK, 0x100), 1);  // low byte 0
  EXPECT_NE(fcntl(a.fd(), F_GETFL) & O_NONBLOCK, 0);

  sock_h t(os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4));
  ASSERT_NE(t.get(), 0u);
  uint64_t size = 0;
  EXPECT_EQ(os_socket_ctrl(t.get(), OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536), 1);
  EXPECT_EQ(os_socket_ctrl(t.get(), OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE,
                           reinterpret_cast<uintptr_t>(&size)),
            1);
  EXPECT_GE(size, 65536u);
  EXPECT_EQ(os_socket_ctrl(t.get(), OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 32768), 1);
  EXPECT_EQ(os_socket_ctrl(t.get(), OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE,
                           reinterpret_cast<uintptr_t>(&size)),
            1);
  EXPECT_GE(size, 32768u);
  EXPECT_EQ(os_socket_ctrl(t.get(), OS_SOCKET_CTRL_SET_TCP_NODELAY, 1), 1);
  EXPECT_EQ(
      os_socket_ctrl(t.get(), OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<uintptr_t>(&flag)),
      1);
  EXPECT_EQ(flag, 1);
  struct set_case {
    unsigned long code;
    uint64_t arg;
    int result;
  };
  const set_case sets[] = {
      {OS_SOCKET_CTRL_SET_KEEPALIVE, 1, 1},       {OS_SOCKET_CTRL_SET_KEEPALIVE_IDLE, 30, 1},
      {OS_SOCKET_CTRL_SET_KEEPALIVE_INTVL, 5, 1}, {OS_SOCKET_CTRL_SET_KEEPALIVE_CNT, 3, 1},
      {OS_SOCKET_CTRL_SET_NOSIGPIPE, 1, 0},       {OS_SOCKET_CTRL_SET_DEFER_ACCEPT, 1, 1},
  };
  for (const set_case& c : sets) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(os_socket_ctrl(t.get(), c.code, c.arg), c.result);
  }
  sock_h u(os_socket_init(OS_SOCKET_UDP, OS_FAMILY_IPV4));
  EXPECT_EQ(os_socket_ctrl(u.get(), OS_SOCKET_CTRL_ADD_MEMBERSHIP,
                           reinterpret_cast<uintptr_t>("239.1.2")),
            0);

  log_capture cap;
  EXPECT_EQ(os_socket_ctrl(t.get(), 15, 0), 0);
  EXPECT_TRUE(cap.has("unknown socket ctrl: 15\n")) << cap.all();
  EXPECT_EQ(os_socket_ctrl(0, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1), 0);
  EXPECT_TRUE(cap.has("expr[sock]: chk_assert failed")) << cap.all();
  EXPECT_EQ(os_socket_ctrl(t.get(), OS_SOCKET_CTRL_GET_BLOCK, 0), 0);
  EXPECT_TRUE(cap.has("expr[pis_block]: chk_assert failed")) << cap.all();
}

struct loop_case {
  const char* host;
  int family;
  const char* socat_addr;  // format with the port
};

void PrintTo(const loop_case& c, std::ostream* os) {
  *os << c.host;
}

class OsSocketLoopback : public testing::TestWithParam<loop_case> {};

// socat connects and echoes everything back (PIPE); our side accepts, pumps 1 MiB both ways and
// reads to the end of the stream.
TEST_P(OsSocketLoopback, EchoThroughSocat) {
  const loop_case& c = GetParam();
  int port = 0;
  sock_h lsn(listen_on(addr_of(c.host, 0), c.family, &port));
  ASSERT_NE(lsn.get(), 0u);
  char target[64];
  snprintf(target, sizeof(target), c.socat_addr, port);
  peer_cmd peer({"socat", "-T", "20", target, "PIPE"});

  os_ipaddr from{};
  sock_h s(accept_one(lsn.get(), &from));
  ASSERT_NE(s.get(), 0u);
  EXPECT_EQ(os_ipaddr_family(&from), c.family);
  EXPECT_TRUE(os_ipaddr_ip_is_loopback(&from));
  EXPECT_NE(os_ipaddr_port(&from), 0);
  os_ipaddr peer_addr{}, local{};
  ASSERT_EQ(os_socket_peer(s.get(), &peer_addr), 1);
  EXPECT_TRUE(os_ipaddr_is_equal(&peer_addr, &from));
  ASSERT_EQ(os_socket_local(s.get(), &local), 1);
  EXPECT_EQ(os_ipaddr_port(&local), port);
  if (c.family == OS_FAMILY_IPV6) {
    char text[OS_IPADDR_CSTR_MAXN];
    const std::string shown = os_ipaddr_cstr(&from, text, sizeof(text));
    EXPECT_EQ(shown.rfind("[0000:0000:0000:0000:0000:0000:0000:0001]:", 0), 0u) << shown;
    int v6only = 0;
    socklen_t len = sizeof(v6only);
    ASSERT_EQ(getsockopt(lsn.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
    EXPECT_EQ(v6only, 1);
  }
  uint8_t nodelay = 0;
  EXPECT_EQ(os_socket_ctrl(s.get(), OS_SOCKET_CTRL_GET_TCP_NODELAY,
                           reinterpret_cast<uintptr_t>(&nodelay)),
            1);
  EXPECT_EQ(nodelay, 1);

  const std::vector<uint8_t> out = pattern(1 << 20, 7);
  const std::vector<uint8_t> in = pump_echo(s.get(), out);
  EXPECT_EQ(in.size(), out.size());
  EXPECT_TRUE(in == out);
  EXPECT_EQ(peer.join(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, OsSocketLoopback,
                         testing::Values(loop_case{"127.0.0.1", OS_FAMILY_IPV4,
                                                   "TCP4:127.0.0.1:%d"},
                                         loop_case{"::1", OS_FAMILY_IPV6, "TCP6:[::1]:%d"}),
                         [](const testing::TestParamInfo<loop_case>& i) {
                           return i.param.family == OS_FAMILY_IPV4 ? std::string("Ipv4")
                                                                   : std::string("Ipv6");
                         });

TEST(OsSocket, LocalNamesPathAndAbstract) {
  qv_test::temp_dir dir;
  const std::string path = dir.sub("s.sock");
  os_ipaddr where{};
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&where, path.c_str(), 0), 1);
  sock_h lsn(listen_on(where, OS_FAMILY_UNIX, nullptr));
  ASSERT_NE(lsn.get(), 0u);
  peer_cmd peer({"socat", "-T", "20", "UNIX-CONNECT:" + path, "PIPE"});
  sock_h s(accept_one(lsn.get(), nullptr));
  ASSERT_NE(s.get(), 0u);
  const std::vector<uint8_t> out = pattern(100000, 3);
  EXPECT_TRUE(pump_echo(s.get(), out) == out);
  EXPECT_EQ(peer.join(), 0);

  // An abstract name (padded to the whole platform address) between two of our sockets.
  os_ipaddr name{};
  const std::string abstract = "qv_test_" + std::to_string(getpid());
  ASSERT_EQ(os_ipaddr_unix_set_cstr(&name, abstract.c_str(), 1), 1);
  sock_h alsn(listen_on(name, OS_FAMILY_UNIX, nullptr));
  ASSERT_NE(alsn.get(), 0u);
  os_ipaddr bound{};
  ASSERT_EQ(os_socket_local(alsn.get(), &bound), 1);
  ASSERT_NE(os_ipaddr_unix(&bound), nullptr);
  EXPECT_TRUE(os_unixaddr_is_abstract(os_ipaddr_unix(&bound)));
  EXPECT_EQ(std::string(os_ipaddr_unix(&bound)->path), abstract);
  sock_h cli(connect_to(name, OS_FAMILY_UNIX));
  ASSERT_NE(cli.get(), 0u);
  sock_h acc(accept_one(alsn.get(), nullptr));
  EXPECT_NE(acc.get(), 0u);
}

TEST(OsSocket, DatagramsAndVectors) {
  sock_h rx(os_socket_init(OS_SOCKET_UDP, OS_FAMILY_IPV4));
  ASSERT_NE(rx.get(), 0u);
  const os_ipaddr any_port = addr_of("127.0.0.1", 0);
  ASSERT_EQ(os_socket_bind(rx.get(), &any_port), 1);
  os_ipaddr rx_addr{};
  ASSERT_EQ(os_socket_local(rx.get(), &rx_addr), 1);

  qv_test::temp_dir dir;
  ASSERT_TRUE(qv_test::write_file(dir.sub("d"), "one datagram"));
  char target[64];
  snprintf(target, sizeof(target), "UDP-SENDTO:127.0.0.1:%d", os_ipaddr_port(&rx_addr));
  EXPECT_EQ(peer_cmd({"socat", "-u", "OPEN:" + dir.sub("d"), target}).join(), 0);
  ASSERT_EQ(os_socket_wait_impl(rx.get(), 1, 5000), 1);
  char buf[64] = {};
  os_ipaddr from{};
  ASSERT_EQ(os_socket_urecv(rx.get(), &from, buf, sizeof(buf)), 12);
  EXPECT_STREQ(buf, "one datagram");
  EXPECT_TRUE(os_ipaddr_ip_is_loopback(&from));
  EXPECT_NE(os_ipaddr_port(&from), 0);
  EXPECT_EQ(os_socket_urecv(rx.get(), &from, buf, sizeof(buf)), 0);  // nothing now

  sock_h tx(os_socket_init(OS_SOCKET_UDP, OS_FAMILY_IPV4));
  ASSERT_EQ(os_socket_bind(tx.get(), &any_port), 1);
  os_ipaddr tx_addr{};
  ASSERT_EQ(os_socket_local(tx.get(), &tx_addr), 1);
  char p1[] = "ab", p2[] = "cde", p3[] = "fghi";
  const iovec out[] = {{p1, 2}, {p2, 3}, {p3, 4}};
  ASSERT_EQ(os_socket_usendv(tx.get(), &rx_addr, out, 3), 9);
  char q1[4] = {}, q2[16] = {};
  const iovec in[] = {{q1, 4}, {q2, sizeof(q2)}};
  ASSERT_EQ(os_socket_wait_impl(rx.get(), 1, 5000), 1);
  os_ipaddr sender{};
  ASSERT_EQ(os_socket_urecvv(rx.get(), &sender, in, 2), 9);
  EXPECT_EQ(std::string(q1, 4), "abcd");
  EXPECT_STREQ(q2, "efghi");
  EXPECT_TRUE(os_ipaddr_is_equal(&sender, &tx_addr));
  ASSERT_EQ(os_socket_usend(tx.get(), &rx_addr, "x", 1), 1);
  EXPECT_EQ(os_socket_usend(tx.get(), &rx_addr, "x", 0), 0);

  log_capture cap;
  os_ipaddr empty{};
  EXPECT_EQ(os_socket_usend(tx.get(), &empty, "x", 1), -1);
  EXPECT_EQ(os_socket_usendv(tx.get(), &empty, out, 3), -1);
  EXPECT_EQ(cap.count("expr[!os_ipaddr_is_empty(addr)]: chk_assert failed"), 2u) << cap.all();
  EXPECT_EQ(os_socket_recvv(rx.get(), nullptr, 1), -1);
  EXPECT_TRUE(cap.has("expr[sock && list && size]: chk_assert failed")) << cap.all();
  EXPECT_EQ(os_socket_usend(tx.get(), nullptr, "x", 1), -1);
  EXPECT_TRUE(cap.has("expr[sock && addr && data]: chk_assert failed")) << cap.all();
}

TEST(OsSocket, ConnectRefusedInProgressAndDone) {
  // A bound socket that does not listen holds the port and refuses connections to it.
  sock_h holder(os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4));
  const os_ipaddr any_port = addr_of("127.0.0.1", 0);
  ASSERT_EQ(os_socket_bind(holder.get(), &any_port), 1);
  os_ipaddr closed{};
  ASSERT_EQ(os_socket_local(holder.get(), &closed), 1);
  sock_h c(os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4));
  EXPECT_EQ(os_socket_connect(c.get(), &closed), 0);
  errno = 0;
  EXPECT_EQ(os_socket_wait_impl(c.get(), 2, 5000), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  int port = 0;
  sock_h lsn(listen_on(any_port, OS_FAMILY_IPV4, &port));
  ASSERT_NE(lsn.get(), 0u);
  const os_ipaddr to = addr_of("127.0.0.1", port);
  sock_h d(os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4));
  const int first = os_socket_connect(d.get(), &to);
  EXPECT_TRUE(first == 0 || first == 1) << first;
  EXPECT_EQ(os_socket_wait_impl(d.get(), 2, 5000), 2);
  EXPECT_EQ(os_socket_connect(d.get(), &to), 1);  // already connected
  sock_h acc(accept_one(lsn.get(), nullptr));
  EXPECT_NE(acc.get(), 0u);
  EXPECT_NE(fcntl(acc.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(acc.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(os_socket_accept(lsn.get(), nullptr), 0u);  // nothing pending
  EXPECT_EQ(errno, EAGAIN);

  log_capture cap;
  os_ipaddr empty{};
  EXPECT_EQ(os_socket_connect(d.get(), &empty), -1);
  EXPECT_TRUE(cap.has("expr[!os_ipaddr_is_empty(addr)]: chk_assert failed")) << cap.all();
}

class OsSocketStream : public testing::Test {
 protected:
  void SetUp() override {
    int port = 0;
    lsn_ = listen_on(addr_of("127.0.0.1", 0), OS_FAMILY_IPV4, &port);
    ASSERT_NE(lsn_, 0u);
    a_ = connect_to(addr_of("127.0.0.1", port), OS_FAMILY_IPV4);
    ASSERT_NE(a_, 0u);
    b_ = accept_one(lsn_, nullptr);
    ASSERT_NE(b_, 0u);
  }
  void TearDown() override {
    for (uint64_t h : {a_, b_, lsn_}) {
      if (h != 0) (void)os_socket_exit(h);
    }
  }
  uint64_t lsn_ = 0, a_ = 0, b_ = 0;
};

TEST_F(OsSocketStream, TimeOutPartialReadAndEndOfStream) {
  char buf[100];
  EXPECT_EQ(os_socket_wait_impl(a_, 1, 0), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(os_socket_wait_impl(a_, 1, 80), 0);  // time-out
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(70));
  EXPECT_EQ(os_socket_recv(a_, buf, sizeof(buf)), 0);  // nothing now is 0, not -1
  EXPECT_EQ(os_socket_recv(a_, buf, 0), 0);

  ASSERT_EQ(os_socket_send(b_, "0123456789", 10), 10);
  EXPECT_EQ(os_socket_wait_impl(a_, 3, 5000), 3);
  EXPECT_EQ(os_socket_recv(a_, buf, sizeof(buf)), 10);  // partial: what is there
  EXPECT_EQ(memcmp(buf, "0123456789", 10), 0);

  EXPECT_EQ(os_socket_kill(b_, 5), 1);  // both directions
  EXPECT_EQ(os_socket_wait_impl(a_, 1, 5000), 1);
  EXPECT_EQ(os_socket_recv(a_, buf, sizeof(buf)), 0);  // end of stream
  EXPECT_EQ(os_socket_recv(b_, buf, sizeof(buf)), 0);  // own receiving side shut
  // Writing to a shut connection fails with EPIPE instead of ending the process.
  errno = 0;
  EXPECT_EQ(os_socket_send(b_, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  const iovec v = {const_cast<char*>("x"), 1};
  EXPECT_EQ(os_socket_sendv(b_, &v, 1), -1);
}

// What waits on a stream is told without taking it: nothing yet, bytes (left in place), and a
// peer that closed, or reset, the connection.
TEST_F(OsSocketStream, PendingTellsBytesFromAClosedPeer) {
  EXPECT_EQ(os_socket_pending(b_), 0);
  ASSERT_EQ(os_socket_send(a_, "hi", 2), 2);
  ASSERT_EQ(os_socket_wait_impl(b_, 1, 5000), 1);
  EXPECT_EQ(os_socket_pending(b_), 1);
  EXPECT_EQ(os_socket_pending(b_), 1);
  char buf[8];
  EXPECT_EQ(os_socket_recv(b_, buf, sizeof(buf)), 2);
  EXPECT_EQ(os_socket_pending(b_), 0);
  ASSERT_EQ(os_socket_kill(a_, 1), 1);  // the peer's end of stream
  ASSERT_EQ(os_socket_wait_impl(b_, 1, 5000), 1);
  EXPECT_EQ(os_socket_pending(b_), -1);

  int port = 0;
  const uint64_t lsn = listen_on(addr_of("127.0.0.1", 0), OS_FAMILY_IPV4, &port);
  ASSERT_NE(lsn, 0u);
  const uint64_t c = connect_to(addr_of("127.0.0.1", port), OS_FAMILY_IPV4);
  const uint64_t d = accept_one(lsn, nullptr);
  ASSERT_TRUE(c != 0 && d != 0);
  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(static_cast<int>(c) - 1, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  (void)os_socket_exit(c);  // a reset, not an end of stream
  ASSERT_NE(os_socket_wait_impl(d, 1, 5000), 0);  // readable, or the reset pending
  EXPECT_EQ(os_socket_pending(d), -1);
  (void)os_socket_exit(d);
  (void)os_socket_exit(lsn);
}

// What waits on a stream, seen without taking it: the first bytes, their count, whether the
// peer has ended its side (bytes still waiting, or none), and readiness held back until a
// whole piece is in, or the peer has ended.
TEST_F(OsSocketStream, PeekCountAndWakeAtTellWhatWaits) {
  char buf[16] = {};
  EXPECT_EQ(os_socket_peek(b_, buf, sizeof buf), 0);
  EXPECT_EQ(os_socket_queued(b_), 0);
  EXPECT_EQ(os_socket_peer_ended(b_), 0);
  ASSERT_EQ(os_socket_wake_at(b_, 5), 1);
  ASSERT_EQ(os_socket_send(a_, "QV", 2), 2);
  EXPECT_EQ(os_socket_wait_impl(b_, 1, 200), 0);  // two of five: not ready yet
  EXPECT_EQ(os_socket_peek(b_, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "QV");
  EXPECT_EQ(os_socket_queued(b_), 2);
  ASSERT_EQ(os_socket_send(a_, "\x01\x5a\x00", 3), 3);
  EXPECT_EQ(os_socket_wait_impl(b_, 1, 5000), 1);  // five: ready
  EXPECT_EQ(os_socket_peek(b_, buf, 4), 4);
  EXPECT_EQ(os_socket_queued(b_), 5);
  ASSERT_EQ(os_socket_wake_at(b_, 1), 1);
  ASSERT_EQ(os_socket_recv(b_, buf, 3), 3);
  EXPECT_EQ(os_socket_queued(b_), 2);
  ASSERT_EQ(os_socket_wake_at(b_, 8), 1);
  EXPECT_EQ(os_socket_wait_impl(b_, 1, 200), 0);
  ASSERT_EQ(os_socket_kill(a_, 1), 1);  // the peer's end, two bytes still waiting
  EXPECT_EQ(os_socket_wait_impl(b_, 1, 5000), 1);  // an end wakes the wait below the mark
  EXPECT_EQ(os_socket_peer_ended(b_), 1);
  EXPECT_EQ(os_socket_peek(b_, buf, sizeof buf), 2);
  ASSERT_EQ(os_socket_recv(b_, buf, sizeof buf), 2);
  EXPECT_EQ(os_socket_peek(b_, buf, sizeof buf), -1);
  log_capture cap;
  EXPECT_EQ(os_socket_wake_at(b_, 0), 0);
  EXPECT_EQ(os_socket_queued(0), -1);
  EXPECT_TRUE(cap.has("chk_assert failed")) << cap.all();
}

TEST_F(OsSocketStream, VectoredStreamAndFailureLines) {
  char p1[] = "head", p2[] = "-body";
  const iovec out[] = {{p1, 4}, {p2, 5}};
  ASSERT_EQ(os_socket_sendv(a_, out, 2), 9);
  ASSERT_EQ(os_socket_wait_impl(b_, 1, 5000), 1);
  char q1[3] = {}, q2[8] = {};
  const iovec in[] = {{q1, 3}, {q2, sizeof(q2)}};
  ASSERT_EQ(os_socket_recvv(b_, in, 2), 9);
  EXPECT_EQ(std::string(q1, 3) + std::string(q2, 6), "head-body");
  EXPECT_EQ(os_socket_recvv(b_, in, 2), 0);
  // A connected stream names no sender: the sender comes back empty.
  ASSERT_EQ(os_socket_send(a_, "s", 1), 1);
  ASSERT_EQ(os_socket_wait_impl(b_, 1, 5000), 1);
  os_ipaddr from{};
  ASSERT_EQ(os_ipaddr_set(&from, "192.0.2.1", 7, OS_FAMILY_IPV4), 1);
  EXPECT_EQ(os_socket_urecv(b_, &from, q1, sizeof(q1)), 1);
  EXPECT_TRUE(os_ipaddr_is_empty(&from));

  log_capture cap;
  sock_h loose(os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4));
  EXPECT_EQ(os_socket_kill(loose.get(), 2), 0);  // not connected
  EXPECT_TRUE(cap.has("failed, eno: " + std::to_string(ENOTCONN) + " error: ")) << cap.all();
  const uint64_t gone = loose.release();
  ASSERT_EQ(os_socket_exit(gone), 1);
  EXPECT_EQ(os_socket_exit(gone), 0);
  EXPECT_TRUE(cap.has("failed, errno: " + std::to_string(EBADF) + "\n")) << cap.all();
  EXPECT_EQ(os_socket_wait_impl(0, 1, 0), -1);
  EXPECT_TRUE(cap.has("expr[sock]: chk_assert failed")) << cap.all();
}

// One call moves at most INT_MAX bytes: a length of 2 GiB or more is cut, so the call moves what
// it can instead of seeing a negative or zero 32-bit count (4 GiB would be "nothing now"). The
// buffers are reserved address space only.
TEST_F(OsSocketStream, LengthsOfTwoGibibytesAndMoreAreCut) {
  const size_t map_len = (size_t{1} << 32) + 4096;
  void* src = mmap(nullptr, map_len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(src, MAP_FAILED);
  void* dst = mmap(nullptr, map_len, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(dst, MAP_FAILED);
  for (const size_t len : {(size_t{1} << 31), (size_t{1} << 31) + 4096, size_t{1} << 32}) {
    SCOPED_TRACE(len);
    const int sent = os_socket_send(a_, src, len);
    EXPECT_GT(sent, 0);
    ASSERT_EQ(os_socket_wait_impl(b_, 1, 5000), 1);
    int got = 0;
    while (got < sent) {
      const int n = os_socket_recv(b_, dst, len);
      ASSERT_GT(n, 0);
      got += n;
      if (got < sent) {
        ASSERT_EQ(os_socket_wait_impl(b_, 1, 5000), 1);
      }
    }
    EXPECT_EQ(got, sent);
  }
  EXPECT_EQ(munmap(src, map_len), 0);
  EXPECT_EQ(munmap(dst, map_len), 0);
}

// The daemon raises its descriptor limit, so sockets past 1023 are ordinary.
TEST_F(OsSocketStream, WaitOnDescriptorsPastASelectSet) {
  const int raised = qv_test::raise_fd_limit(1600);
  ASSERT_GE(raised, 0);
  if (raised == 0) GTEST_SKIP() << "descriptor limit below 1600";
  const int high = fcntl(static_cast<int>(a_) - 1, F_DUPFD_CLOEXEC, 1500);
  ASSERT_GE(high, 1500);
  sock_h h(static_cast<uint64_t>(high) + 1);
  EXPECT_EQ(os_socket_wait_impl(h.get(), 1, 0), 0);
  EXPECT_EQ(os_socket_wait_impl(h.get(), 2, 1000), 2);
  ASSERT_EQ(os_socket_send(b_, "hi", 2), 2);
  EXPECT_EQ(os_socket_wait_impl(h.get(), 1, 5000), 1);
  char buf[4];
  EXPECT_EQ(os_socket_recv(h.get(), buf, sizeof(buf)), 2);
}

}  // namespace
