#include "libnet/net_handle.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libnet/internal/net_mem.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_name_pipe.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

// A connected pair of stream sockets: the handle reads and writes on one end, the test on the
// other.
struct sock_pair {
  uint64_t s[2] = {0, 0};
  net_handle nc{};
  explicit sock_pair(int timeout_ms) {
    EXPECT_EQ(1, os_socket_pair(OS_SOCKET_TCP, s));
    nc.type = NET_SOCKET_TYPE;
    nc.obj.sock = s[0];
    nc.read_timeout = timeout_ms;
  }
  ~sock_pair() {
    if (nc.obj.sock != 0) (void)net_close(&nc);
    if (s[1] != 0) os_socket_exit(s[1]);
  }
  void peer_send(const std::string& d) const {
    ASSERT_EQ(static_cast<int>(d.size()), os_socket_send(s[1], d.data(), d.size()));
  }
  void peer_close() {
    os_socket_exit(s[1]);
    s[1] = 0;
  }
};

TEST(NetMem, WriteAfterReadStartsNewMessageAndCloseIsRepeatable) {
  net_handle nc{};
  pl_errp e;
  ASSERT_EQ(0, net_open3(&nc, "net://mem", nullptr, &e));
  EXPECT_EQ(NET_MEM_TYPE, nc.type);
  char buf[10];
  EXPECT_EQ(3, net_write(&nc, "abc", 3));
  EXPECT_EQ(3, net_read(&nc, buf, 10));
  EXPECT_EQ(0, memcmp(buf, "abc", 3));
  EXPECT_EQ(0, net_read(&nc, buf, 10));
  EXPECT_EQ(2, net_write(&nc, "xy", 2));
  EXPECT_EQ(2, net_read(&nc, buf, 10));
  EXPECT_EQ(0, memcmp(buf, "xy", 2));
  EXPECT_EQ(0, net_close(&nc));
  EXPECT_EQ(nullptr, nc.obj.mem);
  EXPECT_EQ(0, net_close(&nc));
}

TEST(NetOpen, RefusedUrls) {
  struct row {
    const char* url;
    int code;
    const char* text;
  } rows[] = {
      {"ftp://127.0.0.1:21/x", VERR_NOT_SUPPORTED, "unkouwn protocol"},
      {"tcp://127.0.0.1/x", VERR_INVALID_PARAMETER, "needs to specify the port"},
      {"net://mem:99999", VERR_INVALID_PARAMETER, "url syntax error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    net_handle nc{};
    pl_errp e;
    errp_clear(&e);
    EXPECT_EQ(-1, net_open3(&nc, r.url, nullptr, &e));
    EXPECT_EQ(r.code, e.code);
    EXPECT_STREQ(r.text, errp_get_msg(&e));
  }
}

TEST(NetOpen, ReadTimeoutFromUrlOnlyWhenUnset) {
  struct row {
    const char* query;
    int before;
    int after;
  } rows[] = {
      {"", 0, 15000}, {"?read_timeout=0", 0, 15000}, {"?read_timeout=900", 0, 15000},
      {"?read_timeout=30", 0, 30000}, {"?read_timeout=30", 5000, 5000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    net_handle nc{};
    nc.read_timeout = r.before;
    pl_errp e;
    std::string url = std::string("ftp://127.0.0.1:21/") + r.query;
    EXPECT_EQ(-1, net_open3(&nc, url.c_str(), nullptr, &e));
    EXPECT_EQ(r.after, nc.read_timeout);
  }
}

TEST(NetOpen, TcpConnectsToLoopbackListener) {
  uint64_t lsock = os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4);
  os_ipaddr a;
  ASSERT_NE(0, os_ipaddr_set(&a, "127.0.0.1", 0, OS_FAMILY_IPV4));
  ASSERT_EQ(1, os_socket_bind(lsock, &a));
  ASSERT_EQ(1, os_socket_listen(lsock, 4));
  ASSERT_EQ(1, os_socket_local(lsock, &a));
  std::string url = "qvp://127.0.0.1:" + std::to_string(os_ipaddr_port(&a));
  net_handle nc{};
  pl_errp e;
  ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &e)) << errp_get_msg(&e);
  EXPECT_EQ(15000, nc.read_timeout);
  ASSERT_EQ(1, os_socket_wait_impl(lsock, 1, 2000));
  uint64_t peer = os_socket_accept(lsock, nullptr);
  ASSERT_NE(0u, peer);
  EXPECT_EQ(5, net_write(&nc, "hello", 5));
  char buf[5];
  ASSERT_EQ(1, os_socket_wait_impl(peer, 1, 2000));
  EXPECT_EQ(5, os_socket_recv(peer, buf, 5));
  EXPECT_EQ(0, net_close(&nc));
  os_socket_exit(peer);
  os_socket_exit(lsock);
}

