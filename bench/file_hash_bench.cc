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
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>
#ifdef QV_HAVE_XXH_DISPATCH
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/crc.h"
#include "libpal/hash/internal/whole_file.h"
#include "libpal/hash/xxh3.h"

extern char** environ;

namespace {

std::string g_path;

bool make_file() {
  const char* mib_env = std::getenv("QV_BENCH_FILE_MIB");
  const size_t mib = mib_env != nullptr ? std::strtoul(mib_env, nullptr, 10) : 1024;
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/qv_file_hash_XXXXXX";
  int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return false;
  g_path = templ;
  std::vector<uint64_t> chunk((1u << 20) / 8);
  std::mt19937_64 rng(1);
  bool ok = true;
  for (size_t i = 0; i < mib && ok; ++i) {
    for (auto& w : chunk) w = rng();
    ok = ::write(fd, chunk.data(), 1u << 20) == (1 << 20);
  }
  ::close(fd);
  // One read so that every measurement finds the file in the page cache.
  ok = ok && pl_hash::read_whole_file(g_path.c_str(), [](void*, const uint8_t*, size_t) {},
                                      nullptr) == 0;
  return ok;
}

// Runs argv with its standard output in *out; true when it exits 0.
bool run_tool(const std::vector<const char*>& argv, std::string* out) {
  int pipe_fd[2];
  if (::pipe2(pipe_fd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipe_fd[1], 1);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipe_fd[1]);
  if (rc != 0) {
    ::close(pipe_fd[0]);
    return false;
  }
  out->clear();
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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
  const char* mib_env = std::getenv("QV_BENCH_FILE_MIB");
  const int64_t mib = mib_env != nullptr ? std::strtol(mib_env, nullptr, 10) : 1024;
  st.SetBytesProcessed(st.iterations() * (mib << 20));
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
    if (!run_tool({"xxhsum", "-H2", g_path.c_str()}, &out)) {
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
    if (!run_tool({"rhash", "--crc32c", g_path.c_str()}, &out)) {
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!make_file()) {
    std::fprintf(stderr, "cannot write the test file %s\n", g_path.c_str());
    if (!g_path.empty()) ::unlink(g_path.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(g_path.c_str());
  return 0;
}
