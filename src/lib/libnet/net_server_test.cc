#include "libnet/net_server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net_connect.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_poll.h"
#include "support/free_port.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

std::atomic<int> g_accepted{0};

int count_accept(uint64_t sock, os_ipaddr*, void*) {
  g_accepted++;
  sock_close(sock);
  return 0;
}

uint64_t connect_to(int port, const char* host = "127.0.0.1") {
  net_connect_opt opt{};
  opt.connect_timeout = 3000;
  pl_errp e;
  return sock_tcp_connect(host, port, &opt, &e);
}

int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

sock_bind_opt tcp_opt(sock_accept_fn cb = count_accept, void* user = nullptr) {
  sock_bind_opt o{};
  o.name = "t";
  o.log = 1;
  o.accept_cb = cb;
  o.user = user;
  return o;
}

TEST(SockServer, EmptyListBindsBothWildcardsAtOnePort) {
  for (int port : {0, 1}) {
    SCOPED_TRACE(port);
    sock_bind_opt o = tcp_opt();
    sock_server* s = sock_tcp_server_bind(nullptr, port, &o);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(2, s->count);
    EXPECT_GT(o.port, 1);
    std::string ss = qv_test::run_capture({"ss", "-ltnH"});
    EXPECT_NE(std::string::npos, ss.find("0.0.0.0:" + std::to_string(o.port) + " ")) << ss;
    EXPECT_NE(std::string::npos, ss.find("[::]:" + std::to_string(o.port) + " ")) << ss;
    sock_server_free(s);
  }
}

// The later addresses of a list take the port the first one bound, so the port is one no
// outgoing connection on the machine can hold on any of them (not one the system hands out).
TEST(SockServer, AddressListFields) {
  log_capture cap;
  sock_bind_opt o = tcp_opt();
  sock_server* s = sock_tcp_server_bind("127.0.0.1;,::1,notanaddr", qv_test::free_port(), &o);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(2, s->count);
  EXPECT_TRUE(cap.has("addr [notanaddr]:" + std::to_string(o.port) + " error"));
  EXPECT_TRUE(cap.has("bind=tcp6://::1:" + std::to_string(o.port))) << cap.all();
  sock_server_free(s);

  std::string forty;
  for (int i = 1; i <= 40; i++) forty += "127.0.0." + std::to_string(i) + (i < 40 ? ";" : "");
  o = tcp_opt();
  s = sock_tcp_server_bind(forty.c_str(), qv_test::free_port(), &o);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(32, s->count);
  sock_server_free(s);

  std::string longfield(600, 'a');
  o = tcp_opt();
  EXPECT_EQ(nullptr, sock_tcp_server_bind((longfield + ";127.0.0.1").c_str(), 0, &o));
  o = tcp_opt();
  EXPECT_EQ(nullptr, sock_tcp_server_bind("127.0.0.1", 70000, &o));
}

TEST(SockServer, PortInUseIsNeverShared) {
  sock_bind_opt a = tcp_opt();
  a.reuse = 1;
  sock_server* s = sock_tcp_server_bind("127.0.0.1", 0, &a);
  ASSERT_NE(nullptr, s);
  for (uint32_t reuse : {0u, 1u}) {
    SCOPED_TRACE(reuse);
    sock_bind_opt b = tcp_opt();
    b.reuse = reuse;
    errp_clear(&b.errp);
    EXPECT_EQ(nullptr, sock_tcp_server_bind("127.0.0.1", a.port, &b));
    EXPECT_EQ(os_verr_get(EADDRINUSE), b.errp.code);
  }
  sock_server_free(s);
}

TEST(SockServer, PendingConnectionsAreAllAcceptedAndWorkThreadsRun) {
  g_accepted = 0;
  sock_bind_opt o = tcp_opt();
  sock_server* s = sock_tcp_server_bind("127.0.0.1", 0, &o);
  ASSERT_NE(nullptr, s);
  uint64_t c1 = connect_to(o.port);
  uint64_t c2 = connect_to(o.port);
  EXPECT_TRUE(qv_test::wait_until([] { return g_accepted.load() == 2; }));
  sock_close(c1);
  sock_close(c2);
  sock_server_free(s);

  static std::atomic<int> worked{0};
  worked = 0;
  sock_bind_opt w{};
  w.name = "echo";
  w.work_proc = [](void* arg) -> long {
    auto sock = reinterpret_cast<uint64_t>(arg);
    worked++;
    sock_close(sock);
    return 0;
  };
  s = sock_tcp_server_bind("127.0.0.1", 0, &w);
  ASSERT_NE(nullptr, s);
  uint64_t c = connect_to(w.port);
  EXPECT_TRUE(qv_test::wait_until([] { return worked.load() == 1; }));
  sock_close(c);
  sock_server_free(s);
}