// Held writes stay in the sender until released, then leave together at once; handles that are
// not TCP sockets refuse the hold.
TEST(NetSock, HeldWritesLeaveTogetherOnRelease) {
  uint64_t lsock = os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4);
  os_ipaddr a;
  ASSERT_NE(0, os_ipaddr_set(&a, "127.0.0.1", 0, OS_FAMILY_IPV4));
  ASSERT_EQ(1, os_socket_bind(lsock, &a));
  ASSERT_EQ(1, os_socket_listen(lsock, 4));
  ASSERT_EQ(1, os_socket_local(lsock, &a));
  const std::string url = "qvp://127.0.0.1:" + std::to_string(os_ipaddr_port(&a));
  net_handle nc{};
  pl_errp e;
  ASSERT_EQ(0, net_open3(&nc, url.c_str(), nullptr, &e)) << errp_get_msg(&e);
  ASSERT_EQ(1, os_socket_wait_impl(lsock, 1, 2000));
  const uint64_t peer = os_socket_accept(lsock, nullptr);
  ASSERT_NE(0u, peer);
  ASSERT_EQ(0, net_hold_writes(&nc, 1));
  EXPECT_EQ(8, net_write(&nc, "QV\1\x1d\0\0\0\x40", 8));
  EXPECT_EQ(100, net_write(&nc, std::string(100, 'b').data(), 100));
  // Less than a segment is kept back while held (the kernel's own limit is 200 ms).
  EXPECT_EQ(0, os_socket_wait_impl(peer, 1, 50));
  ASSERT_EQ(0, net_hold_writes(&nc, 0));
  ASSERT_EQ(1, os_socket_wait_impl(peer, 1, 100));
  char buf[200];
  EXPECT_EQ(108, os_socket_recv(peer, buf, sizeof buf));
  EXPECT_EQ(0, net_close(&nc));
  os_socket_exit(peer);
  os_socket_exit(lsock);

  sock_pair local(1000);  // a local stream pair is no TCP socket
  EXPECT_EQ(-1, net_hold_writes(&local.nc, 1));
  net_handle mem{};
  mem.type = NET_MEM_TYPE;
  EXPECT_EQ(-1, net_hold_writes(&mem, 1));
}

TEST(NetSock, PeerCloseGivesPartialCountThenEndOfStream) {
  sock_pair p(2000);
  p.peer_send(std::string(40, 'a'));
  p.peer_close();
  char buf[100];
  EXPECT_EQ(40, net_read(&p.nc, buf, 100));
  EXPECT_EQ(1, p.nc.eof);
  EXPECT_EQ(-1, net_read(&p.nc, buf, 100));
  EXPECT_EQ(VERR_NET_CONNECTION_RESET, p.nc.errp.code);
  net_clear(&p.nc);
  EXPECT_EQ(0, p.nc.eof);
}

