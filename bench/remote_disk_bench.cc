// The remote-disk driver against a daemon on loopback, next to nbdkit in the same run: sequential
// 1 MiB reads through the block layer (bd_pread on a "qvp://" device) against nbdcopy with one
// connection and one request in flight from an "nbdkit file" server, and random 4 KiB reads with
// one request in flight against a minimal client of nbdkit. The plain client calls on the same
// file run beside them, so the table shows what the driver and the layer add. Each pair takes
// turns, best of five. The file is QV_BENCH_FILE_MIB MiB, 1024 unless set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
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

std::map<std::string, double> g_fig;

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
  auto p = std::make_unique<qv_test::program>(
      std::vector<std::string>{"/usr/bin/nbdkit", "-f", "-r", "-i", "127.0.0.1", "-p",
                               std::to_string(*port), "file", w().file},
      w().dir.sub("nbdkit.out"));
  for (int i = 0; i < 500 && !qv_test::port_listens(*port); ++i) usleep(10000);
  if (!qv_test::port_listens(*port)) w().die("nbdkit did not start");
  return p;
}

constexpr size_t kMiB = 1 << 20;
// Each pair takes turns this many times and keeps its best: the machine is shared.
constexpr int kRounds = 5;

// The whole file in 1 MiB reads (open and close inside the time for each side). Seconds.
double seq_driver() {
  std::vector<uint8_t> buf(kMiB);
  const auto t0 = clk::now();
  bd_dev* d = open_remote();
  for (int64_t off = 0; off < w().size; off += kMiB) {
    if (bd_pread(d, buf.data(), kMiB, off) != static_cast<int64_t>(kMiB))
      w().die(std::string("bd_pread: ") + bd_last_error(d));
  }
  (void)bd_close(d);
  return seconds_since(t0);
}

double seq_client() {
  std::vector<uint8_t> buf(kMiB);
  const auto t0 = clk::now();
  client cl;
  for (int64_t off = 0; off < w().size; off += kMiB) {
    if (qvsd_cli_pread(cl.f, buf.data(), kMiB, off) != static_cast<int64_t>(kMiB))
      w().die(std::string("qvsd_cli_pread: ") + errp_get_msg(&cl.e));
  }
  return seconds_since(t0);
}

double seq_nbdcopy(const std::string& uri) {
  const auto t0 = clk::now();
  if (!qv_bench::run_tool({"nbdcopy", "-C1", "-R1", uri.c_str(), "null:"})) w().die("nbdcopy");
  return seconds_since(t0);
}

void BM_SequentialRead(benchmark::State& state) {
  int port = 0;
  auto srv = start_nbdkit(&port);
  const std::string uri = "nbd://127.0.0.1:" + std::to_string(port);
  double best[3] = {1e9, 1e9, 1e9};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      best[0] = std::min(best[0], seq_driver());
      best[1] = std::min(best[1], seq_nbdcopy(uri));
      best[2] = std::min(best[2], seq_client());
    }
    state.SetIterationTime(best[0]);
  }
  const double mib = static_cast<double>(w().size) / kMiB;
  g_fig["seq driver"] = mib / best[0];
  g_fig["seq nbdcopy"] = mib / best[1];
  g_fig["seq client"] = mib / best[2];
  state.counters["driver_MiB_per_s"] = g_fig["seq driver"];
  state.counters["nbdcopy_MiB_per_s"] = g_fig["seq nbdcopy"];
  state.counters["client_MiB_per_s"] = g_fig["seq client"];
  state.SetLabel("best of 5, taking turns");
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

// kRandomOps reads of 4 KiB, one in flight; operations per second.
double random_driver(bd_dev* d) {
  offsets off;
  std::vector<uint8_t> buf(kSmall);
  const auto t0 = clk::now();
  for (int i = 0; i < kRandomOps; ++i) {
    if (bd_pread(d, buf.data(), kSmall, off.next()) != kSmall)
      w().die(std::string("bd_pread: ") + bd_last_error(d));
  }
  return kRandomOps / seconds_since(t0);
}

double random_client(client& cl) {
  offsets off;
  std::vector<uint8_t> buf(kSmall);
  const auto t0 = clk::now();
  for (int i = 0; i < kRandomOps; ++i) {
    if (qvsd_cli_pread(cl.f, buf.data(), kSmall, off.next()) != kSmall)
      w().die(std::string("qvsd_cli_pread: ") + errp_get_msg(&cl.e));
  }
  return kRandomOps / seconds_since(t0);
}

double random_nbd(qv_bench::nbd_client& nbd) {
  offsets off;
  std::vector<uint8_t> buf(kSmall);
  const auto t0 = clk::now();
  for (int i = 0; i < kRandomOps; ++i) nbd.pread(buf.data(), kSmall, static_cast<uint64_t>(off.next()));
  return kRandomOps / seconds_since(t0);
}

void BM_RandomRead(benchmark::State& state) {
  int port = 0;
  auto srv = start_nbdkit(&port);
  double best[3] = {0, 0, 0};
  {
    bd_dev* d = open_remote();
    client cl;
    qv_bench::nbd_client nbd(port, [](const char* why) { w().die(why); });
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        best[0] = std::max(best[0], random_driver(d));
        best[1] = std::max(best[1], random_nbd(nbd));
        best[2] = std::max(best[2], random_client(cl));
      }
      state.SetIterationTime(kRandomOps / best[0]);
    }
    (void)bd_close(d);
  }
  g_fig["random driver"] = best[0];
  g_fig["random nbdkit"] = best[1];
  g_fig["random client"] = best[2];
  state.counters["driver_ops_per_s"] = best[0];
  state.counters["nbdkit_ops_per_s"] = best[1];
  state.counters["client_ops_per_s"] = best[2];
  state.SetLabel("one request in flight, best of 5, taking turns");
}
BENCHMARK(BM_RandomRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  struct row {
    const char* what;
    const char* ours;
    const char* peer;
    double target;
  } rows[] = {
      {"sequential 1 MiB MiB/s, bd_pread vs nbdcopy -C1 -R1", "seq driver", "seq nbdcopy", 0.9},
      {"  plain client calls vs nbdcopy -C1 -R1", "seq client", "seq nbdcopy", 0.0},
      {"  bd_pread vs the plain client calls", "seq driver", "seq client", 0.0},
      {"random 4 KiB reads/s, bd_pread vs nbdkit", "random driver", "random nbdkit", 0.8},
      {"  plain client calls vs nbdkit", "random client", "random nbdkit", 0.0},
      {"  bd_pread vs the plain client calls", "random driver", "random client", 0.0},
  };
  std::printf("\n%-54s %10s %10s %8s %8s\n", "figure", "ours", "peer", "ratio", "target");
  for (const row& r : rows) {
    const double o = g_fig[r.ours], p = g_fig[r.peer];
    if (o <= 0 || p <= 0) continue;
    const double ratio = o / p;
    if (r.target > 0) {
      std::printf("%-54s %10.1f %10.1f %7.2fx >=%.1fx %s\n", r.what, o, p, ratio, r.target,
                  ratio >= r.target ? "met" : "MISSED");
    } else {
      std::printf("%-54s %10.1f %10.1f %7.2fx\n", r.what, o, p, ratio);
    }
  }
}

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
      print_ratios);
}
