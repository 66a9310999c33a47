// Sequential positioned reads of a cached file in 1 MiB pieces: through an OS file handle
// (os_file_pread, one table call over the local driver) against a plain pread on a descriptor
// of the same file, in this process, taking turns over rounds (bench_rounds.h). The 256 MiB file is written under /tmp, read once to bring
// it into the page cache, and removed when the run ends.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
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

// One pass over the file in kPiece reads a round, through the handle and plainly.
void BM_Pread(benchmark::State& st) {
  os_file* f = os_file_open(g_path.c_str(), OS_PF_RO);
  const int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f == nullptr || fd < 0) qv_bench::die("open failed");
  std::vector<uint8_t> buf(kPiece);
  qv_bench::compare(
      st,
      {.what = "1 MiB preads of a cached file, os_file_pread vs pread", .rounds = 9,
       .amount = static_cast<double>(kFileSize >> 20), .unit = "MiB/s"},
      qv_bench::timed_side("handle",
                           [&] {
                             for (size_t off = 0; off < kFileSize; off += kPiece)
                               benchmark::DoNotOptimize(
                                   os_file_pread(f, buf.data(), kPiece, static_cast<int64_t>(off)));
                           }),
      qv_bench::timed_side("plain", [&] {
        for (size_t off = 0; off < kFileSize; off += kPiece)
          benchmark::DoNotOptimize(pread(fd, buf.data(), kPiece, static_cast<off_t>(off)));
      }));
  close(fd);
  (void)os_file_close(f);
}
BENCHMARK(BM_Pread)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = make_file() ? qv_bench::main_with_pal(argc, argv) : 1;
  if (!g_path.empty()) unlink(g_path.c_str());
  return rc;
}
