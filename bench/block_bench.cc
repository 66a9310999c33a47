// The block-device layer against the plain tools on the same cached file in one run: sequential
// 1 MiB bd_pread against `dd of=/dev/null bs=1M`, 1 MiB bd_pwrite against `dd conv=notrunc`,
// one-byte unaligned writes through the read-modify-write path of a 4096-byte-sector loop device
// against pwrite on the same device, and hashing a window (SHA-256 and XXH3-128 in one job, the
// per-block SHA-256 in single-thread and pool mode) against `openssl dgst -sha256` and
// `xxhsum -H2` over the whole file.
//
// The file is QV_BENCH_FILE_MIB MiB (2048 unless set) of random bytes under TMPDIR or /tmp, read
// once before the first measurement. The window starts 1 MiB in ("sector_offset=2048"); rates are
// bytes per second of what each side read, so the tools' extra MiB does not count against them.
// The loop device needs root; without one the one-byte benchmarks are skipped with the reason.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libblock/bd.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_hash.h"

namespace {

std::string g_path;
std::string g_wpath;  // the write target, the same size
std::string g_loop;   // a 4096-byte-sector loop device over a small image, "" when none
std::string g_loop_img;
constexpr size_t kMiB = 1 << 20;

int64_t file_bytes() { return static_cast<int64_t>(qv_bench::file_mib(2048)) * kMiB; }

bd_dev* open_or_die(const std::string& path, uint32_t flags) {
  pl_errp e{};
  bd_dev* d = bd_open2(path.c_str(), flags, &e);
  if (d == nullptr) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), e.msg);
    std::abort();
  }
  return d;
}

