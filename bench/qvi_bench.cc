// The write cache next to outside tools, both sides measured the same way and taking turns over
// rounds (bench_rounds.h); against the tools both are whole processes (this program run as our
// side, bench_self.h):
//   - 4 KiB random writes (0xab, 4 KiB-aligned, seeded) through a write cache over a cached base,
//     against the same list fed to qemu-io as "write -P 0xab OFFSET 4k" lines on stdin, on a qcow2
//     overlay of the same base (qemu-img create -f qcow2 -b BASE -F raw); both from open to close;
//   - the first-write cost of a 1 MiB cache block (a 4 KiB write to an uncached block) beside a
//     4 KiB write to a block already cached;
//   - sequential 1 MiB reads through a project whose cache is still empty, against dd on the base.
// Base: QV_BENCH_FILE_MIB MiB of random bytes (2048 unless set); QV_BENCH_WRITES writes (2048
// unless set); QV_BENCH_ROUNDS rounds (3 unless set).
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

using qv_bench::side;

std::string g_dir, g_base;
std::vector<int64_t> g_offs;

// The offsets of the random writes: n aligned 4 KiB units of the base, the same in every run.
std::vector<int64_t> write_offsets(int n, uint64_t base_bytes) {
  std::vector<int64_t> offs;
  std::mt19937_64 rng(7);
  for (int i = 0; i < n; ++i)
    offs.push_back(static_cast<int64_t>(rng() % (base_bytes / 4096)) * 4096);
  return offs;
}

// Our sides as processes of their own: "writes BASE CACHE N" (the N random 4 KiB writes through
// a new write cache, open to close), "reads BASE CACHE" (the whole base in 1 MiB reads through a
// new, empty cache).
int side_writes(const std::vector<std::string>& a) {
  if (a.size() != 3) return 1;
  (void)unlink(a[1].c_str());
  std::vector<char> buf(4096, static_cast<char>(0xab));
  dev_ptr d = open_dev(a[0] + "?wcache=" + a[1], OS_PF_RW | OS_PF_BDEV);
  for (int64_t off : write_offsets(std::atoi(a[2].c_str()), qv_bench::file_size(a[0]))) {
    if (bd_pwrite(d.get(), buf.data(), buf.size(), off) != 4096) die("write failed");
  }
  return 0;
}
int side_reads(const std::vector<std::string>& a) {
  if (a.size() != 2) return 1;
  (void)unlink(a[1].c_str());
  std::vector<char> buf(1 << 20);
  dev_ptr d = open_dev(a[0] + "?wcache=" + a[1], OS_PF_RO | OS_PF_BDEV);
  const int64_t size = bd_size(d.get());
  for (int64_t off = 0; off < size; off += 1 << 20) {
    if (bd_pread(d.get(), buf.data(), buf.size(), off) <= 0) die("read failed");
  }
  return 0;
}
const qv_bench::self_side reg_writes{"writes", side_writes};
const qv_bench::self_side reg_reads{"reads", side_reads};

double must(double secs, const char* what) {
  if (secs < 0) die(std::string(what) + " failed");
  return secs;
}

double ours_writes() {
  (void)unlink((g_dir + "/w.qvi").c_str());
  return must(qv_bench::timed_process(qv_bench::self_argv(
                  "writes", {g_base, g_dir + "/w.cache", std::to_string(g_offs.size())})),
              "our writes");
}

// qemu-io on a new qcow2 overlay of the base (made outside the time), the same writes as
// "write -P 0xab OFFSET 4k" lines on its standard input.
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
  return must(qv_bench::timed_process({"sh", "-c", "exec qemu-io -f qcow2 \"$1\" < \"$2\"", "sh",
                                       ov, cmds}),
              "qemu-io");
}

// Whole processes: the random writes through a new write cache against qemu-io on a qcow2
// overlay of the same base, open to close.
void BM_RandomWrites(benchmark::State& state) {
  qv_bench::compare(state,
                    {.what = "4 KiB random writes as a whole process, write cache vs qemu-io "
                             "qcow2 overlay",
                     .rounds = 3, .amount = static_cast<double>(g_offs.size()),
                     .unit = "writes/s"},
                    side{"ours", ours_writes}, side{"qemu_io", peer_writes});
}
BENCHMARK(BM_RandomWrites)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Whole processes: the whole base in 1 MiB reads through a new, empty cache against dd.
void BM_Reads(benchmark::State& state) {
  qv_bench::compare(
      state,
      {.what = "sequential 1 MiB reads, empty cache, as a whole process vs dd", .rounds = 3,
       .amount = static_cast<double>(qv_bench::file_size(g_base) >> 20), .unit = "MiB/s"},
      qv_bench::process_side("ours",
                             qv_bench::self_argv("reads", {g_base, g_dir + "/empty.cache"})),
      qv_bench::process_side("dd",
                             {"dd", "if=" + g_base, "of=/dev/null", "bs=1M", "status=none"}));
}
BENCHMARK(BM_Reads)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// In this process: the first 4 KiB write into each of 256 uncached 1 MiB blocks against a 4 KiB
// write into each of them again, once cached.
void BM_FirstWrite(benchmark::State& state) {
  constexpr int kBlocks = 256;
  std::vector<char> buf(4096, 1);
  dev_ptr d;
  const auto fresh = [&] {
    d.reset();
    (void)unlink((g_dir + "/f.cache").c_str());
    (void)unlink((g_dir + "/f.qvi").c_str());
    d = open_dev(g_base + "?wcache=" + g_dir + "/f.cache", OS_PF_RW | OS_PF_BDEV);
  };
  const auto writes = [&](int64_t at) {
    const auto t0 = clk::now();
    for (int i = 0; i < kBlocks; ++i) (void)bd_pwrite(d.get(), buf.data(), 4096, (int64_t{i} << 20) + at);
    return since(t0) / kBlocks;
  };
  qv_bench::compare(state,
                    {.what = "4 KiB write into an uncached 1 MiB block, time vs a cached one",
                     .rounds = 5, .as_time = true},
                    side{"first_s", [&] {
                           fresh();
                           return writes(0);
                         }},
                    side{"cached_s", [&] {
                           if (!d) fresh();
                           (void)writes(0);
                           return writes(8192);
                         }});
  d.reset();
}
BENCHMARK(BM_FirstWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  (void)pl_init();
  pl_errp e{};
  if (bd_qvi_init(&e) != 0) die(e.msg);
  if (const int side = qv_bench::run_side_if_asked(argc, argv); side >= 0) return side;
  qv_bench::controlled_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_dir = qv_bench::make_temp_dir("qvi_bench");
  if (!qv_bench::make_cached_file("qvi_base", &g_base, qv_bench::file_mib(2048))) die("base");
  g_offs = write_offsets(env_int("QV_BENCH_WRITES", 2048), qv_bench::file_size(g_base));
  benchmark::RunSpecifiedBenchmarks();
  qv_bench::print_figure_table();
  benchmark::Shutdown();
  for (const char* n : {"/w.cache", "/w.qvi", "/f.cache", "/f.qvi", "/ov.qcow2", "/cmds.txt",
                        "/empty.cache", "/empty.qvi"}) {
    (void)unlink((g_dir + n).c_str());
  }
  (void)rmdir(g_dir.c_str());
  (void)unlink(g_base.c_str());
  return 0;
}
