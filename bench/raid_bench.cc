// RAID sets over cached member files next to outside tools, interleaved in one run (each figure
// alternates ours and the peer, best of the rounds):
//   - sequential 1 MiB reads of a 4-member level 5 and a 5-member level 6 set against `cat` of
//     the member files to /dev/null, compared per byte touched on the members;
//   - 1 MiB writes through a level 5 set (read-modify-write of data and parity) against `dd` of
//     the same bytes to one member;
// and the parity kernels against their byte-wise forms (Google Benchmark): word-wise XOR and the
// product-table GF(2^8) multiply. QV_BENCH_ROUNDS sets the rounds (3 unless set),
// QV_BENCH_RAID_MIB the member size (64 MiB unless set). A table of ratios closes the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libblock/bd.h"
#include "liblog/liblog.h"
#include "libpal/basic/sort_strv.h"
#include "libpal/env/malloc.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_io.h"

namespace {

using clk = std::chrono::steady_clock;

double since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "raid_bench: %s\n", why.c_str());
  std::exit(1);
}

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::max(1, std::atoi(v)) : def;
}

struct members {
  std::vector<std::string> paths;
  int64_t bytes = 0;
  ~members() {
    for (const auto& p : paths) unlink(p.c_str());
  }
};

// n member files of random bytes, read once so they sit in the page cache.
void make_members(members* m, int n, int mib, const char* stem) {
  for (int i = 0; i < n; i++) {
    std::string p;
    if (!qv_bench::make_cached_file(stem, &p, static_cast<size_t>(mib))) die("member file");
    m->paths.push_back(p);
  }
  m->bytes = static_cast<int64_t>(mib) << 20;
}

raid_ctx* open_md(const members& m, const char* layout, pl_errp* e) {
  raid_opt o{};
  o.type = RAID_TYPE_MDADM;
  o.flags = OS_PF_BDEV | OS_PF_RW;
  o.errp = e;
  o.ops = *raid_bd_ops();
  o.disks = strv_new(m.paths.size(), 0);
  for (size_t i = 0; i < m.paths.size(); i++) o.disks[i] = os_strdup(m.paths[i].c_str());
  if (raid_init_option(layout, &o) != 0) die(e->msg);
  o.chunk = 512 * 1024;
  if (mdadm_create(&o) != 0) die(std::string("create: ") + e->msg);
  raid_ctx* r = raid_open(&o);
  raid_opt_free(&o);
  if (r == nullptr) die(std::string("open: ") + e->msg);
  return r;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

struct figure {
  std::string what;
  double ours;  // MB/s
  double peer;
};

figure read_figure(const char* what, const char* layout, int n, int mib, int rounds) {
  members m;
  make_members(&m, n, mib, "raid_bench_r");
  pl_errp e{};
  raid_ctx* r = open_md(m, layout, &e);
  const int64_t size = raid_size(r);
  // Per byte touched on the members: the set reads its data bytes, cat every member byte.
  const double member_bytes = static_cast<double>(m.bytes) * n;
  std::vector<uint8_t> buf(1 << 20);
  double best_ours = 1e30, best_peer = 1e30;
  std::vector<std::string> cat{"sh", "-c", "cat \"$@\" > /dev/null", "cat"};
  cat.insert(cat.end(), m.paths.begin(), m.paths.end());
  for (int i = 0; i < rounds; i++) {
    auto t0 = clk::now();
    for (int64_t off = 0; off < size; off += 1 << 20) {
      if (raid_pread(r, buf.data(), buf.size(), off) < 0) die(e.msg);
    }
    best_ours = std::min(best_ours, since(t0));
    t0 = clk::now();
    if (run(cat) != 0) die("cat");
    best_peer = std::min(best_peer, since(t0));
  }
  raid_close(r);
  return {what, static_cast<double>(size) / best_ours / 1e6, member_bytes / best_peer / 1e6};
}

figure write_figure(int mib, int rounds) {
  members m;
  make_members(&m, 4, mib, "raid_bench_w");
  pl_errp e{};
  raid_ctx* r = open_md(m, "raid5_ls", &e);
  const int64_t size = std::min<int64_t>(raid_size(r), m.bytes - (2 << 20));
  std::vector<uint8_t> buf(1 << 20, 0x5a);
  double best_ours = 1e30, best_peer = 1e30;
  const std::string count = std::to_string(size >> 20);
  for (int i = 0; i < rounds; i++) {
    auto t0 = clk::now();
    for (int64_t off = 0; off + (1 << 20) <= size; off += 1 << 20) {
      if (raid_pwrite(r, buf.data(), buf.size(), off) < 0) die(e.msg);
    }
    best_ours = std::min(best_ours, since(t0));
    t0 = clk::now();
    if (run({"dd", "if=/dev/zero", "of=" + m.paths[0], "bs=1M", "count=" + count, "conv=notrunc",
             "status=none"}) != 0) {
      die("dd");
    }
    best_peer = std::min(best_peer, since(t0));
  }
  raid_close(r);
  const double bytes = static_cast<double>(size >> 20 << 20);
  return {"raid5 4 members, 1 MiB writes (RMW) vs dd to one member", bytes / best_ours / 1e6,
          bytes / best_peer / 1e6};
}

void BM_xor_words(benchmark::State& s) {
  std::vector<uint8_t> a(65536, 1), b(65536, 2);
  for (auto _ : s) {
    raid_xor(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(a.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * 65536);
}
void BM_xor_bytes(benchmark::State& s) {
  std::vector<uint8_t> a(65536, 1), b(65536, 2);
  for (auto _ : s) {
    raid_xor_bytes(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(a.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * 65536);
}
void BM_gf_table(benchmark::State& s) {
  std::vector<uint8_t> a(65536, 1), b(65536, 2);
  for (auto _ : s) {
    raid_gf_mul_xor(a.data(), b.data(), 0x8e, a.size());
    benchmark::DoNotOptimize(a.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * 65536);
}
void BM_gf_bytes(benchmark::State& s) {
  std::vector<uint8_t> a(65536, 1), b(65536, 2);
  for (auto _ : s) {
    raid_gf_mul_xor_bytes(a.data(), b.data(), 0x8e, a.size());
    benchmark::DoNotOptimize(a.data());
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * 65536);
}
BENCHMARK(BM_xor_words);
BENCHMARK(BM_xor_bytes);
BENCHMARK(BM_gf_table);
BENCHMARK(BM_gf_bytes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  (void)log_set_level(nullptr, LV_WARN);
  (void)libblock_init();
  const int rounds = env_int("QV_BENCH_ROUNDS", 3);
  const int mib = env_int("QV_BENCH_RAID_MIB", 64);
  std::vector<figure> f;
  f.push_back(read_figure("raid5 4 members, 1 MiB reads vs cat of the members", "raid5_ls", 4, mib,
                          rounds));
  f.push_back(read_figure("raid6 5 members, 1 MiB reads vs cat of the members", "raid6_ls", 5, mib,
                          rounds));
  f.push_back(write_figure(mib, rounds));
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n%-62s %10s %10s %7s\n", "figure (MB/s per byte touched)", "ours", "peer", "ratio");
  for (const figure& x : f) {
    std::printf("%-62s %10.0f %10.0f %6.2fx\n", x.what.c_str(), x.ours, x.peer, x.ours / x.peer);
  }
  benchmark::Shutdown();
  return 0;
}