// A server with accepting threads of its own goes on accepting while one of its accepts is held
// up (the event loop's one thread would wait for it), keeps its port its own, and its free
// ends the threads and closes the port.
TEST(SockServer, OwnAcceptingThreadsTakeConnectionsWhileOneIsHeld) {
  static std::atomic<int> calls{0}, taken{0};
  static std::atomic<bool> release{false};
  calls = 0;
  taken = 0;
  release = false;
  sock_bind_opt o = tcp_opt([](uint64_t sock, os_ipaddr*, void*) {
    if (calls.fetch_add(1) == 0) {
      // The first accept holds its thread.
      (void)qv_test::wait_until([] { return release.load(); });
    } else {
      taken++;
    }
    sock_close(sock);
    return 0;
  });
  o.accept_threads = 2;
  sock_server* s = sock_tcp_server_bind("127.0.0.1", 0, &o);
  ASSERT_NE(nullptr, s);
  const uint64_t first = connect_to(o.port);
  ASSERT_TRUE(qv_test::wait_until([] { return calls.load() == 1; }));
  const uint64_t more[] = {connect_to(o.port), connect_to(o.port)};
  EXPECT_TRUE(qv_test::wait_until([] { return taken.load() == 2; }));
  sock_bind_opt b = tcp_opt();
  b.reuse = 1;
  EXPECT_EQ(nullptr, sock_tcp_server_bind("127.0.0.1", o.port, &b));
  release = true;
  const int port = o.port;
  sock_server_free(s);
  EXPECT_EQ(0u, connect_to(port));
  for (const uint64_t c : {first, more[0], more[1]}) sock_close(c);
}

// The accepting threads carry their server's name where process lists show threads: the OS
// keeps 15 bytes of a name and refuses a longer one whole.
TEST(SockServer, AcceptingThreadsAreNamedInProcessLists) {
  const auto named = [](const std::string& prefix) {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char comm[32] = {};
      FILE* f = fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "re");
      if (f == nullptr) continue;
      if (fgets(comm, sizeof comm, f) != nullptr && std::string(comm).rfind(prefix, 0) == 0) n++;
      fclose(f);
    }
    closedir(d);
    return n;
  };
  for (const char* name : {"qvp", "qvps"}) {
    SCOPED_TRACE(name);
    sock_bind_opt o = tcp_opt();
    o.name = name;
    o.accept_threads = 2;
    sock_server* s = sock_tcp_server_bind("127.0.0.1", 0, &o);
    ASSERT_NE(nullptr, s);
    const std::string prefix = std::string(name) + "_acc_";
    EXPECT_TRUE(qv_test::wait_until([&] { return named(prefix) == 2; })) << named(prefix);
    sock_server_free(s);
  }
}

TEST(SockServer, FreeWaitsForADispatchUnderWay) {
  static std::atomic<bool> in_cb{false};
  static std::atomic<bool> cb_done{false};
  in_cb = false;
  cb_done = false;
  sock_bind_opt o = tcp_opt([](uint64_t sock, os_ipaddr*, void*) {
    in_cb = true;
    os_sleep_ms(300);
    sock_close(sock);
    cb_done = true;
    return 0;
  });
  sock_server* s = sock_tcp_server_bind("127.0.0.1", 0, &o);
  ASSERT_NE(nullptr, s);
  uint64_t c = connect_to(o.port);
  ASSERT_TRUE(qv_test::wait_until([] { return in_cb.load(); }));
  sock_server_free(s);
  EXPECT_TRUE(cb_done.load());
  sock_close(c);
}