// The receive buffer: one receive takes what the socket holds; reads of exact lengths (a header,
// then its body, then the next message) are served from it in order, a read longer than the
// buffer still comes whole, a reply read waits for nothing while the buffer holds bytes, bytes
// buffered before the peer's close still come out, and a moved handle takes them along.
TEST(NetSock, ReceiveBufferKeepsWhatOneReceiveBrought) {
  sock_pair p(2000);
  ASSERT_EQ(0, net_set_recv_buffer(&p.nc, 8));
  std::string big(100, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('A' + i % 26);
  p.peer_send("0123456789" + big + "xyz");
  char buf[128];
  ASSERT_EQ(2, net_read(&p.nc, buf, 2));
  EXPECT_EQ("01", std::string(buf, 2));
  EXPECT_EQ(8u, net_recv_pending(&p.nc));
  qv_test::stopwatch w;
  ASSERT_EQ(3, net_read(&p.nc, buf, 3));
  const double plain_read = w.ms();
  EXPECT_EQ("234", std::string(buf, 3));
  EXPECT_EQ(5u, net_recv_pending(&p.nc));
  // No wait for the handle's 2 s time-out: about as long as the plain read of buffered bytes.
  w.restart();
  ASSERT_EQ(5, net_read_reply(&p.nc, buf, 5));
  QV_EXPECT_TIME_WITHIN(w.ms(), plain_read);
  EXPECT_EQ("56789", std::string(buf, 5));
  ASSERT_EQ(100, net_read(&p.nc, buf, 100));
  EXPECT_EQ(big, std::string(buf, 100));
  EXPECT_EQ(3u, net_recv_pending(&p.nc));
  EXPECT_EQ(-1, net_set_recv_buffer(&p.nc, 0));  // not while it holds bytes
  EXPECT_EQ(-1, net_set_recv_buffer(&p.nc, 2));
  net_handle moved{};
  net_move(&moved, &p.nc);
  EXPECT_EQ(0u, net_recv_pending(&p.nc));
  EXPECT_EQ(nullptr, p.nc.recv_buf);
  EXPECT_EQ(3u, net_recv_pending(&moved));
  p.peer_send("!");
  p.peer_close();
  ASSERT_EQ(2, net_read(&moved, buf, 2));
  EXPECT_EQ("xy", std::string(buf, 2));
  EXPECT_EQ(2, net_read(&moved, buf, 10));  // the peer's last bytes, then its close
  EXPECT_EQ("z!", std::string(buf, 2));
  EXPECT_EQ(1, moved.eof);
  EXPECT_EQ(-1, net_read(&moved, buf, 1));
  EXPECT_EQ(0, net_close(&moved));
  EXPECT_EQ(nullptr, moved.recv_buf);
  EXPECT_EQ(0u, moved.recv_cap);
  p.nc.obj.sock = 0;  // closed with moved

  net_handle mem{};
  mem.type = NET_MEM_TYPE;
  EXPECT_EQ(-1, net_set_recv_buffer(&mem, 8));
  sock_pair q(1000);
  EXPECT_EQ(-1, net_set_recv_buffer(&q.nc, (1U << 20) + 1));
  EXPECT_EQ(0, net_set_recv_buffer(&q.nc, 0));
}

// The look for bytes without sleeping, over what the socket holds when it looks: bytes there or
// sent while it spins land in the receive buffer and the read takes them with no receive of its
// own; the peer's close and a reset connection are found at once and the read that follows
// reports them; nothing within the time gives 0 after it; without a receive buffer, or on
// another kind of handle, nothing is done.
TEST(NetSock, SpinForBytesKeepsWhatCameAndReportsTheEnd) {
  struct spin_case {
    const char* name;
    std::function<void(sock_pair&, std::thread&)> peer;  // what the peer does (late: in a thread)
    int want;                              // net_spin_for_bytes
    int read;                              // the read of 3 bytes that follows
  };
  const spin_case cases[] = {
      {"bytes already there", [](sock_pair& p, std::thread&) { p.peer_send("abc"); }, 1, 3},
      {"bytes sent while it spins",
       [](sock_pair& p, std::thread& late) {
         late = std::thread([&p] {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           p.peer_send("abc");
         });
       },
       1, 3},
      {"the peer closed", [](sock_pair& p, std::thread&) { p.peer_close(); }, 1, 0},
      {"the connection reset",
       [](sock_pair& p, std::thread&) {
         // A peer that goes away with bytes it never read resets the connection.
         ASSERT_EQ(1, os_socket_send(p.nc.obj.sock, "x", 1));
         p.peer_close();
       },
       1, -1},
  };
  for (const spin_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sock_pair p(2000);
    ASSERT_EQ(0, net_set_recv_buffer(&p.nc, 64));
    std::thread late;
    tc.peer(p, late);
    if (!late.joinable()) {
      // Already there: the socket reports it, so the spin below finds it at its first look.
      ASSERT_TRUE(qv_test::wait_until([&] {
        pollfd pf{static_cast<int>(p.nc.obj.sock - 1), POLLIN, 0};
        return poll(&pf, 1, 0) == 1;
      }));
    }
    EXPECT_EQ(tc.want, net_spin_for_bytes(&p.nc, 10'000'000'000ull));
    if (late.joinable()) late.join();
    char buf[8] = {};
    EXPECT_EQ(tc.read, net_read(&p.nc, buf, 3));
    if (tc.read == 3) {
      EXPECT_EQ("abc", std::string(buf, 3));
    }
  }

  sock_pair quiet(2000);
  ASSERT_EQ(0, net_set_recv_buffer(&quiet.nc, 64));
  qv_test::stopwatch w;
  EXPECT_EQ(0, net_spin_for_bytes(&quiet.nc, 20'000'000));
  EXPECT_GE(w.ms(), 19.0);
  EXPECT_EQ(0u, net_recv_pending(&quiet.nc));
  sock_pair unbuffered(2000);
  unbuffered.peer_send("abc");
  EXPECT_EQ(0, net_spin_for_bytes(&unbuffered.nc, 1'000'000));
  net_handle mem{};
  mem.type = NET_MEM_TYPE;
  EXPECT_EQ(0, net_spin_for_bytes(&mem, 1'000'000));
}

TEST(NetSock, SilentPeerTimesOut) {
  sock_pair p(1000);
  char buf[10];
  const uint64_t t0 = os_clock_ms();
  EXPECT_EQ(0, net_read(&p.nc, buf, 10));
  const uint64_t took = os_clock_ms() - t0;
  EXPECT_GE(took, 1000u);
  QV_EXPECT_TIME_WITHIN(static_cast<double>(took), qv_test::measured_sleep_ms(1000));
  EXPECT_EQ(VERR_TIMEOUT, p.nc.errp.code);
}

// A thread that stops the handle from outside after 200 ms; *at gets the time of the stop.
std::thread stop_later(net_handle* nc, uint64_t* at) {
  return std::thread([nc, at] {
    os_sleep_ms(200);
    *at = os_clock_ms();
    net_stop(nc);
  });
}

TEST(NetSock, StopFromAnotherThreadEndsTheWait) {
  sock_pair p(10000);
  char buf[10];
  uint64_t stopped_at = 0;
  std::thread t = stop_later(&p.nc, &stopped_at);
  EXPECT_EQ(-1, net_read(&p.nc, buf, 10));
  const uint64_t seen = os_clock_ms();
  t.join();
  EXPECT_LE(seen - stopped_at, 350u);
  EXPECT_EQ(VERR_CANCELLED, p.nc.errp.code);
}

TEST(NetSock, AbortHookEndsTheWait) {
  sock_pair p(10000);
  net_abort_hook hook{0, [](void* user, int) { return ++*static_cast<int*>(user) >= 2 ? 1 : 0; },
                      nullptr};
  int calls = 0;
  hook.user = &calls;
  p.nc.abort_hook = &hook;
  char buf[4];
  EXPECT_EQ(-1, net_read(&p.nc, buf, 4));
  EXPECT_EQ(2, calls);
  EXPECT_EQ(VERR_CANCELLED, p.nc.errp.code);
}

TEST(NetSock, LargeTransferBothWays) {
  sock_pair p(5000);
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  std::string got(data.size(), '\0');
  std::thread t([&] {
    net_handle peer{};
    peer.obj.sock = p.s[1];
    peer.read_timeout = 5000;
    EXPECT_EQ(static_cast<int>(got.size()), net_readn_chunk(&peer, got.data(), static_cast<int>(got.size()), 65536));
  });
  EXPECT_EQ(static_cast<int>(data.size()), net_writen(&p.nc, data.data(), static_cast<int>(data.size())));
  t.join();
  EXPECT_TRUE(got == data);
}

// A frame in three pieces through a socket buffer far smaller than it: every partial send
// resumes at the right byte across the piece boundaries, and the peer, reading in pieces of
// its own, gets the frame whole and in order.
TEST(NetSock, GatheredWriteResumesAcrossPiecesAndPartialSends) {
  sock_pair p(5000);
  const std::string head = "QV\1\x1d\0\x30\0\x0c";
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 13 + (i >> 12));
  const std::string tail = "trail";
  const std::string want = head + body + tail;
  std::string got(want.size(), '\0');
  std::thread t([&] {
    net_handle peer{};
    peer.obj.sock = p.s[1];
    peer.read_timeout = 5000;
    EXPECT_EQ(static_cast<int>(got.size()),
              net_readn_chunk(&peer, got.data(), static_cast<int>(got.size()), 1003));
  });
  const iovec iov[3] = {{const_cast<char*>(head.data()), head.size()},
                        {body.data(), body.size()},
                        {const_cast<char*>(tail.data()), tail.size()}};
  EXPECT_EQ(static_cast<int>(want.size()), net_writev(&p.nc, iov, 3));
  t.join();
  EXPECT_TRUE(got == want);
}

// A gathered write that the peer never drains gives up on a stop from another thread within one
// wait slice, and on its time-out with the count sent so far.
TEST(NetSock, GatheredWriteEndsOnStopAndOnTimeOut) {
  std::string big(16 << 20, 'z');
  const char head[8] = {'Q', 'V', 1, 30, 0, 0, 0, 8};
  const iovec iov[2] = {{const_cast<char*>(head), sizeof head}, {big.data(), big.size()}};
  {
    sock_pair p(10000);
    uint64_t stopped_at = 0;
    std::thread t = stop_later(&p.nc, &stopped_at);
    EXPECT_EQ(-1, net_writev(&p.nc, iov, 2));
    const uint64_t seen = os_clock_ms();
    t.join();
    EXPECT_LE(seen - stopped_at, 650u);
    EXPECT_EQ(VERR_CANCELLED, p.nc.errp.code);
  }
  sock_pair p(300);
  const int n = net_writev(&p.nc, iov, 2);
  EXPECT_GT(n, 8);
  EXPECT_LT(n, static_cast<int>(big.size()));
  EXPECT_EQ(VERR_TIMEOUT, p.nc.errp.code);
}

// Kinds without a gathered send write the pieces in turn; a count of pieces no send takes is
// refused.
TEST(NetHandle, GatheredWriteOnOtherKindsAndRefusedCounts) {
  net_handle nc{};
  pl_errp e;
  ASSERT_EQ(0, net_open3(&nc, "net://mem", nullptr, &e));
  const iovec iov[3] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>(""), 0},
                        {const_cast<char*>("cde"), 3}};
  EXPECT_EQ(5, net_writev(&nc, iov, 3));
  char buf[10];
  ASSERT_EQ(5, net_read(&nc, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "abcde", 5));
  (void)net_close(&nc);
  net_handle none{};
  none.type = NET_PIPE_CLI_TYPE;  // no record: the first piece fails
  EXPECT_EQ(-1, net_writev(&none, iov, 3));
  sock_pair p(1000);
  iovec many[9];
  for (iovec& v : many) v = {const_cast<char*>("x"), 1};
  EXPECT_EQ(-1, net_writev(&p.nc, many, 9));
  EXPECT_EQ(-1, net_writev(&p.nc, many, 0));
  EXPECT_EQ(8, net_writev(&p.nc, many, 8));
}