void BM_BdPread1M(benchmark::State& st) {
  bd_dev* d = open_or_die(g_path, OS_PF_RO);
  std::vector<uint8_t> buf(kMiB);
  for (auto _ : st) {
    for (int64_t off = 0; off < file_bytes(); off += kMiB) {
      if (bd_pread(d, buf.data(), kMiB, off) != static_cast<int64_t>(kMiB)) std::abort();
    }
  }
  (void)bd_close(d);
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

void BM_DdRead1M(benchmark::State& st) {
  const std::string in = "if=" + g_path;
  for (auto _ : st) {
    if (!qv_bench::run_tool({"dd", in.c_str(), "of=/dev/null", "bs=1M", "status=none"})) {
      st.SkipWithError("dd failed");
      return;
    }
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

void BM_BdPwrite1M(benchmark::State& st) {
  bd_dev* d = open_or_die(g_wpath, OS_PF_RW);
  std::vector<uint8_t> buf(kMiB, 0);
  for (auto _ : st) {
    for (int64_t off = 0; off < file_bytes(); off += kMiB) {
      if (bd_pwrite(d, buf.data(), kMiB, off) != static_cast<int64_t>(kMiB)) std::abort();
    }
  }
  (void)bd_close(d);
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

void BM_DdWrite1M(benchmark::State& st) {
  const std::string out = "of=" + g_wpath;
  const std::string count = "count=" + std::to_string(file_bytes() / kMiB);
  for (auto _ : st) {
    if (!qv_bench::run_tool({"dd", "if=/dev/zero", out.c_str(), "bs=1M", count.c_str(),
                             "conv=notrunc", "status=none"})) {
      st.SkipWithError("dd failed");
      return;
    }
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}

constexpr int kOneByteWrites = 20000;

void BM_BdOneByteLoop4K(benchmark::State& st) {
  if (g_loop.empty()) {
    st.SkipWithError("no loop device (needs root)");
    return;
  }
  bd_dev* d = open_or_die(g_loop, OS_PF_RW);
  if (bd_sector_size(d) != 4096) std::abort();
  uint64_t x = 1;
  for (auto _ : st) {
    for (int i = 0; i < kOneByteWrites; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const int64_t off = static_cast<int64_t>((x >> 20) % (64 * kMiB - 1)) | 1;
      const uint8_t b = static_cast<uint8_t>(x);
      if (bd_pwrite(d, &b, 1, off) != 1) std::abort();
    }
  }
  (void)bd_close(d);
  st.SetItemsProcessed(st.iterations() * kOneByteWrites);
}

void BM_PwriteOneByteLoop4K(benchmark::State& st) {
  if (g_loop.empty()) {
    st.SkipWithError("no loop device (needs root)");
    return;
  }
  const int fd = ::open(g_loop.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) std::abort();
  uint64_t x = 1;
  for (auto _ : st) {
    for (int i = 0; i < kOneByteWrites; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const off_t off = static_cast<off_t>((x >> 20) % (64 * kMiB - 1)) | 1;
      const uint8_t b = static_cast<uint8_t>(x);
      if (::pwrite(fd, &b, 1, off) != 1) std::abort();
    }
  }
  ::close(fd);
  st.SetItemsProcessed(st.iterations() * kOneByteWrites);
}

// Hashes the window in 64 MiB chunks.
void hash_window(benchmark::State& st, uint32_t flags, uint8_t pool) {
  const std::string path = g_path + "?sector_offset=2048";
  int64_t len = 0;
  for (auto _ : st) {
    bd_dev* d = open_or_die(path, OS_PF_RO);
    len = bd_size(d);
    bd_hash_param p{};
    p.flags = flags;
    p.block_size = kMiB;
    p.pool_mode = pool;
    if (bd_hash_open(d, &p) != 0) std::abort();
    for (int64_t off = 0; off < len; off += 64 * kMiB) {
      const int64_t n = std::min<int64_t>(64 * kMiB, len - off);
      if (bd_hash_cal(d, off, n, nullptr, 0) != 0) std::abort();
      if (pool || (flags & FILE_HASH_PSHA256) != 0) (void)bd_hash_blocks(d, nullptr, 0);
    }
    uint8_t out[64];
    if ((flags & FILE_HASH_SHA256) != 0 && bd_hash_final(d, FILE_HASH_SHA256, out, 32) != 0) {
      std::abort();
    }
    (void)bd_close(d);
  }
  st.SetBytesProcessed(st.iterations() * len);
}

void BM_BdHashSha256(benchmark::State& st) { hash_window(st, FILE_HASH_SHA256, 0); }
void BM_BdHashXxh3(benchmark::State& st) { hash_window(st, FILE_HASH_XXH3, 0); }
void BM_BdHashBlocksSha256(benchmark::State& st) { hash_window(st, FILE_HASH_PSHA256, 0); }
void BM_BdHashBlocksSha256Pool(benchmark::State& st) { hash_window(st, FILE_HASH_PSHA256, 1); }

void tool(benchmark::State& st, std::vector<const char*> argv) {
  argv.push_back(g_path.c_str());
  for (auto _ : st) {
    if (!qv_bench::run_tool(argv)) {
      st.SkipWithError("tool failed");
      return;
    }
  }
  st.SetBytesProcessed(st.iterations() * file_bytes());
}
void BM_OpensslSha256(benchmark::State& st) { tool(st, {"openssl", "dgst", "-sha256"}); }
void BM_XxhsumH2(benchmark::State& st) { tool(st, {"xxhsum", "-H2"}); }

bool make_write_file() {
  g_wpath = g_path + ".w";
  const int fd = ::open(g_wpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> z(kMiB, 1);
  bool ok = true;
  for (int64_t off = 0; off < file_bytes() && ok; off += kMiB) {
    ok = ::write(fd, z.data(), kMiB) == static_cast<ssize_t>(kMiB);
  }
  ::close(fd);
  return ok;
}

void make_loop() {
  g_loop_img = g_path + ".loop";
  const int fd = ::open(g_loop_img.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 64 * kMiB) != 0) return;
  ::close(fd);
  std::string out;
  if (!qv_bench::run_tool({"losetup", "--sector-size", "4096", "-f", "--show",
                           g_loop_img.c_str()},
                          &out)) {
    return;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  g_loop = out;
}

}  // namespace

BENCHMARK(BM_BdPread1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DdRead1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BdPwrite1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DdWrite1M)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BdOneByteLoop4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PwriteOneByteLoop4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BdHashSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BdHashXxh3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_XxhsumH2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BdHashBlocksSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BdHashBlocksSha256Pool)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)libblock_init();
  if (!qv_bench::make_cached_file("qv_block_", &g_path, qv_bench::file_mib(2048)) ||
      !make_write_file()) {
    std::fprintf(stderr, "cannot write the test files under %s\n", g_path.c_str());
    if (!g_path.empty()) ::unlink(g_path.c_str());
    if (!g_wpath.empty()) ::unlink(g_wpath.c_str());
    return 1;
  }
  make_loop();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_loop.empty()) (void)qv_bench::run_tool({"losetup", "-d", g_loop.c_str()});
  ::unlink(g_loop_img.c_str());
  ::unlink(g_wpath.c_str());
  ::unlink(g_path.c_str());
  return 0;
}