TEST(SockServer, AcceptOutOfDescriptorsBacksOff) {
  g_accepted = 0;
  sock_bind_opt o = tcp_opt();
  sock_server* s = sock_tcp_server_bind("127.0.0.1", 0, &o);
  ASSERT_NE(nullptr, s);
  uint64_t c = connect_to(o.port);  // the client's descriptor is taken before the limit drops
  ASSERT_NE(0u, c);
  EXPECT_TRUE(qv_test::wait_until([] { return g_accepted.load() == 1; }));
  // With no descriptor left, a pending connection stays pending and the listener ready.
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  uint64_t c2 = os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4);
  ASSERT_NE(0u, c2);
  os_ipaddr to;
  ASSERT_NE(0, os_ipaddr_set(&to, "127.0.0.1", o.port, OS_FAMILY_IPV4));
  log_capture cap;
  rlimit low = old;
  low.rlim_cur = 8;  // below every free descriptor number
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  ASSERT_GE(os_socket_connect(c2, &to), 0);
  const double cpu0 = qv_test::process_cpu_ms();
  os_sleep_ms(600);
  const double used_ms = qv_test::process_cpu_ms() - cpu0;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
  EXPECT_LT(used_ms, 300);
  EXPECT_EQ(1u, cap.count("accept error"));
  EXPECT_TRUE(qv_test::wait_until([] { return g_accepted.load() == 2; }));
  sock_close(c);
  sock_close(c2);
  sock_server_free(s);
}

TEST(SockEvent, FirstReceiveAndIdleTimeOutsAndRemovalRequests) {
  sock_bind_opt o = tcp_opt();
  sock_server* s = sock_tcp_server_bind("127.0.0.1", 0, &o);  // makes sure the loop runs
  ASSERT_NE(nullptr, s);
  sock_event_opts t{1200, 0, nullptr, nullptr};
  ASSERT_EQ(0, sock_event_set_timeouts(&t));
  uint64_t silent[2];
  uint64_t talky[2];
  uint64_t quitter[2];
  ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TCP, silent));
  ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TCP, talky));
  ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TCP, quitter));
  static std::atomic<int> calls{0};
  calls = 0;
  sock_event_fn drain = [](uint64_t sock, uint64_t, void* ret) {
    char b[16];
    (void)os_socket_recv(sock, b, sizeof(b));
    calls++;
    return static_cast<int>(reinterpret_cast<intptr_t>(ret));
  };
  log_capture cap;
  sock_event_ctx* e1 = sock_event_add(silent[0], OS_POLLER_EV_READ, drain, nullptr);
  sock_event_ctx* e2 = sock_event_add(talky[0], OS_POLLER_EV_READ, drain, nullptr);
  sock_event_ctx* e3 = sock_event_add(quitter[0], OS_POLLER_EV_READ, drain, reinterpret_cast<void*>(-1));
  ASSERT_TRUE(e1 && e2 && e3);
  ASSERT_EQ(1, os_socket_send(talky[1], "x", 1));
  ASSERT_EQ(1, os_socket_send(quitter[1], "x", 1));
  EXPECT_TRUE(qv_test::wait_until([&] { return cap.has("req_del"); }));
  EXPECT_EQ(0u, cap.count("first_recv_timeout"));
  EXPECT_TRUE(qv_test::wait_until([&] { return cap.has("first_recv_timeout=1200 kill"); }));
  EXPECT_EQ(1u, cap.count("first_recv_timeout=1200 kill"));
  EXPECT_EQ(0u, cap.count("idle_timeout"));
  sock_event_opts off{0, 0, nullptr, nullptr};
  ASSERT_EQ(0, sock_event_set_timeouts(&off));
  (void)sock_del_event_proc(e2);
  EXPECT_TRUE(qv_test::wait_until([&] { return cap.count("req_del") == 2; }));
  for (uint64_t* p : {silent, talky, quitter}) {
    sock_close(p[0]);
    sock_close(p[1]);
  }
  sock_server_free(s);
}

struct conn {
  sock_tcp_conn hdr;
  int exits;
};

std::atomic<int> g_exit_calls{0};

long echo_conn(void* arg) {
  auto* c = static_cast<conn*>(arg);
  c->hdr.nc.read_timeout = 60000;
  char buf[64];
  for (;;) {
    int n = net_read(&c->hdr.nc, buf, 1);
    if (n <= 0) break;
    if (net_write(&c->hdr.nc, buf, n) != n) break;
  }
  sock_tcp_ctx_close(c->hdr.tctx, &c->hdr);
  return 0;
}

int open_conn(uint64_t sock, os_ipaddr*, void* user) {
  if (sock_tcp_ctx_open(static_cast<sock_tcp_ctx*>(user), sock) == nullptr) sock_close(sock);
  return 0;
}

