// Network handles in this process against the same transfers written plainly, taking turns over
// rounds (bench_rounds.h): 1 MiB pieces moved over a TCP loopback connection, a writer thread on
// one end and the measuring reader on the other, through handles against plain blocking
// send/recv; the same over TLS (both ends in this process) against a plain mbed TLS loop with
// the same suite (bench/tls_loop.h); full TLS handshakes of our client on one listener, our
// server against the outside tool's server; and the resident memory of idle connections of the
// thread-per-connection server (VmRSS before and after 1000 connections, KiB per connection;
// plain and TLS).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "tls_loop.h"
#include "libnet/net_connect.h"
#include "libnet/net_handle.h"
#include "libnet/net_server.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"
#include "libssl/internal/ssl_int.h"
#include "libssl/libssl.h"
#include "libssl/ssl_x509.h"

extern char** environ;

namespace {

constexpr int kPiece = 1 << 20;

// Sets the socket environment up first: the writer may still be sending when the reader's end
// shuts down.
struct socket_env {
  socket_env() {
    if (os_socket_init_env() != 1) std::abort();
  }
};
struct conn : socket_env, qv_bench::loopback_pair {};

// Points a zero-filled handle at the socket (a handle is not copied: it holds an atomic flag).
void set_socket(net_handle* nc, uint64_t sock) {
  nc->obj.sock = sock;
  nc->read_timeout = 10000;
}

using qv_bench::side;

// Pieces moved per round of a stream row (256 MiB).
constexpr int kPieces = 256;

// A writer thread sends kPieces pieces on w while this thread reads them on r: the seconds from
// the start to the last byte read.
double stream_round(net_handle* w, net_handle* r) {
  std::vector<char> out(kPiece, 'x');
  std::thread writer([&] {
    for (int i = 0; i < kPieces; ++i) {
      if (net_write(w, out.data(), kPiece) != kPiece) break;
    }
  });
  std::vector<char> in(kPiece);
  const auto t0 = qv_bench::clk::now();
  for (int i = 0; i < kPieces; ++i) {
    if (net_readn(r, in.data(), kPiece) != kPiece) std::abort();
  }
  const double secs = qv_bench::seconds_since(t0);
  writer.join();
  return secs;
}

double handle_round() {
  conn c;
  net_handle w{};
  set_socket(&w, c.a);
  net_handle r{};
  set_socket(&r, c.b);
  return stream_round(&w, &r);
}

double plain_round() {
  conn c;
  const int wfd = static_cast<int>(c.a - 1);
  const int rfd = static_cast<int>(c.b - 1);
  if (os_socket_ctrl(c.a, OS_SOCKET_CTRL_SET_BLOCK, 1) == 0 ||
      os_socket_ctrl(c.b, OS_SOCKET_CTRL_SET_BLOCK, 1) == 0) {
    std::abort();
  }
  std::vector<char> out(kPiece, 'x');
  std::thread writer([&] {
    for (int i = 0; i < kPieces; ++i) {
      size_t done = 0;
      while (done < out.size()) {
        ssize_t n = send(wfd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  });
  std::vector<char> in(kPiece);
  const auto t0 = qv_bench::clk::now();
  for (int i = 0; i < kPieces; ++i) {
    size_t done = 0;
    while (done < in.size()) {
      ssize_t n = recv(rfd, in.data() + done, in.size() - done, 0);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  const double secs = qv_bench::seconds_since(t0);
  writer.join();
  return secs;
}

constexpr qv_bench::compare_spec stream_spec(const char* what) {
  return {.what = what, .rounds = 7, .amount = kPieces, .unit = "MiB/s"};
}

void BM_NetHandle(benchmark::State& state) {
  qv_bench::compare(state, stream_spec("stream through handles vs plain send/recv"),
                    side{"handles", handle_round}, side{"plain", plain_round});
}
BENCHMARK(BM_NetHandle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One key and certificate (ours, 2048-bit RSA) for every TLS benchmark of the run, with the
// server and client configurations made from them.
struct tls_files {
  std::string dir, key, crt;
  ssl_srv_conf* sconf = nullptr;
  ssl_cli_conf* cconf = nullptr;
  tls_files() {
    char tmpl[] = "/tmp/qv_net_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    key = dir + "/k.key";
    crt = dir + "/k.crt";
    if (ssl_create_key_x509_file(key.c_str(), crt.c_str()) != 0) std::abort();
    sconf = ssl_srv_conf_new(crt.c_str(), key.c_str());
    libssl_set_ca_file(crt.c_str());
    cconf = ssl_cli_conf_new();
    if (sconf == nullptr || cconf == nullptr) std::abort();
  }
  ~tls_files() {
    ssl_cli_conf_free(cconf);
    ssl_srv_conf_destroy(sconf);
    unlink(key.c_str());
    unlink(crt.c_str());
    rmdir(dir.c_str());
  }
};

tls_files& tls() {
  static tls_files t;
  return t;
}

// The suite our two ends agree on, in the outside tool's spelling (for its -cipher option).
std::string g_suite_tool_name = "ECDHE-RSA-AES256-GCM-SHA384";

// Over TLS, both ends in this process: our handles against a plain mbed TLS loop moving the
// same bytes; both agree on the library's default suite with our key and certificate.
double tls_handle_round(std::string* suite) {
  tls_files& t = tls();
  conn c;
  net_handle srv{};
  set_socket(&srv, c.b);
  net_handle cli{};
  set_socket(&cli, c.a);
  std::thread hs([&] { srv.ssl = ssl_srv_new(t.sconf, &srv); });
  cli.ssl = ssl_cli_connect2(t.cconf, &cli, nullptr, 0, nullptr, nullptr);
  hs.join();
  if (cli.ssl == nullptr || srv.ssl == nullptr) std::abort();
  *suite = mbedtls_ssl_get_ciphersuite(&cli.ssl->ssl);
  const double secs = stream_round(&srv, &cli);
  ssl_context_free(cli.ssl);
  ssl_context_free(srv.ssl);
  return secs;
}

void BM_NetHandleTls(benchmark::State& state) {
  std::string suite, loop_suite;
  qv_bench::compare(state, stream_spec("TLS stream through handles vs plain mbed TLS loop"),
                    side{"handles", [&] { return tls_handle_round(&suite); }},
                    side{"loop", [&] {
                           const qv_bench::tls_loop_result r = qv_bench::tls_loop(
                               tls().crt, tls().key, uint64_t{kPieces} * kPiece, kPiece);
                           if (r.secs <= 0) std::abort();
                           loop_suite = r.suite;
                           return r.secs;
                         }});
  if (suite != loop_suite) state.SkipWithError("the loop agreed on another suite");
  qv_bench::append_label(state, suite);
}
BENCHMARK(BM_NetHandleTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A child with the given standard input and output (-1: /dev/null); SIGTERM and a wait when the
// object goes.
class child {
 public:
  child(const std::vector<std::string>& args, int in_fd, int out_fd) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
  }
  ~child() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

 private:
  pid_t pid_ = -1;
};

int free_port() {
  int port = 0;
  const uint64_t s = sock_server2("127.0.0.1", 0, &port, 0, 0, 1);
  if (s == 0) std::abort();
  os_socket_exit(s);
  return port;
}

// Waits until 127.0.0.1:port accepts (the probe connection is closed at once).
void wait_listening(int port) {
  for (int i = 0; i < 200; i++) {
    net_connect_opt opt{};
    opt.connect_timeout = 1000;
    pl_errp e;
    const uint64_t s = sock_tcp_connect("127.0.0.1", port, &opt, &e);
    if (s != 0) {
      sock_close(s);
      return;
    }
    os_sleep_ms(25);
  }
  std::abort();
}

std::vector<std::string> tool_server(int port, int naccept) {
  tls_files& t = tls();
  std::vector<std::string> a = {"openssl",  "s_server",
                                "-accept",  "127.0.0.1:" + std::to_string(port),
                                "-cert",    t.crt,
                                "-key",     t.key,
                                "-keyform", "DER",
                                "-quiet",   "-tls1_2",
                                "-cipher",  g_suite_tool_name};
  if (naccept > 0) {
    a.push_back("-naccept");
    a.push_back(std::to_string(naccept));
  }
  return a;
}

// Our client's full handshakes (no session resumption), one after another, against one
// listener: handshakes of one round against the port. Seconds.
double handshakes(int port) {
  constexpr int kHandshakes = 100;
  tls_files& t = tls();
  net_connect_opt opt{};
  opt.connect_timeout = 3000;
  const auto t0 = qv_bench::clk::now();
  for (int i = 0; i < kHandshakes; ++i) {
    net_handle nc{};
    nc.read_timeout = 5000;
    pl_errp e;
    nc.obj.sock = sock_tcp_connect("127.0.0.1", port, &opt, &e);
    if (nc.obj.sock == 0) std::abort();
    nc.ssl = ssl_cli_connect2(t.cconf, &nc, nullptr, 0, nullptr, nullptr);
    if (nc.ssl == nullptr) std::abort();
    (void)net_close(&nc);
  }
  return qv_bench::seconds_since(t0);
}

// Our server (a thread accepting and running the server handshake) against the tool's server,
// both listening while the rounds take turns; the client is ours on both.
void BM_TlsHandshakes(benchmark::State& state) {
  tls_files& t = tls();
  int port = 0;
  const uint64_t lsn = sock_server2("127.0.0.1", 0, &port, 1, 0, 64);
  if (lsn == 0) std::abort();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop.load()) {
      if (os_socket_wait_impl(lsn, 1, 50) <= 0) continue;
      const uint64_t s = os_socket_accept(lsn, nullptr);
      if (s == 0) continue;
      net_handle nc{};
      set_socket(&nc, s);
      nc.ssl = ssl_srv_new(t.sconf, &nc);
      (void)net_close(&nc);
    }
  });
  const int tool_port = free_port();
  auto tool = std::make_unique<child>(tool_server(tool_port, 0), -1, -1);
  wait_listening(tool_port);
  qv_bench::compare(state,
                    {.what = "TLS handshakes of our client, our server vs openssl s_server",
                     .rounds = 5, .amount = 100, .unit = "handshakes/s"},
                    side{"ours", [&] { return handshakes(port); }},
                    side{"tool", [&] { return handshakes(tool_port); }});
  stop = true;
  server.join();
  os_socket_exit(lsn);
}
BENCHMARK(BM_TlsHandshakes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

long vm_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// An idle connection: waits for bytes (plain or through its TLS session) until the server stops.
struct idle_conn {
  sock_tcp_conn hdr;
  bool tls;
};

std::atomic<int> g_idle_ready{0};
ssl_srv_conf* g_idle_conf = nullptr;

long idle_proc(void* arg) {
  auto* c = static_cast<idle_conn*>(arg);
  c->hdr.nc.read_timeout = 600000;
  if (g_idle_conf != nullptr) c->hdr.nc.ssl = ssl_srv_new(g_idle_conf, &c->hdr.nc);
  g_idle_ready++;
  char b;
  while (net_read(&c->hdr.nc, &b, 1) > 0) {
  }
  sock_tcp_ctx_close(c->hdr.tctx, &c->hdr);
  return 0;
}

// 1000 connections to the thread-per-connection server, each with its own thread waiting in a
// read; the growth of the process's resident set divided by the count. The client ends (and,
// for TLS, their sessions) are counted too, as a daemon's peer would not be: the figure is an
// upper bound.
void BM_IdleConnRss(benchmark::State& state) {
  constexpr int kConns = 1000;
  const bool use_tls = state.range(0) != 0;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    rlimit r = lim;
    r.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  g_idle_conf = use_tls ? tls().sconf : nullptr;
  for (auto _ : state) {
    g_idle_ready = 0;
    sock_tcp_param p{"idle", sizeof(idle_conn), nullptr, idle_proc};
    sock_tcp_ctx* tctx = sock_tcp_ctx_init(&p);
    int port = 0;
    const uint64_t lsn = sock_server2("127.0.0.1", 0, &port, 1, 0, 1024);
    if (tctx == nullptr || lsn == 0) std::abort();
    std::vector<net_handle> clients(kConns);
    const long before = vm_rss_kib();
    net_connect_opt opt{};
    opt.connect_timeout = 3000;
    for (net_handle& nc : clients) {
      pl_errp e;
      nc.read_timeout = 5000;
      nc.obj.sock = sock_tcp_connect("127.0.0.1", port, &opt, &e);
      if (nc.obj.sock == 0 || os_socket_wait_impl(lsn, 1, 3000) != 1) std::abort();
      const uint64_t s = os_socket_accept(lsn, nullptr);
      if (s == 0 || sock_tcp_ctx_open(tctx, s) == nullptr) std::abort();
    }
    if (use_tls) {
      // Client handshakes on three threads; the server's run on the connection threads.
      std::vector<std::thread> hs;
      for (int k = 0; k < 3; k++) {
        hs.emplace_back([&clients, k] {
          for (size_t i = static_cast<size_t>(k); i < clients.size(); i += 3) {
            clients[i].ssl =
                ssl_cli_connect2(tls().cconf, &clients[i], nullptr, 0, nullptr, nullptr);
            if (clients[i].ssl == nullptr) std::abort();
          }
        });
      }
      for (std::thread& t : hs) t.join();
    }
    while (g_idle_ready.load() < kConns) os_sleep_ms(5);
    const long after = vm_rss_kib();
    state.counters["KiB_per_conn"] = static_cast<double>(after - before) / kConns;
    sock_tcp_ctx_exit(tctx);
    for (net_handle& nc : clients) (void)net_close(&nc);
    os_socket_exit(lsn);
  }
  state.SetLabel(use_tls ? "TLS" : "plain");
  g_idle_conf = nullptr;
}
BENCHMARK(BM_IdleConnRss)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
