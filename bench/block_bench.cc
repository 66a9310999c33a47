// The block-device layer against the plain tools on the same cached file, each row taking turns
// over rounds (bench_rounds.h), both sides measured the same way:
// - as whole processes (this program started again as our side, bench_self.h): sequential 1 MiB
//   reads of the file against `dd of=/dev/null bs=1M`, 1 MiB writes against `dd conv=notrunc`,
//   and hashing a window (SHA-256, XXH3-128) against `openssl dgst -sha256` and `xxhsum -H2`
//   over the whole file, and against the reads alone (`dd bs=256K`), the limit of a hash;
// - in this process: one-byte unaligned writes through the read-modify-write path of a
//   4096-byte-sector loop device against pwrite on the same device, and the per-block SHA-256 of
//   a window in pool mode against single-thread mode;
// - the stack of layers against an earlier build (QV_BENCH_BEFORE: the path of that build's
//   block_bench, built from this source): sequential 1 MiB reads of the plain file, through a
//   window, through the cipher and through both, each side timing its reads after its open.
//
// The file is QV_BENCH_FILE_MIB MiB (2048 unless set) of random bytes under TMPDIR or /tmp, read
// once before the first measurement. The window starts 1 MiB in ("sector_offset=2048"); a hash
// row's cost is per byte each side read, so the tools' extra MiB does not count against them.
// The loop device needs root; without one the one-byte row is skipped with the reason.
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
constexpr int64_t kMiB = 1 << 20;
constexpr const char* kWindow = "?sector_offset=2048";
constexpr const char* kKey =
    "alg=aes&key=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

int64_t file_bytes() { return static_cast<int64_t>(qv_bench::file_mib(2048)) * kMiB; }

bd_dev* open_or_die(const std::string& path, uint32_t flags) {
  pl_errp e{};
  bd_dev* d = bd_open2(path.c_str(), flags, &e);
  if (d == nullptr) qv_bench::die("open " + path + ": " + e.msg);
  return d;
}

// ---- Our sides as processes of their own ----

// "read PATH": the device in 1 MiB requests.
int side_read(const std::vector<std::string>& a) {
  if (a.size() != 1) return 1;
  bd_dev* d = open_or_die(a[0], OS_PF_RO);
  std::vector<uint8_t> buf(kMiB);
  const int64_t len = bd_size(d);
  for (int64_t off = 0; off < len; off += kMiB) {
    if (bd_pread(d, buf.data(), kMiB, off) <= 0) return 1;
  }
  return bd_close(d) == 0 ? 0 : 1;
}

// "write PATH": zeros over the device in 1 MiB requests.
int side_write(const std::vector<std::string>& a) {
  if (a.size() != 1) return 1;
  bd_dev* d = open_or_die(a[0], OS_PF_RW);
  std::vector<uint8_t> buf(kMiB, 0);
  const int64_t len = bd_size(d);
  for (int64_t off = 0; off < len; off += kMiB) {
    if (bd_pwrite(d, buf.data(), kMiB, off) != kMiB) return 1;
  }
  return bd_close(d) == 0 ? 0 : 1;
}

// "hash FLAGS PATH": one job over the device in 64 MiB chunks of 1 MiB blocks; prints the first
// result of the flags in hexadecimal, as the tools do.
int side_hash(const std::vector<std::string>& a) {
  if (a.size() != 2) return 1;
  const uint32_t flags = static_cast<uint32_t>(std::strtoul(a[0].c_str(), nullptr, 0));
  bd_dev* d = open_or_die(a[1], OS_PF_RO);
  const int64_t len = bd_size(d);
  bd_hash_param p{};
  p.flags = flags;
  p.block_size = kMiB;
  if (bd_hash_open(d, &p) != 0) return 1;
  for (int64_t off = 0; off < len; off += 64 * kMiB) {
    if (bd_hash_cal(d, off, std::min<int64_t>(64 * kMiB, len - off), nullptr, 0) != 0) return 1;
  }
  uint8_t out[64];
  const size_t n = flags == FILE_HASH_SHA256 ? 32 : 16;
  if (bd_hash_final(d, flags, out, n) != 0) return 1;
  for (size_t i = 0; i < n; ++i) std::printf("%02x", out[i]);
  std::printf("  %s\n", a[1].c_str());
  return bd_close(d) == 0 ? 0 : 1;
}

// "read_pass PATH": the device in 1 MiB requests, twice; prints the seconds from the end of the
// open to the end of the reads, so that a row compares the reads alone.
int side_read_pass(const std::vector<std::string>& a) {
  if (a.size() != 1) return 1;
  bd_dev* d = open_or_die(a[0], OS_PF_RO);
  std::vector<uint8_t> buf(kMiB);
  const int64_t len = bd_size(d);
  const auto t0 = qv_bench::clk::now();
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t off = 0; off < len; off += kMiB) {
      if (bd_pread(d, buf.data(), kMiB, off) <= 0) return 1;
    }
  }
  std::printf("%.9f\n", qv_bench::seconds_since(t0));
  return bd_close(d) == 0 ? 0 : 1;
}

