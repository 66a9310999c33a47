// The write cache next to outside tools, interleaved in one run (each figure alternates ours and
// the peer, best of the rounds):
//   - 4 KiB random writes (0xab, 4 KiB-aligned, seeded) through a write cache over a cached base,
//     against the same list fed to qemu-io as "write -P 0xab OFFSET 4k" lines on stdin, on a qcow2
//     overlay of the same base (qemu-img create -f qcow2 -b BASE -F raw); both from open to close;
//   - the first-write cost of a 1 MiB cache block (a 4 KiB write to an uncached block) beside a
//     4 KiB write to a block already cached;
//   - sequential 1 MiB reads through a project whose cache is still empty, against dd on the base.
// Base: QV_BENCH_FILE_MIB MiB of random bytes (2048 unless set); QV_BENCH_WRITES writes (2048
// unless set); QV_BENCH_ROUNDS rounds (2 unless set). A table of ratios closes the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libblock/bd.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libqvi/libqvi.h"

namespace {

using clk = std::chrono::steady_clock;

double since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "qvi_bench: %s\n", why.c_str());
  std::exit(1);
}

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::max(1, std::atoi(v)) : def;
}

struct dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

dev_ptr open_dev(const std::string& url, uint32_t flags) {
  pl_errp e{};
  dev_ptr d(bd_open2s(url.c_str(), flags, nullptr, &e));
  if (!d) die("open " + url + ": " + e.msg);
  return d;
}

std::string g_dir, g_base;
std::vector<int64_t> g_offs;

double ours_writes() {
  const std::string cache = g_dir + "/w.cache";
  (void)unlink(cache.c_str());
  (void)unlink((g_dir + "/w.qvi").c_str());
  std::vector<char> buf(4096, static_cast<char>(0xab));
  const auto t0 = clk::now();
  {
    dev_ptr d = open_dev(g_base + "?wcache=" + cache, OS_PF_RW | OS_PF_BDEV);
    for (int64_t off : g_offs) {
      if (bd_pwrite(d.get(), buf.data(), buf.size(), off) != 4096) die("write failed");
    }
  }
  return since(t0);
}

double peer_writes() {
  const std::string ov = g_dir + "/ov.qcow2";
  (void)unlink(ov.c_str());
  if (!qv_bench::run_tool({"qemu-img", "create", "-q", "-f", "qcow2", "-b", g_base.c_str(), "-F",
                           "raw", ov.c_str()})) {
    die("qemu-img create failed");
  }
  const std::string cmds = g_dir + "/cmds.txt";
  FILE* f = std::fopen(cmds.c_str(), "we");
  for (int64_t off : g_offs) std::fprintf(f, "write -P 0xab %lld 4k\n", static_cast<long long>(off));
  std::fclose(f);
  const std::string sh = "qemu-io -f qcow2 " + ov + " < " + cmds + " > /dev/null";
  const auto t0 = clk::now();
  if (!qv_bench::run_tool({"sh", "-c", sh.c_str()})) die("qemu-io failed");
  return since(t0);
}

// Per write: the first 4 KiB write into each of n uncached blocks, then one into each again.
void first_write_cost(double* first, double* cached) {
  const std::string cache = g_dir + "/f.cache";
  (void)unlink(cache.c_str());
  std::vector<char> buf(4096, 1);
  dev_ptr d = open_dev(g_base + "?wcache=" + cache, OS_PF_RW | OS_PF_BDEV);
  const int n = 256;
  auto t0 = clk::now();
  for (int i = 0; i < n; ++i) (void)bd_pwrite(d.get(), buf.data(), 4096, int64_t{i} << 20);
  *first = since(t0) / n;
  t0 = clk::now();
  for (int i = 0; i < n; ++i) (void)bd_pwrite(d.get(), buf.data(), 4096, (int64_t{i} << 20) + 8192);
  *cached = since(t0) / n;
}

double ours_reads() {
  const std::string cache = g_dir + "/empty.cache";
  (void)unlink(cache.c_str());
  std::vector<char> buf(1 << 20);
  const auto t0 = clk::now();
  dev_ptr d = open_dev(g_base + "?wcache=" + cache, OS_PF_RO | OS_PF_BDEV);
  const int64_t size = bd_size(d.get());
  for (int64_t off = 0; off < size; off += 1 << 20) {
    if (bd_pread(d.get(), buf.data(), buf.size(), off) <= 0) die("read failed");
  }
  return since(t0);
}

double peer_reads() {
  const std::string in = "if=" + g_base;
  const auto t0 = clk::now();
  if (!qv_bench::run_tool({"dd", in.c_str(), "of=/dev/null", "bs=1M", "status=none"})) {
    die("dd failed");
  }
  return since(t0);
}

void BM_Qvi(benchmark::State& state) {
  const int rounds = env_int("QV_BENCH_ROUNDS", 2);
  double ow = 1e9, pw = 1e9, orr = 1e9, pr = 1e9, first = 1e9, cached = 1e9;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      ow = std::min(ow, ours_writes());
      pw = std::min(pw, peer_writes());
      orr = std::min(orr, ours_reads());
      pr = std::min(pr, peer_reads());
      double f = 0, c = 0;
      first_write_cost(&f, &c);
      first = std::min(first, f);
      cached = std::min(cached, c);
    }
  }
  const double n = static_cast<double>(g_offs.size());
  const double mib = static_cast<double>(qv_bench::file_mib(2048));
  state.counters["ours_writes_per_s"] = n / ow;
  state.counters["qemu_io_writes_per_s"] = n / pw;
  state.counters["ours_read_MiB_s"] = mib / orr;
  state.counters["dd_read_MiB_s"] = mib / pr;
  std::printf("\n%-58s %10s\n", "figure", "ratio");
  std::printf("%-58s %10.2f\n", "4 KiB random writes: write cache / qemu-io qcow2 overlay",
              pw / ow);
  std::printf("%-58s %10.2f\n", "sequential 1 MiB reads, empty cache: ours / dd", pr / orr);
  std::printf("%-58s %7.3f ms\n", "first 4 KiB write into a 1 MiB block", first * 1e3);
  std::printf("%-58s %7.3f ms\n", "4 KiB write into a cached block", cached * 1e3);
}
BENCHMARK(BM_Qvi)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  pl_errp e{};
  if (bd_qvi_init(&e) != 0) die(e.msg);
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/qvi_benchXXXXXX";
  if (mkdtemp(templ.data()) == nullptr) die("mkdtemp");
  g_dir = templ;
  if (!qv_bench::make_cached_file("qvi_base", &g_base, qv_bench::file_mib(2048))) die("base");
  const int64_t blocks = static_cast<int64_t>(qv_bench::file_mib(2048)) * 256;  // 4 KiB units
  std::mt19937_64 rng(7);
  for (int i = 0, n = env_int("QV_BENCH_WRITES", 2048); i < n; ++i) {
    g_offs.push_back(static_cast<int64_t>(rng() % static_cast<uint64_t>(blocks)) * 4096);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* n : {"/w.cache", "/w.qvi", "/f.cache", "/f.qvi", "/ov.qcow2", "/cmds.txt",
                        "/empty.cache"}) {
    (void)unlink((g_dir + n).c_str());
  }
  (void)rmdir(g_dir.c_str());
  (void)unlink(g_base.c_str());
  return 0;
}
