// Sequential positioned reads of a cached file in 1 MiB pieces: through an OS file handle
// (os_file_pread, one table call over the local driver) against a plain pread on a descriptor
// of the same file, in the same run. The 256 MiB file is written under /tmp, read once to bring
// it into the page cache, and removed when the run ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "libpal/libpal.h"
#include "libpal/os/os_file.h"

namespace {

constexpr size_t kFileSize = 256u << 20;
constexpr size_t kPiece = 1u << 20;
std::string g_path;

bool make_file() {
  char tmpl[] = "/tmp/qv_os_file_bench_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return false;
  g_path = tmpl;
  std::vector<uint8_t> piece(kPiece);
  for (size_t i = 0; i < piece.size(); i++) piece[i] = static_cast<uint8_t>(i * 131 + 7);
  bool ok = true;
  for (size_t off = 0; ok && off < kFileSize; off += kPiece) {
    ok = pwrite(fd, piece.data(), kPiece, static_cast<off_t>(off)) == static_cast<ssize_t>(kPiece);
  }
  for (size_t off = 0; ok && off < kFileSize; off += kPiece) {
    ok = pread(fd, piece.data(), kPiece, static_cast<off_t>(off)) == static_cast<ssize_t>(kPiece);
  }
  close(fd);
  return ok;
}

void BM_OsFilePread(benchmark::State& st) {
  os_file* f = os_file_open(g_path.c_str(), OS_PF_RO);
  if (f == nullptr) {
    st.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> buf(kPiece);
  int64_t off = 0;
  for (auto _ : st) {
    const int64_t n = os_file_pread(f, buf.data(), kPiece, off);
    benchmark::DoNotOptimize(n);
    off = off + static_cast<int64_t>(kPiece) >= static_cast<int64_t>(kFileSize)
              ? 0
              : off + static_cast<int64_t>(kPiece);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kPiece));
  (void)os_file_close(f);
}
BENCHMARK(BM_OsFilePread);

void BM_PlainPread(benchmark::State& st) {
  const int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    st.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> buf(kPiece);
  off_t off = 0;
  for (auto _ : st) {
    const ssize_t n = pread(fd, buf.data(), kPiece, off);
    benchmark::DoNotOptimize(n);
    off = off + static_cast<off_t>(kPiece) >= static_cast<off_t>(kFileSize)
              ? 0
              : off + static_cast<off_t>(kPiece);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kPiece));
  close(fd);
}
BENCHMARK(BM_PlainPread);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  if (!make_file()) {
    if (!g_path.empty()) unlink(g_path.c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(g_path.c_str());
  return 0;
}