const qv_bench::self_side reg_read{"read", side_read};
const qv_bench::self_side reg_write{"write", side_write};
const qv_bench::self_side reg_hash{"hash", side_hash};
const qv_bench::self_side reg_read_pass{"read_pass", side_read_pass};

qv_bench::compare_spec file_spec(const char* what, double target = 0) {
  return {.what = what, .target = target, .rounds = 5, .warm_up = true,
          .amount = static_cast<double>(file_bytes()) / 1e9, .unit = "GB/s"};
}

// ---- Whole processes against the tools ----

void BM_read(benchmark::State& st) {
  qv_bench::compare(st, file_spec("1 MiB reads as a whole process vs dd bs=1M"),
                    qv_bench::process_side("ours", qv_bench::self_argv("read", {g_path})),
                    qv_bench::process_side("dd", {"dd", "if=" + g_path, "of=/dev/null", "bs=1M",
                                                  "status=none"}));
}

void BM_write(benchmark::State& st) {
  const std::string count = "count=" + std::to_string(file_bytes() / kMiB);
  qv_bench::compare(st, file_spec("1 MiB writes as a whole process vs dd conv=notrunc"),
                    qv_bench::process_side("ours", qv_bench::self_argv("write", {g_wpath})),
                    qv_bench::process_side("dd", {"dd", "if=/dev/zero", "of=" + g_wpath, "bs=1M",
                                                  count, "conv=notrunc", "status=none"}));
}

// Our hash of the window against the tool over the whole file, each round's cost per GB read;
// the digests must agree with a job over the whole file.
void hash_row(benchmark::State& st, const char* what, uint32_t flags,
              std::vector<std::string> tool, double target) {
  const double window_gb = static_cast<double>(file_bytes() - kMiB) / 1e9;
  const double file_gb = static_cast<double>(file_bytes()) / 1e9;
  const auto ours = qv_bench::self_argv("hash", {std::to_string(flags), g_path + kWindow});
  tool.push_back(g_path);
  auto timed = [](const std::vector<std::string>& args, double gb) {
    const double s = qv_bench::timed_process(args);
    if (s < 0) qv_bench::die(args[0] + " failed");
    return s / gb;
  };
  // The reads alone, as the tools read (dd of the file in 256 KiB blocks): the limit.
  const std::vector<std::string> reads = {"dd", "if=" + g_path, "of=/dev/null", "bs=256K",
                                          "status=none"};
  auto spec = file_spec(what);
  spec.amount = 1;  // the cost is per GB
  qv_bench::compare(st, spec,
                    {qv_bench::side{"ours", [=] { return timed(ours, window_gb); }},
                     qv_bench::side{tool[0], [=] { return timed(tool, file_gb); }, target},
                     qv_bench::side{"dd (reads alone)", [=] { return timed(reads, file_gb); }}});
  std::string ours_out;
  std::string tool_out;
  (void)qv_bench::run_args(qv_bench::self_argv("hash", {std::to_string(flags), g_path}),
                           &ours_out);
  (void)qv_bench::run_args(tool, &tool_out);
  // openssl prints "SHA2-256(PATH)= HEX", xxhsum "HEX  PATH".
  const size_t n = flags == FILE_HASH_SHA256 ? 64 : 32;
  const size_t eq = tool_out.find("= ");
  if (ours_out.compare(0, n, tool_out, eq == std::string::npos ? 0 : eq + 2, n) != 0)
    st.SkipWithError("the tool disagrees");
}
void BM_hash_sha256(benchmark::State& st) {
  hash_row(st, "SHA-256 of a window per byte vs", FILE_HASH_SHA256,
           {"openssl", "dgst", "-sha256"}, 0);
}
void BM_hash_xxh3(benchmark::State& st) {
  hash_row(st, "XXH3-128 of a window per byte vs", FILE_HASH_XXH3, {"xxhsum", "-H2"},
           0.95);
}

// ---- In this process ----

constexpr int kOneByteWrites = 20000;

