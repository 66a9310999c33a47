// Images through the outside libraries ("smif" and "curl" drivers, through the block layer) next
// to the tools of the same libraries or formats, interleaved in one run (each figure alternates
// ours and the peer, best of the rounds):
//   - EWF reads of the whole image (deflate "fast") against `ewfexport -u -q -t - -f raw`;
//   - EWF writes without compression against `ewfacquire -c none`;
//   - qcow2 and vhdx reads of fully written images against `qemu-img convert` into its null block
//     driver (qemu-img refuses /dev/null as a target);
//   - 1 MiB range reads over HTTP from the test's Range server on 127.0.0.1 against one
//     `curl -s -o /dev/null` of the whole file from the same server.
// Data: a 2 GiB ext4 image (mke2fs -d /usr/share); the HTTP figure uses its first 512 MiB.
// QV_BENCH_ROUNDS sets the rounds (2 unless set). A table of ratios closes the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "libbd_curl/bd_curl.h"
#include "libbd_smif/bd_smif.h"
#include "libblock/bd.h"
#include "liblog/liblog.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"

namespace {

using qv_bench::clk;
using qv_bench::die;
using qv_bench::file_size;
using qv_bench::rounds;
using qv_bench::run_args;
using qv_bench::seconds_since;
using qv_bench::warm;
namespace fs = std::filesystem;

struct world {
  std::string dir, ext4, ewf, ewf_dir, qcow2, vhdx, www;
  world() {
    dir = qv_bench::make_temp_dir("qv_image_lib_bench_");
    ext4 = dir + "/ext4.raw";
    if (!run_args({"mke2fs", "-q", "-F", "-t", "ext4", "-d", "/usr/share", ext4, "2G"}))
      die("mke2fs");
    warm(ext4);
    ewf_dir = dir + "/ewf";
    fs::create_directories(ewf_dir);
    if (!run_args({"ewfacquire", "-u", "-q", "-c", "fast", "-t", ewf_dir + "/fast", ext4}))
      die("ewfacquire");
    ewf = ewf_dir + "/fast.E01";
    // Fully written: no sparse detection.
    qcow2 = dir + "/full.qcow2";
    vhdx = dir + "/full.vhdx";
    if (!run_args({"qemu-img", "convert", "-S", "0", "-f", "raw", "-O", "qcow2", ext4, qcow2}) ||
        !run_args({"qemu-img", "convert", "-S", "0", "-f", "raw", "-O", "vhdx", ext4, vhdx}))
      die("qemu-img convert");
    www = dir + "/www";
    fs::create_directories(www);
    if (!run_args(
            {"dd", "if=" + ext4, "of=" + www + "/part.img", "bs=1M", "count=512", "status=none"}))
      die("dd");
  }
  ~world() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

world& w() {
  static world the;
  return the;
}

struct figure {
  double ours = 0, peer = 0;
  double target = 0;
};
std::map<std::string, figure>& figures() {
  static std::map<std::string, figure> f;
  return f;
}

// The whole device read through the layer, 1 MiB at a time.
double read_ours(const std::string& url, uint64_t* bytes) {
  const auto t0 = clk::now();
  pl_errp e{};
  bd_dev* d = bd_open2s(url.c_str(), OS_PF_RO | OS_PF_BDEV, nullptr, &e);
  if (d == nullptr) die("open " + url + ": " + e.msg);
  const int64_t size = bd_size(d);
  std::vector<char> buf(1 << 20);
  volatile char sink = 0;
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(buf.size())));
    if (bd_pread(d, buf.data(), n, off) != static_cast<int64_t>(n))
      die(std::string("read: ") + bd_last_error(d));
    sink = sink + buf[n - 1];
  }
  (void)bd_close(d);
  *bytes = static_cast<uint64_t>(size);
  return seconds_since(t0);
}

void record(benchmark::State& state, const std::string& name, double mib, double ours, double peer,
            double target) {
  state.counters["ours_MiB/s"] = mib / ours;
  state.counters["peer_MiB/s"] = mib / peer;
  figures()[name] = {mib / ours, mib / peer, target};
}

void BM_EwfRead(benchmark::State& state) {
  double best_ours = 1e9, best_peer = 1e9;
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      best_ours = std::min(best_ours, read_ours(w().ewf, &bytes));
      const auto t0 = clk::now();
      if (!run_args({"ewfexport", "-u", "-q", "-t", "-", "-f", "raw", w().ewf})) die("ewfexport");
      best_peer = std::min(best_peer, seconds_since(t0));
    }
    state.SetIterationTime(best_ours);
  }
  record(state, "ewf read", static_cast<double>(bytes) / (1 << 20), best_ours, best_peer, 1.0);
}

