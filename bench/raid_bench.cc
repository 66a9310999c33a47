// RAID sets over cached member files, each row in this process against the plain reads or
// writes of the member files themselves, taking turns over rounds (bench_rounds.h):
//   - sequential 1 MiB reads of a 4-member level 5 and a 5-member level 6 set against 1 MiB
//     preads of every member file, compared per byte touched on the members;
//   - 1 MiB writes through a level 5 set (read-modify-write of data and parity) against 1 MiB
//     pwrites of the same bytes to one member;
// and the parity kernels against their byte-wise forms: word-wise XOR and the product-table
// GF(2^8) multiply. QV_BENCH_ROUNDS sets the rounds (5 unless set), QV_BENCH_RAID_MIB the member
// size (64 MiB unless set). The table of compared rows closes the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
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

using qv_bench::side;

// Per byte touched on the members: the set reads its data bytes, the plain reads every member
// byte. Seconds per byte.
void read_row(benchmark::State& state, const char* what, const char* layout, int n) {
  members m;
  make_members(&m, n, env_int("QV_BENCH_RAID_MIB", 64), "raid_bench_r");
  pl_errp e{};
  raid_ctx* r = open_md(m, layout, &e);
  const int64_t size = raid_size(r);
  std::vector<uint8_t> buf(1 << 20);
  std::vector<int> fds;
  for (const std::string& p : m.paths) fds.push_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  qv_bench::compare(
      state, {.what = what, .rounds = 5},
      side{"raid",
           [&] {
             const auto t0 = clk::now();
             for (int64_t off = 0; off < size; off += 1 << 20) {
               if (raid_pread(r, buf.data(), buf.size(), off) < 0) die(e.msg);
             }
             return since(t0) / static_cast<double>(size);
           }},
      side{"members", [&] {
             const auto t0 = clk::now();
             for (const int fd : fds) {
               for (int64_t off = 0; off < m.bytes; off += 1 << 20) {
                 if (::pread(fd, buf.data(), buf.size(), off) <= 0) die("member read");
               }
             }
             return since(t0) / static_cast<double>(m.bytes * n);
           }});
  for (const int fd : fds) ::close(fd);
  (void)raid_close(r);
}

void BM_Raid5Read(benchmark::State& state) {
  read_row(state, "raid5 4 members, 1 MiB reads vs preads of the members", "raid5_ls", 4);
}
void BM_Raid6Read(benchmark::State& state) {
  read_row(state, "raid6 5 members, 1 MiB reads vs preads of the members", "raid6_ls", 5);
}
BENCHMARK(BM_Raid5Read)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid6Read)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Raid5Write(benchmark::State& state) {
  members m;
  make_members(&m, 4, env_int("QV_BENCH_RAID_MIB", 64), "raid_bench_w");
  pl_errp e{};
  raid_ctx* r = open_md(m, "raid5_ls", &e);
  const int64_t size = std::min<int64_t>(raid_size(r), m.bytes - (2 << 20)) >> 20 << 20;
  std::vector<uint8_t> buf(1 << 20, 0x5a);
  const int fd = ::open(m.paths[0].c_str(), O_WRONLY | O_CLOEXEC);
  qv_bench::compare(
      state, {.what = "raid5 4 members, 1 MiB writes (RMW) vs pwrites to one member", .rounds = 5},
      side{"raid",
           [&] {
             const auto t0 = clk::now();
             for (int64_t off = 0; off < size; off += 1 << 20) {
               if (raid_pwrite(r, buf.data(), buf.size(), off) < 0) die(e.msg);
             }
             return since(t0);
           }},
      side{"member", [&] {
             const auto t0 = clk::now();
             for (int64_t off = 0; off < size; off += 1 << 20) {
               if (::pwrite(fd, buf.data(), buf.size(), off) != 1 << 20) die("member write");
             }
             return since(t0);
           }});
  ::close(fd);
  (void)raid_close(r);
}
BENCHMARK(BM_Raid5Write)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A kernel over 64 KiB, kCalls times a round. Seconds.
constexpr int kCalls = 4000;
template <typename F>
double kernel_round(F f) {
  std::vector<uint8_t> a(65536, 1), b(65536, 2);
  const auto t0 = clk::now();
  for (int i = 0; i < kCalls; ++i) {
    f(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(a.data());
  }
  return since(t0);
}

void BM_Xor(benchmark::State& state) {
  qv_bench::compare(state, {.what = "xor of 64 KiB, words vs bytes", .rounds = 7},
                    side{"words", [] { return kernel_round(raid_xor); }},
                    side{"bytes", [] { return kernel_round(raid_xor_bytes); }});
}
void BM_GfMul(benchmark::State& state) {
  qv_bench::compare(
      state, {.what = "GF(2^8) multiply-xor of 64 KiB, table vs bytes", .rounds = 7},
      side{"table",
           [] {
             return kernel_round([](uint8_t* a, const uint8_t* b, size_t n) {
               raid_gf_mul_xor(a, b, 0x8e, n);
             });
           }},
      side{"bytes", [] {
             return kernel_round([](uint8_t* a, const uint8_t* b, size_t n) {
               raid_gf_mul_xor_bytes(a, b, 0x8e, n);
             });
           }});
}
BENCHMARK(BM_Xor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GfMul)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)pl_init();
  (void)log_set_level(nullptr, LV_WARN);
  (void)libblock_init();
  return qv_bench::main_with_pal(argc, argv);
}