void BM_one_byte_loop4k(benchmark::State& st) {
  if (g_loop.empty()) {
    st.SkipWithError("no loop device (needs root)");
    return;
  }
  bd_dev* d = open_or_die(g_loop, OS_PF_RW);
  if (bd_sector_size(d) != 4096) qv_bench::die("the loop device's sectors are not 4096 bytes");
  const int fd = ::open(g_loop.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) qv_bench::die("open " + g_loop);
  // The same offsets and bytes on both sides.
  auto writes = [](auto&& write_one) {
    uint64_t x = 1;
    for (int i = 0; i < kOneByteWrites; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const int64_t off = static_cast<int64_t>((x >> 20) % (64 * kMiB - 1)) | 1;
      const uint8_t b = static_cast<uint8_t>(x);
      if (!write_one(b, off)) qv_bench::die("one-byte write failed");
    }
  };
  qv_bench::compare(
      st,
      {.what = "one-byte writes, 4096-byte sectors, vs pwrite", .rounds = 5, .warm_up = true,
       .amount = kOneByteWrites, .unit = "writes/s"},
      qv_bench::timed_side("ours",
                           [&] {
                             writes([&](uint8_t b, int64_t off) {
                               return bd_pwrite(d, &b, 1, off) == 1;
                             });
                           }),
      qv_bench::timed_side("pwrite", [&] {
        writes([&](uint8_t b, int64_t off) { return ::pwrite(fd, &b, 1, off) == 1; });
      }));
  ::close(fd);
  (void)bd_close(d);
}

// The per-block SHA-256 of the window in 64 MiB chunks of 1 MiB blocks.
void hash_blocks(uint8_t pool) {
  bd_dev* d = open_or_die(g_path + kWindow, OS_PF_RO);
  const int64_t len = bd_size(d);
  bd_hash_param p{};
  p.flags = FILE_HASH_PSHA256;
  p.block_size = kMiB;
  p.pool_mode = pool;
  if (bd_hash_open(d, &p) != 0) qv_bench::die("bd_hash_open failed");
  for (int64_t off = 0; off < len; off += 64 * kMiB) {
    if (bd_hash_cal(d, off, std::min<int64_t>(64 * kMiB, len - off), nullptr, 0) != 0 ||
        bd_hash_blocks(d, nullptr, 0) != 0) {
      qv_bench::die("bd_hash_cal failed");
    }
  }
  (void)bd_close(d);
}
void BM_hash_blocks_pool(benchmark::State& st) {
  auto spec = file_spec("per-block SHA-256 of a window, pool mode vs single-thread mode");
  spec.rounds = 3;
  qv_bench::compare(st, spec, qv_bench::timed_side("pool", [] { hash_blocks(1); }),
                    qv_bench::timed_side("single", [] { hash_blocks(0); }));
}

// ---- The stack against an earlier build ----

// The seconds of a read_pass side of program on path, as it printed them.
double read_pass_seconds(const std::string& program, const std::string& path) {
  std::string out;
  if (!qv_bench::run_args({program, qv_bench::kSideFlag, "read_pass", path}, &out))
    qv_bench::die(program + " read_pass " + path + " failed");
  return std::strtod(out.c_str(), nullptr);
}

void stack_row(benchmark::State& st, const char* what, const std::string& query) {
  const char* before = std::getenv("QV_BENCH_BEFORE");
  if (before == nullptr || *before == '\0') {
    st.SkipWithError("QV_BENCH_BEFORE (an earlier build's block_bench) not set");
    return;
  }
  const std::string path = g_path + query;
  const std::string self = qv_bench::self_path();
  const std::string old = before;
  auto spec = file_spec(what);
  spec.rounds = 7;
  spec.amount = 2 * spec.amount;  // two passes a round
  qv_bench::compare(st, spec,
                    qv_bench::side{"this build", [=] { return read_pass_seconds(self, path); }},
                    qv_bench::side{"before", [=] { return read_pass_seconds(old, path); }});
}
void BM_stack_plain(benchmark::State& st) {
  stack_row(st, "1 MiB reads, plain file, this build vs before", "");
}
void BM_stack_window(benchmark::State& st) {
  stack_row(st, "1 MiB reads through a window, this build vs before", kWindow);
}
void BM_stack_cipher(benchmark::State& st) {
  stack_row(st, "1 MiB reads through the cipher, this build vs before", std::string("?") + kKey);
}
void BM_stack_window_cipher(benchmark::State& st) {
  stack_row(st, "1 MiB reads through a window and the cipher, this build vs before",
            std::string(kWindow) + "&" + kKey);
}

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

int init_block() { return libblock_init() == 0 ? 0 : 1; }

}  // namespace

BENCHMARK(BM_read)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_write)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_one_byte_loop4k)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hash_sha256)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hash_xxh3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_hash_blocks_pool)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stack_plain)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stack_window)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stack_cipher)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stack_window_cipher)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (const int side = qv_bench::run_side_if_asked(argc, argv, init_block); side >= 0) return side;
  qv_bench::controlled_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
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
  qv_bench::print_figure_table();
  benchmark::Shutdown();
  if (!g_loop.empty()) (void)qv_bench::run_tool({"losetup", "-d", g_loop.c_str()});
  ::unlink(g_loop_img.c_str());
  ::unlink(g_wpath.c_str());
  ::unlink(g_path.c_str());
  return 0;
}
