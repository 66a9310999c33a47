// Remote shell sessions of the real daemon next to an SSH server on loopback, in the same run:
// the output of `head -c 1G /dev/zero` through a pipe session (plain and TLS) against
// `ssh HOST head -c 1G /dev/zero` into /dev/null, and a session's start (connect, login, a
// session running `true` up to its exit message) against an SSH login running `true`. The size
// is QV_BENCH_SHELL_MIB MiB, 1024 unless set. A table of ratios closes the run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "libnet/net_handle.h"
#include "libpal/basic/pl_endian.h"
#include "libqvsd_cli/sd_cli_ctl.h"
#include "libqvsd_cli/sd_client.h"
#include "libssl/libssl.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

struct world : qv_bench::daemon_world {
  uint64_t bytes = 0;

  world() {
    bytes = static_cast<uint64_t>(qv_bench::file_mib(1024)) << 20;
    if (const char* m = std::getenv("QV_BENCH_SHELL_MIB")) bytes = std::strtoull(m, nullptr, 10) << 20;
    make_tls_pair();
    libssl_set_ca_file(crt.c_str());
    start_qvsd(true);
    start_sshd();
  }

  std::string url(bool tls) const { return base(tls) + "/?read_timeout=60"; }
};

world& w() { return qv_bench::the_world<world>(); }

std::map<std::string, double> g_fig;

// One pipe session running command: connect, log in, switch, read every message to the exit
// message. The output bytes it carried.
uint64_t run_session(bool tls, const std::string& command) {
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url(tls).c_str(), &err);
  if (c == nullptr) w().die(std::string("connect failed: ") + err.msg);
  net_handle* nc = qvsd_cli_shell_loop(c, "", "", "sh", "", 0, command.c_str());
  if (nc == nullptr) w().die("shell switch failed");
  std::vector<uint8_t> buf(1 << 16);
  uint64_t out = 0;
  for (;;) {
    uint8_t head[5];
    if (net_readn(nc, head, sizeof head) != static_cast<int>(sizeof head)) w().die("session cut");
    const uint32_t n = pl_load_le32(head + 1);
    if (n > buf.size()) buf.resize(n);
    if (n > 0 && net_readn(nc, buf.data(), static_cast<int>(n)) != static_cast<int>(n))
      w().die("session cut");
    if (head[0] == 3) out += n;
    if (head[0] == 1 && std::string(reinterpret_cast<char*>(buf.data())) != "OK")
      w().die("session refused");
    if (head[0] == 2) break;
  }
  qvsd_cli_free(c);
  return out;
}

std::string head_cmd() { return "head -c " + std::to_string(w().bytes) + " /dev/zero"; }

void mib_per_s(benchmark::State& state, const std::string& fig, double secs) {
  const double v = static_cast<double>(w().bytes) / (1 << 20) / secs;
  g_fig[fig] = v;
  state.counters["MiB_per_s"] = v;
}

void BM_PipeOurs(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    const uint64_t got = run_session(tls, head_cmd());
    secs = seconds_since(t0);
    if (got != w().bytes) w().die("short output");
    state.SetIterationTime(secs);
  }
  mib_per_s(state, tls ? "pipe qvps" : "pipe qvp", secs);
}

void BM_PipeSsh(benchmark::State& state) {
  const std::vector<std::string> args = w().ssh_argv({head_cmd()});
  double secs = 0;
  for (auto _ : state) {
    secs = w().run_timed(args);
    state.SetIterationTime(secs);
  }
  mib_per_s(state, "pipe ssh", secs);
}

void BM_StartOurs(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    (void)run_session(tls, "true");
    const double s = seconds_since(t0);
    total += s;
    ++n;
    state.SetIterationTime(s);
  }
  g_fig[tls ? "start qvps" : "start qvp"] = total / static_cast<double>(n) * 1000;
}

void BM_StartSsh(benchmark::State& state) {
  const std::vector<std::string> args = w().ssh_argv({"true"});
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const double s = w().run_timed(args);
    total += s;
    ++n;
    state.SetIterationTime(s);
  }
  g_fig["start ssh"] = total / static_cast<double>(n) * 1000;
}

// Interleaved: ours, the peer, ours again, the peer again.
BENCHMARK(BM_PipeOurs)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeSsh)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeOurs)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipeSsh)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartOurs)->Arg(0)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartSsh)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartOurs)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  auto fig = [](const char* k) { return g_fig.count(k) != 0 ? g_fig[k] : 0.0; };
  std::printf("\nremote shell against ssh (same run)\n");
  if (fig("pipe ssh") > 0) {
    std::printf("  pipe throughput qvp / ssh:  %.2fx (%.0f / %.0f MiB/s)\n",
                fig("pipe qvp") / fig("pipe ssh"), fig("pipe qvp"), fig("pipe ssh"));
    std::printf("  pipe throughput qvps / ssh: %.2fx (%.0f / %.0f MiB/s)\n",
                fig("pipe qvps") / fig("pipe ssh"), fig("pipe qvps"), fig("pipe ssh"));
  }
  if (fig("start ssh") > 0) {
    std::printf("  session start qvp / ssh:    %.3fx (%.2f / %.2f ms)\n",
                fig("start qvp") / fig("start ssh"), fig("start qvp"), fig("start ssh"));
    std::printf("  session start qvps / ssh:   %.3fx (%.2f / %.2f ms)\n",
                fig("start qvps") / fig("start ssh"), fig("start qvps"), fig("start ssh"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, print_ratios);
}
