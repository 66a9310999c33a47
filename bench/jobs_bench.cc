// File jobs over one cached file, each beside a reference measured the same way, taking turns
// over rounds (bench_rounds.h): the hashing job in single-thread mode (SHA-256, XXH3-128; 2 MiB
// blocks, the reader's size, and for XXH3-128 also 1 MiB blocks, both read straight into the
// blocks) as a whole process (this program run as our side, bench_self.h) against
// `openssl dgst -sha256` and `xxhsum -H2` on the same file; in this process, the per-block job
// (SHA-256 per 1 MiB block) on a pool of one worker per processor against a pool of one worker,
// and byte counting on one thread against plain reads of the file.
//
// The file (QV_BENCH_FILE_MIB MiB of random bytes, 1024 unless set; under TMPDIR or /tmp) is
// written and read once before the first measurement and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

using qv_bench::side;

// Our sides as processes of their own: "hash PATH FLAGS BLOCK" (one job in single-thread mode).
int side_hash(const std::vector<std::string>& a) {
  if (a.size() != 3) return 1;
  g_path = a[0];
  g_size = static_cast<int64_t>(qv_bench::file_size(g_path));
  return hash_file(static_cast<uint32_t>(std::stoul(a[1])), static_cast<uint32_t>(std::stoul(a[2])),
                   0, nullptr)
             ? 0
             : 1;
}
const qv_bench::self_side reg_hash{"hash", side_hash};

side job_process(uint32_t flags, uint32_t block) {
  return qv_bench::process_side(
      "job", qv_bench::self_argv("hash", {g_path, std::to_string(flags), std::to_string(block)}));
}

qv_bench::compare_spec file_spec(const char* what, double target = 0) {
  return {.what = what, .target = target, .rounds = 5,
          .amount = static_cast<double>(g_size >> 20), .unit = "MiB/s"};
}

// Whole processes: the SHA-256 job against openssl dgst.
void BM_JobSha256(benchmark::State& st) {
  qv_bench::compare(st, file_spec("SHA-256 job as a whole process vs openssl dgst -sha256"),
                    job_process(FILE_HASH_SHA256, 2 << 20),
                    qv_bench::process_side("openssl", {"openssl", "dgst", "-sha256", g_path}));
}

// Whole processes: the XXH3-128 job in blocks of st.range(0) bytes (the reader's size, and half
// of it) against xxhsum -H2.
void BM_JobXxh3(benchmark::State& st) {
  qv_bench::compare(st, file_spec("XXH3-128 job as a whole process vs xxhsum -H2"),
                    job_process(FILE_HASH_XXH3, static_cast<uint32_t>(st.range(0))),
                    qv_bench::process_side("xxhsum", {"xxhsum", "-H2", g_path}));
}

// In this process: per-block SHA-256 on a pool of one worker per processor against a pool of
// one worker.
void BM_JobPerBlockPool(benchmark::State& st) {
  thread_pool_param every{0, "bench_pool", nullptr}, one{1, "bench_one", nullptr};
  thread_pool* pools[2] = {thread_pool_init(&every), thread_pool_init(&one)};
  const auto pooled = [](const char* name, thread_pool* pool) {
    return qv_bench::timed_side(name, [pool] {
      if (!hash_file(FILE_HASH_PSHA256, 1 << 20, 1, pool)) qv_bench::die("job failed");
    });
  };
  qv_bench::compare(st, file_spec("per-block SHA-256, pool of every processor vs one worker"),
                    pooled("every_cpu", pools[0]), pooled("one", pools[1]));
  for (thread_pool* p : pools) thread_ctx_exit(p);
}

// In this process: byte counting on one thread (bytes per second) against a plain read of the
// same file in the same pieces, the floor of any pass over it.
void BM_ByteCount(benchmark::State& st) {
  std::vector<uint8_t> buf(64 << 20);
  qv_bench::compare(st, file_spec("byte count on one thread vs plain reads"),
                    qv_bench::timed_side("count",
                                         [] {
                                           uint64_t c[257];
                                           bcount_stats s;
                                           if (file_bcount_file(g_path.c_str(), 64 << 20, c, &s) != 0)
                                             qv_bench::die("count failed");
                                         }),
                    qv_bench::timed_side("read", [&buf] {
                      const int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
                      while (::read(fd, buf.data(), buf.size()) > 0) {
                      }
                      ::close(fd);
                    }));
}

}  // namespace

BENCHMARK(BM_JobSha256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobXxh3)->Arg(2 << 20)->Arg(1 << 20)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobPerBlockPool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteCount)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  g_size = static_cast<int64_t>(qv_bench::file_mib()) << 20;
  return qv_bench::main_with_cached_file(argc, argv, "qv_jobs_", &g_path);
}