class TcpCtx : public ::testing::Test {
 protected:
  void SetUp() override {
    g_exit_calls = 0;
    sock_tcp_param p{"tcpctx", sizeof(conn), [](void*) { g_exit_calls++; }, echo_conn};
    tctx_ = sock_tcp_ctx_init(&p);
    ASSERT_NE(nullptr, tctx_);
    sock_bind_opt o = tcp_opt(open_conn, tctx_);
    o.backlog = 512;
    srv_ = sock_tcp_server_bind("127.0.0.1", 0, &o);
    ASSERT_NE(nullptr, srv_);
    port_ = o.port;
  }
  void TearDown() override {
    sock_server_free(srv_);
    for (uint64_t c : clients_) sock_close(c);
  }
  // n connections that each echoed one byte, so their threads run.
  void connect_n(int n) {
    for (int i = 0; i < n; i++) {
      uint64_t c = connect_to(port_);
      ASSERT_NE(0u, c);
      clients_.push_back(c);
      ASSERT_EQ(1, os_socket_send(c, "a", 1));
    }
    for (uint64_t c : clients_) {
      char b;
      ASSERT_EQ(1, os_socket_wait_impl(c, 1, static_cast<int>(qv_test::kWaitLimit.count())));
      ASSERT_EQ(1, os_socket_recv(c, &b, 1));
    }
  }
  sock_tcp_ctx* tctx_ = nullptr;
  sock_server* srv_ = nullptr;
  int port_ = 0;
  std::vector<uint64_t> clients_;
};

TEST_F(TcpCtx, NormalEndRunsTheExitCallbackAndReturnsTheContext) {
  connect_n(3);
  EXPECT_EQ(3, sock_tcp_ctx_count(tctx_));
  sock_close(clients_[0]);
  clients_.erase(clients_.begin());
  EXPECT_TRUE(qv_test::wait_until([&] { return sock_tcp_ctx_count(tctx_) == 2; }));
  EXPECT_EQ(1, g_exit_calls.load());
  sock_tcp_ctx_exit(tctx_);
  EXPECT_EQ(1, g_exit_calls.load());
}

// The stop ends live connections without waiting out their reads: it takes about as long as
// their start did, on a quiet machine or a busy one.
TEST_F(TcpCtx, StopWithFiftyLiveConnectionsIsQuickAndLeavesNoThread) {
  const int before = thread_count();
  qv_test::stopwatch w;
  connect_n(50);
  const double start_ms = w.ms();
  EXPECT_EQ(before + 50, thread_count());
  w.restart();
  sock_tcp_ctx_exit(tctx_);
  QV_EXPECT_TIME_WITHIN(w.ms(), start_ms);
  EXPECT_TRUE(qv_test::wait_until([&] { return thread_count() == before; }));
  EXPECT_EQ(0, g_exit_calls.load());
}

TEST_F(TcpCtx, TwoThousandConnectionsPastTheSelectLimitHeldAndStopped) {
  rlimit lim{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_max < 8192) GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
  rlimit raised = lim;
  raised.rlim_cur = 8192;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
  const int before = thread_count();
  qv_test::stopwatch w;
  connect_n(2000);  // 4000 descriptors of connections, most of them above 1024
  const double start_ms = w.ms();
  EXPECT_GT(clients_.back(), 1025u);
  EXPECT_EQ(2000, sock_tcp_ctx_count(tctx_));
  EXPECT_EQ(before + 2000, thread_count());
  w.restart();
  sock_tcp_ctx_exit(tctx_);
  QV_EXPECT_TIME_WITHIN(w.ms(), start_ms);
  EXPECT_TRUE(qv_test::wait_until([&] { return thread_count() == before; }));
  for (uint64_t c : clients_) sock_close(c);
  clients_.clear();
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
}

TEST(SockEnv, ExitEndsTheListenThreadAndABindMakesANewLoop) {
  sock_bind_opt o = tcp_opt();
  sock_server* s = sock_tcp_server_bind("127.0.0.1", 0, &o);
  ASSERT_NE(nullptr, s);
  sock_server_free(s);
  const int before = thread_count();
  sock_env_exit();
  // The joined thread's task may linger in /proc for a moment after the join (seen under the
  // emulator): wait for it to go.
  EXPECT_TRUE(qv_test::wait_until([&] { return thread_count() == before - 1; })) << thread_count();
  g_accepted = 0;
  o = tcp_opt();
  s = sock_tcp_server_bind("127.0.0.1", 0, &o);
  ASSERT_NE(nullptr, s);
  uint64_t c = connect_to(o.port);
  EXPECT_TRUE(qv_test::wait_until([] { return g_accepted.load() == 1; }));
  sock_close(c);
  sock_server_free(s);
  libnet_exit();
}

}  // namespace
