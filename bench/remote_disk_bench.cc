// The remote-disk driver against a daemon on loopback, next to nbdkit in the same run, all in
// this process after each side's connect and taking turns over rounds (bench_rounds.h):
// sequential 1 MiB reads through the block layer (bd_pread on a "qvp://" device) and random
// 4 KiB reads with one request in flight, against an "nbdkit file" server read through its own
// client library (bench/nbd_client.h). The plain client calls on the same file run beside them,
// so the table shows what the driver and the layer add. The file is QV_BENCH_FILE_MIB MiB, 1024
// unless set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "libbd_qvsd/bd_qvsd.h"
#include "libblock/bd.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/sd_client.h"
#include "nbd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

struct world : qv_bench::daemon_world {
  world() {
    make_file("qv_remote_bench_", 1024);
    make_tls_pair();
    start_qvsd();
  }
};

world& w() { return qv_bench::the_world<world>(); }

bd_dev* open_remote() {
  pl_errp e{};
  bd_dev* d = bd_open2((w().base() + w().file + "?read_timeout=60").c_str(), OS_PF_RO, &e);
  if (d == nullptr) w().die(std::string("bd_open2: ") + errp_get_msg(&e));
  return d;
}

struct client {
  pl_errp e{};
  qvsd_cli_ctx* c = nullptr;
  qvsd_cli_file* f = nullptr;
  client() {
    c = qvsd_cli_connect_url((w().base() + "/?read_timeout=60").c_str(), &e);
    if (c == nullptr) w().die(std::string("connect: ") + errp_get_msg(&e));
    f = qvsd_cli_open(c, w().file.c_str(), OS_PF_RO);
    if (f == nullptr) w().die(std::string("open: ") + errp_get_msg(&e));
  }
  ~client() {
    (void)qvsd_cli_close(f);
    (void)qvsd_cli_exit(c);
  }
};

std::unique_ptr<qv_test::program> start_nbdkit(int* port) {
  *port = qv_test::free_port();
  return w().start_server({"/usr/bin/nbdkit", "-f", "-r", "-i", "127.0.0.1", "-p",
                           std::to_string(*port), "file", w().file},
                          "nbdkit", *port);
}

[[noreturn]] void fail(const char* why) { w().die(why); }

constexpr size_t kMiB = 1 << 20;
using qv_bench::side;

// Each side connected (and the device opened) once, outside the time; every round reads the
// whole file in 1 MiB requests on each.
void BM_SequentialRead(benchmark::State& state) {
  int port = 0;
  auto srv = start_nbdkit(&port);
  std::vector<uint8_t> buf(kMiB);
  bd_dev* d = open_remote();
  client cl;
  qv_bench::nbd_client nbd(port, fail);
  const int64_t size = w().size;
  qv_bench::compare(
      state,
      {.what = "sequential 1 MiB reads after connect, bd_pread vs",
       .rounds = 5,
       .amount = static_cast<double>(size) / kMiB,
       .unit = "MiB/s"},
      {side{"driver",
            [&] {
              const auto t0 = clk::now();
              for (int64_t off = 0; off < size; off += kMiB) {
                if (bd_pread(d, buf.data(), kMiB, off) != static_cast<int64_t>(kMiB))
                  w().die(std::string("bd_pread: ") + bd_last_error(d));
              }
              return seconds_since(t0);
            }},
       side{"libnbd",
            [&] {
              const auto t0 = clk::now();
              for (int64_t off = 0; off < size; off += kMiB)
                nbd.pread(buf.data(), kMiB, static_cast<uint64_t>(off));
              return seconds_since(t0);
            },
            0.9},
       side{"client", [&] {
              const auto t0 = clk::now();
              for (int64_t off = 0; off < size; off += kMiB) {
                if (qvsd_cli_pread(cl.f, buf.data(), kMiB, off) != static_cast<int64_t>(kMiB))
                  w().die(std::string("qvsd_cli_pread: ") + errp_get_msg(&cl.e));
              }
              return seconds_since(t0);
            }}});
  (void)bd_close(d);
}
BENCHMARK(BM_SequentialRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr uint32_t kSmall = 4096;
constexpr int kRandomOps = 20000;

struct offsets {
  std::mt19937_64 rng{42};
  int64_t next() {
    return static_cast<int64_t>(rng() % static_cast<uint64_t>(w().size / kSmall)) * kSmall;
  }
};

// kRandomOps reads of 4 KiB a round, one in flight, the same offsets on every side.
void BM_RandomRead(benchmark::State& state) {
  int port = 0;
  auto srv = start_nbdkit(&port);
  std::vector<uint8_t> buf(kSmall);
  bd_dev* d = open_remote();
  client cl;
  qv_bench::nbd_client nbd(port, fail);
  qv_bench::compare(
      state,
      {.what = "random 4 KiB reads after connect, bd_pread vs",
       .rounds = 5,
       .amount = kRandomOps,
       .unit = "reads/s"},
      {side{"driver",
            [&] {
              offsets off;
              const auto t0 = clk::now();
              for (int i = 0; i < kRandomOps; ++i) {
                if (bd_pread(d, buf.data(), kSmall, off.next()) != kSmall)
                  w().die(std::string("bd_pread: ") + bd_last_error(d));
              }
              return seconds_since(t0);
            }},
       side{"libnbd",
            [&] {
              offsets off;
              const auto t0 = clk::now();
              for (int i = 0; i < kRandomOps; ++i)
                nbd.pread(buf.data(), kSmall, static_cast<uint64_t>(off.next()));
              return seconds_since(t0);
            },
            0.8},
       side{"client", [&] {
              offsets off;
              const auto t0 = clk::now();
              for (int i = 0; i < kRandomOps; ++i) {
                if (qvsd_cli_pread(cl.f, buf.data(), kSmall, off.next()) != kSmall)
                  w().die(std::string("qvsd_cli_pread: ") + errp_get_msg(&cl.e));
              }
              return seconds_since(t0);
            }}});
  (void)bd_close(d);
}
BENCHMARK(BM_RandomRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(
      argc, argv,
      [] {
        pl_errp e{};
        if (bd_qvsd_init(&e) == 0) return 0;
        std::fprintf(stderr, "bd_qvsd_init: %s\n", errp_get_msg(&e));
        return 1;
      },
      nullptr);
}
