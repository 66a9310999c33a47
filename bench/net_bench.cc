// Network handles against plain blocking send/recv in the same run: 1 MiB pieces moved over one
// TCP loopback connection, a writer thread on one end and the measuring reader on the other.
// Then the same transfer over TLS (both ends in this process) in MiB/s.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libnet/net_handle.h"
#include "libpal/network/os_socket.h"
#include "libssl/libssl.h"
#include "libssl/ssl_x509.h"

namespace {

constexpr int kPiece = 1 << 20;

struct conn {
  uint64_t a = 0, b = 0;
  conn() {
    // The writer may still be sending when the reader's end shuts down.
    if (os_socket_init_env() != 1) std::abort();
    os_ipaddr any{};
    if (os_ipaddr_set(&any, "127.0.0.1", 0, OS_FAMILY_IPV4) != 1) std::abort();
    const uint64_t lsn = os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4);
    os_ipaddr bound{};
    if (lsn == 0 || os_socket_bind(lsn, &any) != 1 || os_socket_listen(lsn, 4) != 1 ||
        os_socket_local(lsn, &bound) != 1) {
      std::abort();
    }
    a = os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4);
    while (os_socket_connect(a, &bound) != 1) {
      if (os_socket_wait_impl(a, 2, 1000) < 0) std::abort();
    }
    if (os_socket_wait_impl(lsn, 1, 1000) != 1) std::abort();
    b = os_socket_accept(lsn, nullptr);
    if (b == 0) std::abort();
    os_socket_exit(lsn);
  }
  ~conn() {
    os_socket_exit(a);
    os_socket_exit(b);
  }
};

net_handle handle_of(uint64_t sock) {
  net_handle nc{};
  nc.obj.sock = sock;
  nc.read_timeout = 10000;
  return nc;
}

// The writer sends pieces until told to stop; the reader's loop is what is measured.
void BM_NetHandle(benchmark::State& state) {
  conn c;
  net_handle w = handle_of(c.a);
  net_handle r = handle_of(c.b);
  std::atomic<bool> stop{false};
  std::vector<char> out(kPiece, 'x');
  std::thread writer([&] {
    while (!stop.load()) {
      if (net_write(&w, out.data(), kPiece) != kPiece) break;
    }
  });
  std::vector<char> in(kPiece);
  for (auto _ : state) {
    if (net_readn(&r, in.data(), kPiece) != kPiece) std::abort();
  }
  stop = true;
  net_stop(&w);
  shutdown(static_cast<int>(c.b - 1), SHUT_RDWR);
  writer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_NetHandle)->UseRealTime();

void BM_PlainSendRecv(benchmark::State& state) {
  conn c;
  const int wfd = static_cast<int>(c.a - 1);
  const int rfd = static_cast<int>(c.b - 1);
  if (os_socket_ctrl(c.a, OS_SOCKET_CTRL_SET_BLOCK, 1) == 0 ||
      os_socket_ctrl(c.b, OS_SOCKET_CTRL_SET_BLOCK, 1) == 0) {
    std::abort();
  }
  std::atomic<bool> stop{false};
  std::vector<char> out(kPiece, 'x');
  std::thread writer([&] {
    while (!stop.load()) {
      size_t done = 0;
      while (done < out.size()) {
        ssize_t n = send(wfd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  });
  std::vector<char> in(kPiece);
  for (auto _ : state) {
    size_t done = 0;
    while (done < in.size()) {
      ssize_t n = recv(rfd, in.data() + done, in.size() - done, 0);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  stop = true;
  shutdown(rfd, SHUT_RDWR);
  writer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
}
BENCHMARK(BM_PlainSendRecv)->UseRealTime();

void BM_NetHandleTls(benchmark::State& state) {
  char dir[] = "/tmp/qv_net_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  const std::string key = std::string(dir) + "/k.key";
  const std::string crt = std::string(dir) + "/k.crt";
  if (ssl_create_key_x509_file(key.c_str(), crt.c_str()) != 0) std::abort();
  ssl_srv_conf* sconf = ssl_srv_conf_new(crt.c_str(), key.c_str());
  libssl_set_ca_file(crt.c_str());
  ssl_cli_conf* cconf = ssl_cli_conf_new();
  if (sconf == nullptr || cconf == nullptr) std::abort();
  conn c;
  net_handle srv = handle_of(c.b);
  net_handle cli = handle_of(c.a);
  std::thread hs([&] { srv.ssl = ssl_srv_new(sconf, &srv); });
  cli.ssl = ssl_cli_connect2(cconf, &cli, nullptr, 0, nullptr, nullptr);
  hs.join();
  if (cli.ssl == nullptr || srv.ssl == nullptr) std::abort();
  std::atomic<bool> stop{false};
  std::vector<char> out(kPiece, 'x');
  std::thread writer([&] {
    while (!stop.load()) {
      if (net_write(&cli, out.data(), kPiece) != kPiece) break;
    }
  });
  std::vector<char> in(kPiece);
  for (auto _ : state) {
    if (net_readn(&srv, in.data(), kPiece) != kPiece) std::abort();
  }
  stop = true;
  shutdown(static_cast<int>(c.b - 1), SHUT_RDWR);
  writer.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPiece);
  ssl_context_free(cli.ssl);
  ssl_context_free(srv.ssl);
  ssl_cli_conf_free(cconf);
  ssl_srv_conf_destroy(sconf);
  unlink(key.c_str());
  unlink(crt.c_str());
  rmdir(dir);
}
BENCHMARK(BM_NetHandleTls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
