// The attribute and directory requests through the client library against the real daemon on
// loopback, next to an SSH server of our own in the same run, each pair interleaved: listing a
// directory of QV_BENCH_DIR_ENTRIES entries (100,000 unless set) with opendir2/readdir2 against
// "ssh HOST ls -la DIR" and "sftp -b" with "ls -l DIR"; stat round trips on one connection
// against a batch of sftp stats ("ls -l" of one file); and a pattern write of 1 GiB with pwritx
// against dd from /dev/zero with conv=notrunc (both over blocks the file has, after a sync, the
// best of three). A table of ratios closes the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"
#include "libqvsd_cli/sd_client.h"
#include "support/fs_fixture.h"

namespace {

using qv_bench::clk;
using qv_bench::seconds_since;

constexpr int kStats = 20000;
constexpr int64_t kWriteBytes = int64_t{1} << 30;
constexpr int32_t kWritePiece = 1 << 20;

// The directory, the daemon and the SSH server, made once outside every measurement.
struct world : qv_bench::daemon_world {
  std::string list_dir, big;
  int entries = 100000;

  world() {
    const char* n = std::getenv("QV_BENCH_DIR_ENTRIES");
    if (n != nullptr) entries = std::atoi(n);
    list_dir = dir.sub("list");
    if (mkdir(list_dir.c_str(), 0755) != 0) die("mkdir");
    for (int i = 0; i < entries; i++) {
      char name[64];
      std::snprintf(name, sizeof name, "/entry_%06d.dat", i);
      const int fd = ::open((list_dir + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) die("create");
      ::close(fd);
    }
    file = dir.sub("one");
    if (!qv_test::write_file(file, "x")) die("file");
    big = dir.sub("big");
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) die("big");
    ::close(fd);
    // Written once, so that both writers overwrite blocks the file already has.
    if (!qv_bench::run_tool({"dd", "if=/dev/zero", ("of=" + big).c_str(), "bs=1M", "count=1024",
                             "status=none"})) {
      die("dd");
    }
    start_qvsd();
    start_sshd();
  }

  std::string url() const { return base() + "/?read_timeout=60&pack=lz4"; }
};

world& w() { return qv_bench::the_world<world>(); }

std::map<std::string, double> g_fig;  // seconds or operations per second, by name

qvsd_cli_ctx* connect_or_die() {
  pl_errp err{};
  qvsd_cli_ctx* c = qvsd_cli_connect_url(w().url().c_str(), &err);
  if (c == nullptr) w().die(std::string("connect: ") + err.msg);
  return c;
}

void BM_ListOurs(benchmark::State& state) {
  qvsd_cli_ctx* c = connect_or_die();
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    qvsd_cli_dir_ctx* d = qvsd_cli_opendir2(c, w().list_dir.c_str(), nullptr, 0);
    if (d == nullptr) w().die("opendir2");
    int n = 0;
    while (qvsd_cli_readdir(d) != nullptr) n++;
    (void)qvsd_cli_closedir(d);
    secs = seconds_since(t0);
    if (n < w().entries) w().die("short listing");
    state.SetIterationTime(secs);
  }
  (void)qvsd_cli_exit(c);
  g_fig["list ours"] = secs;
}

void BM_ListSsh(benchmark::State& state) {
  const std::vector<std::string> args = w().ssh_argv({"ls", "-la", w().list_dir});
  double secs = 0;
  for (auto _ : state) {
    secs = w().run_timed(args);
    state.SetIterationTime(secs);
  }
  g_fig["list ssh"] = secs;
}

void BM_ListSftp(benchmark::State& state) {
  const std::string batch = w().ssh_dir + "/list_batch";
  if (!qv_test::write_file(batch, "ls -l " + w().list_dir + "\n")) w().die("batch");
  const std::vector<std::string> args = w().sftp_argv(batch);
  double secs = 0;
  for (auto _ : state) {
    secs = w().run_timed(args);
    state.SetIterationTime(secs);
  }
  g_fig["list sftp"] = secs;
}

void BM_StatOurs(benchmark::State& state) {
  qvsd_cli_ctx* c = connect_or_die();
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = clk::now();
    os_stat_info st{};
    for (int i = 0; i < kStats; i++) {
      if (qvsd_cli_stat(c, w().file.c_str(), &st) != 0) w().die("stat");
    }
    secs = seconds_since(t0);
    state.SetIterationTime(secs);
  }
  (void)qvsd_cli_exit(c);
  g_fig["stat ours"] = kStats / secs;
}

void BM_StatSftp(benchmark::State& state) {
  const std::string batch = w().ssh_dir + "/stat_batch";
  std::string text;
  for (int i = 0; i < kStats; i++) text += "ls -l " + w().file + "\n";
  if (!qv_test::write_file(batch, text)) w().die("batch");
  const std::vector<std::string> args = w().sftp_argv(batch);
  double secs = 0;
  for (auto _ : state) {
    secs = w().run_timed(args);
    state.SetIterationTime(secs);
  }
  g_fig["stat sftp"] = kStats / secs;
}

void BM_PwritxOurs(benchmark::State& state) {
  qvsd_cli_ctx* c = connect_or_die();
  qvsd_cli_file* f = qvsd_cli_open2(c, w().big.c_str(), OS_O_RDWR, 0);
  if (f == nullptr) w().die("open2");
  double secs = 1e9;
  for (auto _ : state) {
    ::sync();  // no writeback of an earlier pass inside the measurement
    const auto t0 = clk::now();
    for (int64_t off = 0; off < kWriteBytes; off += kWritePiece) {
      int32_t got = 0;
      if (cli_pwritx(c, f->fd, 0, kWritePiece, off, &got) != 0 || got != kWritePiece) {
        w().die("pwritx");
      }
    }
    const double t = seconds_since(t0);
    secs = std::min(secs, t);
    state.SetIterationTime(t);
  }
  (void)qvsd_cli_close(f);
  (void)qvsd_cli_exit(c);
  g_fig["pwritx ours"] = secs;
}

void BM_Dd(benchmark::State& state) {
  double secs = 1e9;
  for (auto _ : state) {
    ::sync();
    const double t = w().run_timed({"dd", "if=/dev/zero", "of=" + w().big, "bs=1M", "count=1024",
                                "conv=notrunc", "status=none"});
    secs = std::min(secs, t);
    state.SetIterationTime(t);
  }
  g_fig["pwritx dd"] = secs;
}

// Interleaved: each of ours is followed by its peers.
BENCHMARK(BM_ListOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSsh)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSftp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatSftp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PwritxOurs)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dd)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  qv_bench::print_ratio_table(
      {
          {"list s, opendir2/readdir2 vs ssh ls -la", "list ours", "list ssh", false, 1.2},
          {"list s, opendir2/readdir2 vs sftp ls -l", "list ours", "list sftp", false, 0.5},
          {"stats/s, one connection vs sftp batch", "stat ours", "stat sftp", true, 2.0},
          {"1 GiB s, pwritx vs dd conv=notrunc", "pwritx ours", "pwritx dd", false, 1.0 / 0.9},
      },
      g_fig);
}

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_daemon<world>(argc, argv, qvsd_cli_init, print_ratios);
}