TEST(NetLine, Gets) {
  struct row {
    std::string input;
    int size;
    std::vector<std::pair<int, std::string>> lines;
  } rows[] = {
      {"ab\r\ncd\n", 64, {{2, "ab"}, {2, "cd"}, {0, ""}}},
      {"\n", 64, {{1, ""}}},
      {"\r\n", 64, {{0, ""}}},
      {"abcd\n", 4, {{-1, ""}}},
      {"abc\n", 4, {{3, "abc"}}},
      {std::string("x\0y", 3), 64, {{1, "x"}, {1, "y"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.input);
    net_handle nc{};
    pl_errp e;
    ASSERT_EQ(0, net_open3(&nc, "net://mem", nullptr, &e));
    ASSERT_EQ(static_cast<int>(r.input.size()), net_write(&nc, r.input.data(), static_cast<int>(r.input.size())));
    for (const auto& [n, text] : r.lines) {
      char buf[64];
      EXPECT_EQ(n, net_gets(&nc, buf, r.size));
      if (n >= 0) {
        EXPECT_EQ(text, buf);
      }
    }
    (void)net_close(&nc);
  }
}

TEST(NetLine, GetsNulKeepsLineFeeds) {
  net_handle nc{};
  pl_errp e;
  ASSERT_EQ(0, net_open3(&nc, "net://mem", nullptr, &e));
  ASSERT_EQ(7, net_write(&nc, "a\nb\r\0cd", 7));
  char buf[64];
  EXPECT_EQ(3, net_gets_nul(&nc, buf, sizeof(buf)));
  EXPECT_STREQ("a\nb", buf);
  EXPECT_EQ(2, net_gets_nul(&nc, buf, sizeof(buf)));
  EXPECT_STREQ("cd", buf);
  (void)net_close(&nc);
}

TEST(NetLine, MeasureRttPicksBlockSize) {
  struct row {
    int ms[3];
    int bs;
  } rows[] = {{{0, 0, 0}, 0x200000}, {{1, 2, 3}, 0x10000}, {{120, 120, 120}, 0x4000}};
  for (const row& r : rows) {
    struct probe_state {
      const int* ms;
      int i;
    } st{r.ms, 0};
    double avg = -1;
    int bs = net_measure_rtt_bs(
        [](void* arg) {
          auto* s = static_cast<probe_state*>(arg);
          os_sleep_ms(s->ms[s->i++]);
          return 0;
        },
        &st, &avg);
    EXPECT_EQ(r.bs, bs) << avg;
  }
  EXPECT_EQ(-1, net_measure_rtt_bs([](void*) { return -1; }, nullptr, nullptr));
}

// A server end and a client end over a real FIFO pair in a private directory under the pipe
// directory: line reads connect the server, bytes go both ways, a silent server times the
// client's read out, and the client's close ends the server's input.
TEST(NetPipe, ServerAndClientEndsOverFifos) {
  qv_test::temp_dir dir;
  ASSERT_EQ(0, dir.path().rfind(std::string(os_name_pipe_dir) + "/", 0));
  const std::string name = dir.path().substr(strlen(os_name_pipe_dir) + 1) + "/sh";
  os_name_pipe_srv* s = os_name_pipe_srv_open(name.c_str());
  ASSERT_NE(nullptr, s);
  net_handle srv{};
  srv.type = NET_PIPE_SRV_TYPE;
  srv.obj.ptr = s;

  std::vector<std::string> lines;
  int last = -2;
  std::thread server([&] {
    char buf[64];
    for (int i = 0; i < 2; i++) {
      if (net_gets(&srv, buf, sizeof(buf)) <= 0) return;
      lines.emplace_back(buf);
    }
    if (net_printf(&srv, "one\ntwo") != 7 || net_put_nul(&srv) != 1) return;
    last = net_gets(&srv, buf, sizeof(buf));
  });
  // Until the server waits in its open the client is refused at once.
  os_name_pipe_cli* c = nullptr;
  QV_EXPECT_EVENTUALLY((c = os_name_pipe_cli_open(name.c_str())) != nullptr);
  ASSERT_NE(nullptr, c);
  net_handle cli{};
  cli.type = NET_PIPE_CLI_TYPE;
  cli.obj.ptr = c;
  cli.read_timeout = 2000;
  EXPECT_EQ(7, net_write(&cli, "ab\r\ncd\n", 7));
  char reply[64];
  EXPECT_EQ(7, net_gets_nul(&cli, reply, sizeof(reply)));
  EXPECT_STREQ("one\ntwo", reply);

  cli.read_timeout = 200;
  const uint64_t t0 = os_clock_ms();
  EXPECT_EQ(0, net_read(&cli, reply, 1));
  EXPECT_GE(os_clock_ms() - t0, 190u);
  EXPECT_EQ(VERR_TIMEOUT, cli.errp.code);

  EXPECT_EQ(0, net_close(&cli));  // the owner closes the record
  os_name_pipe_cli_close(c);
  server.join();
  EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), lines);
  EXPECT_EQ(0, last);
  EXPECT_EQ(0, net_close(&srv));
  os_name_pipe_srv_close(s);
  for (const char* sfx : {"_0", "_1"}) {
    struct stat st {};
    ASSERT_EQ(0, lstat((dir.path() + "/sh" + sfx).c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
}

// Pipe handles without a record touch nothing: a server end reads nothing (and logs why), a
// client end fails, and so do writes.
TEST(NetPipe, EndsWithoutRecord) {
  for (uint32_t kind : {NET_PIPE_SRV_TYPE, NET_PIPE_CLI_TYPE}) {
    SCOPED_TRACE(kind);
    log_capture cap;
    net_handle nc{};
    nc.type = kind;
    char b[1];
    EXPECT_EQ(kind == NET_PIPE_SRV_TYPE ? 0 : -1, net_read(&nc, b, 1));
    EXPECT_EQ(-1, net_write(&nc, "x", 1));
    if (kind == NET_PIPE_SRV_TYPE) {
      EXPECT_TRUE(cap.has("os_name_pipe_srv_read error: ")) << cap.all();
    }
  }
}

TEST(NetHandle, TlsProcsWithoutSessionProcsMeetTheCheck) {
  log_capture cap;
  net_handle nc{};
  char b[1];
  EXPECT_EQ(-1, net_ssl_read_proc(&nc, b, 1));
  EXPECT_TRUE(cap.has("g_ssl_read_proc!=NULL"));
}

}  // namespace
