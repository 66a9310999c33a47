// Whole-file XXH3-128 and CRC-32C over one cached file, as the system hashes files through the
// whole-file reader (XXH3 in 2 MiB read chunks, its state being a heap object; CRC-32C through
// mapped windows), each beside its references in the same run: the xxHash library's own
// run-time-dispatching update fed the same chunks, and the command-line tools `xxhsum -H2` and
// `rhash --crc32c` run on the same file. A plain read of the file shows the floor of the reads.
//
// The file (QV_BENCH_FILE_MIB MiB of random bytes, 1024 unless set; under TMPDIR or /tmp) is
// written and read once before the first measurement and removed at the end. Times are wall-clock
// times, since the tools run in child processes.
#define XXH_STATIC_LINKING_ONLY
#include <benchmark/benchmark.h>
#include <xxhash.h>
#ifdef QV_HAVE_XXH_DISPATCH
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/internal/whole_file.h"
#include "libpal/hash/xxh3.h"

namespace {

std::string g_path;

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

std::string file_xxh3() {
  pl_xxh3_128_ctx* c = pl_xxh3_128_new();
  auto sink = [](void* arg, const uint8_t* p, size_t n) {
    pl_xxh3_128_update(static_cast<pl_xxh3_128_ctx*>(arg), p, n);
  };
  uint8_t out[PL_XXH3_128_DIGEST_LEN] = {};
  if (pl_hash::read_whole_file(g_path.c_str(), sink, c) != 0 || pl_xxh3_128_final(c, out) != 0)
    std::abort();
  pl_xxh3_128_free(c);
  return hex(out, sizeof out);
}

XXH128_hash_t file_xxh3_library() {
  alignas(64) XXH3_state_t s;
  (void)XXH3_128bits_reset(&s);
  auto sink = [](void* arg, const uint8_t* p, size_t n) {
#ifdef QV_HAVE_XXH_DISPATCH
    (void)XXH3_128bits_update_dispatch(static_cast<XXH3_state_t*>(arg), p, n);
#else
    (void)XXH3_128bits_update(static_cast<XXH3_state_t*>(arg), p, n);
#endif
  };
  if (pl_hash::read_whole_file(g_path.c_str(), sink, &s) != 0) std::abort();
  return XXH3_128bits_digest(&s);
}

uint32_t file_crc32c() {
  uint32_t crc = 0;
  auto sink = [](void* arg, const uint8_t* p, size_t n) {
    auto* c = static_cast<uint32_t*>(arg);
    *c = hash_crc32c(p, n, *c);
  };
  if (pl_hash::read_whole_file(g_path.c_str(), sink, &crc, sizeof crc) != 0) std::abort();
  return crc;
}

void set_bytes(benchmark::State& st) {
  st.SetBytesProcessed(st.iterations() * (static_cast<int64_t>(qv_bench::file_mib()) << 20));
}

void BM_FileRead(benchmark::State& st) {
  for (auto _ : st) {
    if (pl_hash::read_whole_file(g_path.c_str(), [](void*, const uint8_t*, size_t) {}, nullptr) != 0)
      std::abort();
  }
  set_bytes(st);
}

void BM_FileXxh3(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(file_xxh3());
  set_bytes(st);
}

void BM_FileXxh3Library(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(file_xxh3_library());
  set_bytes(st);
}

void BM_FileXxh3Tool(benchmark::State& st) {
  std::string out;
  const std::string want = file_xxh3();
  for (auto _ : st) {
    if (!qv_bench::run_tool({"xxhsum", "-H2", g_path.c_str()}, &out)) {
      st.SkipWithError("xxhsum -H2 failed");
      return;
    }
  }
  if (out.compare(0, want.size(), want) != 0) st.SkipWithError("xxhsum disagrees");
  set_bytes(st);
}

void BM_FileCrc32c(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(file_crc32c());
  set_bytes(st);
}

void BM_FileCrc32cTool(benchmark::State& st) {
  std::string out;
  char want[9];
  std::snprintf(want, sizeof want, "%08x", file_crc32c());
  for (auto _ : st) {
    if (!qv_bench::run_tool({"rhash", "--crc32c", g_path.c_str()}, &out)) {
      st.SkipWithError("rhash --crc32c failed");
      return;
    }
  }
  if (out.compare(0, 8, want) != 0) st.SkipWithError("rhash disagrees");
  set_bytes(st);
}

}  // namespace

BENCHMARK(BM_FileRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileXxh3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileXxh3Library)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileXxh3Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileCrc32c)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileCrc32cTool)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  return qv_bench::main_with_cached_file(argc, argv, "qv_file_hash_", &g_path);
}
