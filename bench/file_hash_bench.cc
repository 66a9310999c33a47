// Whole-file XXH3-128 and CRC-32C over one cached file, as the system hashes files through the
// whole-file reader (XXH3 in 2 MiB read chunks, its state being a heap object; CRC-32C through
// mapped windows), each beside its references measured the same way, taking turns over rounds
// (bench_rounds.h): in this process the xxHash library's own run-time-dispatching update fed the
// same chunks, and a plain read of the file (the floor of the reads); as whole processes (this
// program run as our side, bench_self.h) the command-line tools `xxhsum -H2` and
// `rhash --crc32c` on the same file.
//
// The file (QV_BENCH_FILE_MIB MiB of random bytes, 1024 unless set; under TMPDIR or /tmp) is
// written and read once before the first measurement and removed at the end.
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
#include <vector>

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

using qv_bench::side;

void read_only() {
  if (pl_hash::read_whole_file(g_path.c_str(), [](void*, const uint8_t*, size_t) {}, nullptr) != 0)
    std::abort();
}

// Our sides as processes of their own, printing the digest as the tools do: "xxh3 PATH",
// "crc32c PATH".
int side_xxh3(const std::vector<std::string>& a) {
  if (a.size() != 1) return 1;
  g_path = a[0];
  std::printf("%s  %s\n", file_xxh3().c_str(), g_path.c_str());
  return 0;
}
int side_crc32c(const std::vector<std::string>& a) {
  if (a.size() != 1) return 1;
  g_path = a[0];
  std::printf("%08x  %s\n", file_crc32c(), g_path.c_str());
  return 0;
}
const qv_bench::self_side reg_xxh3{"xxh3", side_xxh3};
const qv_bench::self_side reg_crc32c{"crc32c", side_crc32c};

qv_bench::compare_spec file_spec(const char* what) {
  return {.what = what, .rounds = 5, .amount = static_cast<double>(qv_bench::file_mib()),
          .unit = "MiB/s"};
}

// In this process: the whole-file XXH3-128 against the xxHash library fed the same chunks and
// against the plain reads alone.
void BM_FileXxh3(benchmark::State& st) {
  qv_bench::compare(st, file_spec("whole-file XXH3-128 vs"),
                    {qv_bench::timed_side("ours", [] { benchmark::DoNotOptimize(file_xxh3()); }),
                     qv_bench::timed_side("library",
                                          [] { benchmark::DoNotOptimize(file_xxh3_library()); }),
                     qv_bench::timed_side("read", read_only)});
}

// In this process: the whole-file CRC-32C against the plain reads alone.
void BM_FileCrc32c(benchmark::State& st) {
  qv_bench::compare(st, file_spec("whole-file CRC-32C vs plain reads"),
                    qv_bench::timed_side("ours", [] { benchmark::DoNotOptimize(file_crc32c()); }),
                    qv_bench::timed_side("read", read_only));
}

// Whole processes: ours against the tool, whose digest must agree.
void tool_row(benchmark::State& st, const char* what, const char* side_name,
              std::vector<std::string> tool, size_t digest_len) {
  std::string ours_out, tool_out;
  const auto ours = qv_bench::self_argv(side_name, {g_path});
  tool.push_back(g_path);
  const auto timed = [](const std::vector<std::string>& args, std::string* out) {
    const double s = qv_bench::timed_process(args, out);
    if (s < 0) qv_bench::die(args[0] + " failed");
    return s;
  };
  qv_bench::compare(st, file_spec(what),
                    side{"ours", [&] { return timed(ours, &ours_out); }},
                    side{tool[0], [&] { return timed(tool, &tool_out); }});
  if (ours_out.compare(0, digest_len, tool_out, 0, digest_len) != 0)
    st.SkipWithError("the tool disagrees");
}
void BM_FileXxh3Tool(benchmark::State& st) {
  tool_row(st, "whole-file XXH3-128 as a whole process vs xxhsum -H2", "xxh3", {"xxhsum", "-H2"},
           32);
}
void BM_FileCrc32cTool(benchmark::State& st) {
  tool_row(st, "whole-file CRC-32C as a whole process vs rhash --crc32c", "crc32c",
           {"rhash", "--crc32c"}, 8);
}

}  // namespace

BENCHMARK(BM_FileXxh3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileXxh3Tool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCrc32c)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileCrc32cTool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  return qv_bench::main_with_cached_file(argc, argv, "qv_file_hash_", &g_path);
}
