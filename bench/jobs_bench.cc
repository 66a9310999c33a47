// File jobs over one cached file, each beside a reference in the same run: the hashing job in
// single-thread mode (SHA-256, XXH3-128; 2 MiB blocks, the reader's size, and for XXH3-128 also
// 1 MiB blocks, both read straight into the blocks) against `openssl dgst -sha256` and
// `xxhsum -H2` on the same file; the per-block job (SHA-256 per 1 MiB block) on a pool of one
// worker per processor against a pool of one worker; byte counting on one thread (bytes per
// second).
//
// The file (QV_BENCH_FILE_MIB MiB of random bytes, 1024 unless set; under TMPDIR or /tmp) is
// written and read once before the first measurement and removed at the end. Times are wall-clock
// times, since the tools run in child processes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "bench_util.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"

namespace {

std::string g_path;
int64_t g_size = 0;

// One job over the whole file in 64 MiB chunks; false on any failure.
bool hash_file(uint32_t flags, uint32_t block_size, uint8_t pool_mode, thread_pool* pool) {
  os_file* f = os_file_open(g_path.c_str(), OS_PF_RO);
  if (f == nullptr) return false;
  pl_errp err{};
  file_hash_param p{};
  p.flags = flags;
  p.user = f;
  p.block_size = block_size;
  p.block_count = (64u << 20) / block_size;
  p.pool_mode = pool_mode;
  p.pool = pool;
  p.obj_size = g_size;
  file_hash* h = file_hash_open(&p, &err);
  bool ok = h != nullptr;
  for (int64_t off = 0; ok && off < g_size; off += 64 << 20) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(64 << 20, g_size - off));
    ok = file_hash_cal(h, off, n) == 0;
    if (pool_mode && ok) ok = file_hash_get_blocks(h, nullptr, 0) == 0;
  }
  uint8_t out[64];
  ok = ok && file_hash_final(h, flags, out, sizeof(out)) == 0;
  file_hash_close(h);
  (void)os_file_close(f);
  return ok;
}

void set_bytes(benchmark::State& st) {
  st.SetBytesProcessed(st.iterations() * g_size);
}

void BM_JobSha256(benchmark::State& st) {
  for (auto _ : st) {
    if (!hash_file(FILE_HASH_SHA256, 2 << 20, 0, nullptr)) st.SkipWithError("job failed");
  }
  set_bytes(st);
}

void BM_OpensslSha256Tool(benchmark::State& st) {
  for (auto _ : st) {
    if (!qv_bench::run_tool({"openssl", "dgst", "-sha256", g_path.c_str()})) st.SkipWithError("openssl");
  }
  set_bytes(st);
}

// XXH3-128 in blocks of state.range(0) bytes: the reader's size, and half of it.
void BM_JobXxh3(benchmark::State& st) {
  for (auto _ : st) {
    if (!hash_file(FILE_HASH_XXH3, static_cast<uint32_t>(st.range(0)), 0, nullptr)) {
      st.SkipWithError("job failed");
    }
  }
  set_bytes(st);
}

void BM_Xxh3Tool(benchmark::State& st) {
  for (auto _ : st) {
    if (!qv_bench::run_tool({"xxhsum", "-H2", g_path.c_str()})) st.SkipWithError("xxhsum");
  }
  set_bytes(st);
}

// Per-block SHA-256 on a pool of state.range(0) workers (0: one per processor).
void BM_JobPerBlockPool(benchmark::State& st) {
  thread_pool_param p{static_cast<int32_t>(st.range(0)), "bench_pool", nullptr};
  thread_pool* pool = thread_pool_init(&p);
  for (auto _ : st) {
    if (!hash_file(FILE_HASH_PSHA256, 1 << 20, 1, pool)) st.SkipWithError("job failed");
  }
  thread_ctx_exit(pool);
  set_bytes(st);
}

void BM_ByteCount(benchmark::State& st) {
  for (auto _ : st) {
    uint64_t c[257];
    bcount_stats s;
    if (file_bcount_file(g_path.c_str(), 64 << 20, c, &s) != 0) st.SkipWithError("count failed");
  }
  set_bytes(st);
}

}  // namespace

BENCHMARK(BM_JobSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslSha256Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobXxh3)->Arg(2 << 20)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Xxh3Tool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JobPerBlockPool)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ByteCount)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  g_size = static_cast<int64_t>(qv_bench::file_mib()) << 20;
  return qv_bench::main_with_cached_file(argc, argv, "qv_jobs_", &g_path);
}
