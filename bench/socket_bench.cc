// The socket layer against plain send/recv/poll, taking turns over rounds (bench_rounds.h): 1 MiB
// pieces moved over a TCP loopback connection by a single thread that sends on one end and
// receives on the other, waiting for readiness only when neither side can move. Both forms run the same loop on the same kind of
// connection; only the calls differ.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench_util.h"
#include "libpal/network/os_socket.h"

namespace {

constexpr size_t kPiece = size_t{1} << 20;

using conn = qv_bench::loopback_pair;

// Calls of the socket layer.
struct layer_calls {
  static ssize_t send_some(uint64_t s, const uint8_t* p, size_t n) {
    return os_socket_send(s, p, n);
  }
  static ssize_t recv_some(uint64_t s, uint8_t* p, size_t n) { return os_socket_recv(s, p, n); }
  static void wait_both(uint64_t tx, uint64_t rx, bool sending) {
    // Receiving end first: data waiting there is what frees the sending end.
    if (os_socket_wait_impl(rx, 1, sending ? 0 : -1) == 0 && sending) {
      (void)os_socket_wait_impl(tx, 2, 1);
    }
  }
};

// The same loop on the C library's calls.
struct plain_calls {
  static int fd(uint64_t h) { return static_cast<int>(h) - 1; }
  static ssize_t send_some(uint64_t s, const uint8_t* p, size_t n) {
    const ssize_t r = send(fd(s), p, n, 0);
    return r < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : r;
  }
  static ssize_t recv_some(uint64_t s, uint8_t* p, size_t n) {
    const ssize_t r = recv(fd(s), p, n, 0);
    return r < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : r;
  }
  static void wait_both(uint64_t tx, uint64_t rx, bool sending) {
    pollfd r{fd(rx), POLLIN, 0};
    if (poll(&r, 1, sending ? 0 : -1) == 0 && sending) {
      pollfd w{fd(tx), POLLOUT, 0};
      (void)poll(&w, 1, 1);
    }
  }
};

// 64 pieces a round on one connection of each kind.
template <class Calls>
qv_bench::side loopback(const char* name, conn& c) {
  return qv_bench::timed_side(name, [&c] {
    std::vector<uint8_t> out(kPiece), in(kPiece);
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 131 + 7);
    for (int piece = 0; piece < 64; ++piece) {
      size_t sent = 0, got = 0;
      while (got < kPiece) {
        ssize_t moved = 0;
        if (sent < kPiece) {
          const ssize_t n = Calls::send_some(c.a, out.data() + sent, kPiece - sent);
          if (n < 0) std::abort();
          sent += static_cast<size_t>(n);
          moved += n;
        }
        const ssize_t r = Calls::recv_some(c.b, in.data() + got, kPiece - got);
        if (r < 0) std::abort();
        got += static_cast<size_t>(r);
        moved += r;
        if (moved == 0) Calls::wait_both(c.a, c.b, sent < kPiece);
      }
      benchmark::DoNotOptimize(in.data());
    }
  });
}

void BM_Loopback(benchmark::State& st) {
  conn ours, plain;
  qv_bench::compare(st,
                    {.what = "1 MiB pieces over loopback on one thread, socket layer vs plain",
                     .rounds = 9, .amount = 64, .unit = "MiB/s"},
                    loopback<layer_calls>("layer", ours),
                    loopback<plain_calls>("plain", plain));
}

}  // namespace

BENCHMARK(BM_Loopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