double ewf_write_ours(const std::string& out) {
  const auto t0 = clk::now();
  const std::string url = out + ".E01?fsize=" + std::to_string(file_size(w().ext4));
  pl_errp e{};
  bd_dev* d = bd_open2s(url.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_BDEV, nullptr, &e);
  if (d == nullptr) die(std::string("ewf open: ") + e.msg);
  const int fd = open(w().ext4.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  int64_t off = 0;
  for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0; off += r) {
    if (bd_pwrite(d, buf.data(), static_cast<size_t>(r), off) != r)
      die(std::string("ewf write: ") + bd_last_error(d));
  }
  close(fd);
  (void)bd_close(d);
  return seconds_since(t0);
}

void BM_EwfWrite(benchmark::State& state) {
  double best_ours = 1e9, best_peer = 1e9;
  const std::string ours = w().dir + "/ours", peer = w().dir + "/peer";
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      best_ours = std::min(best_ours, ewf_write_ours(ours));
      for (int i = 1; i < 10; ++i) (void)unlink((peer + ".E0" + std::to_string(i)).c_str());
      const auto t0 = clk::now();
      if (!run_args({"ewfacquire", "-u", "-q", "-c", "none", "-t", peer, w().ext4}))
        die("ewfacquire");
      best_peer = std::min(best_peer, seconds_since(t0));
    }
    state.SetIterationTime(best_ours);
  }
  record(state, "ewf write (none)", static_cast<double>(file_size(w().ext4)) / (1 << 20), best_ours,
         best_peer, 0.9);
}

void BM_QemuFormatRead(benchmark::State& state, const char* fmt) {
  const std::string img = std::string(fmt) == "qcow2" ? w().qcow2 : w().vhdx;
  warm(img);
  const std::string null_target = "driver=null-co,size=" + std::to_string(file_size(w().ext4));
  double best_ours = 1e9, best_peer = 1e9;
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      best_ours = std::min(best_ours, read_ours(img, &bytes));
      const auto t0 = clk::now();
      if (!run_args(
              {"qemu-img", "convert", "-n", "-f", fmt, "--target-image-opts", img, null_target}))
        die("qemu-img convert");
      best_peer = std::min(best_peer, seconds_since(t0));
    }
    state.SetIterationTime(best_ours);
  }
  record(state, std::string(fmt) + " read", static_cast<double>(bytes) / (1 << 20), best_ours,
         best_peer, 0.8);
}

void BM_HttpRangeRead(benchmark::State& state) {
  const std::string port_file = w().dir + "/port";
  const char* src = std::getenv("QV_SOURCE_DIR");
  const std::string server = std::string(src != nullptr ? src : ".") + "/tests/tools/range_http.py";
  pid_t pid = -1;
  {
    std::vector<std::string> args = {"python3", server,      "--root",      w().www,
                                     "--log",   "/dev/null", "--port-file", port_file};
    std::vector<char*> a;
    for (std::string& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The platform keeps the stop signals blocked; the server starts with none blocked, so that
    // SIGTERM ends it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawnp(&pid, a[0], &fa, &attr, a.data(), environ) != 0) die("range server");
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  for (int i = 0; i < 3000 && file_size(port_file) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream pf(port_file);
  std::string port;
  pf >> port;
  if (port.empty()) die("range server port");
  const std::string url = "http://127.0.0.1:" + port + "/part.img";
  warm(w().www + "/part.img");
  double best_ours = 1e9, best_peer = 1e9;
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (int r = 0; r < rounds(); ++r) {
      best_ours = std::min(best_ours, read_ours(url, &bytes));
      const auto t0 = clk::now();
      if (!run_args({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", url})) die("curl");
      best_peer = std::min(best_peer, seconds_since(t0));
    }
    state.SetIterationTime(best_ours);
  }
  kill(pid, SIGTERM);
  (void)waitpid(pid, nullptr, 0);
  record(state, "http 1 MiB ranges", static_cast<double>(bytes) / (1 << 20), best_ours, best_peer,
         0.8);
}

BENCHMARK(BM_EwfRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EwfWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QemuFormatRead, qcow2, "qcow2")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QemuFormatRead, vhdx, "vhdx")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpRangeRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_ratios() {
  std::printf("\n%-24s %12s %12s %8s %8s\n", "figure (MiB/s)", "ours", "peer", "ratio", "target");
  for (const auto& [name, f] : figures()) {
    std::printf("%-24s %12.1f %12.1f %8.2f %7s%.2f\n", name.c_str(), f.ours, f.peer,
                f.ours / f.peer, ">=", f.target);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  (void)log_set_level(nullptr, LV_WARN);
  pl_errp e{};
  if (bd_smif_register(&e) != 0 || bd_curl_register(&e) != 0) die(e.msg);
  (void)w();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
