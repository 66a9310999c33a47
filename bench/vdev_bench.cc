// Virtual devices and the device listing against the system's own tools, interleaved in one run
// (rounds of ours, then the tool's, three times):
//  - 1 GiB read in 1 MiB pieces from a "file" virtual device over a cached file, through the OS
//    file layer, against `dd if=FILE of=/dev/null bs=1M` on the same file;
//  - 1 GiB read from a "zero" virtual device against `dd if=/dev/zero of=/dev/null bs=1M
//    count=1024`;
//  - one listing of the host's devices with 32 extra loop devices against `lsblk -b -P` (the
//    loop devices are left out, with the reason printed, where they cannot be made).
// The cached file and the description live under TMPDIR (or /tmp) and are removed at the end,
// and so are the loop devices.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "liblsblk/lsblk.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libvdev/vdev.h"

namespace {

constexpr size_t kPiece = 1u << 20;
constexpr int64_t kTotal = int64_t{1} << 30;
constexpr int kRounds = 3;
std::string g_file;
std::string g_desc;
std::vector<std::string> g_loops;
std::vector<std::string> g_loop_files;

void read_through(benchmark::State& st, const char* name) {
  std::vector<uint8_t> buf(kPiece);
  for (auto _ : st) {
    os_file* f = os_file_open(name, OS_PF_RO);
    if (f == nullptr) {
      st.SkipWithError("open failed");
      return;
    }
    int64_t done = 0;
    while (done < kTotal) {
      const int64_t n = os_file_read(f, buf.data(), kPiece);
      if (n <= 0) break;
      done += n;
    }
    (void)os_file_close(f);
    if (done != kTotal) st.SkipWithError("short read");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kTotal);
}

void BM_VdevFileRead(benchmark::State& st) { read_through(st, g_file.c_str()); }
void BM_DdFile(benchmark::State& st) {
  const std::string in = "if=" + g_file;
  for (auto _ : st) {
    if (!qv_bench::run_tool({"dd", in.c_str(), "of=/dev/null", "bs=1M", "status=none"})) {
      st.SkipWithError("dd failed");
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kTotal);
}
void BM_VdevZeroRead(benchmark::State& st) { read_through(st, "/dev/qv_bench_zero"); }
void BM_DdZero(benchmark::State& st) {
  for (auto _ : st) {
    if (!qv_bench::run_tool({"dd", "if=/dev/zero", "of=/dev/null", "bs=1M", "count=1024",
                             "status=none"})) {
      st.SkipWithError("dd failed");
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kTotal);
}
void BM_ListAll(benchmark::State& st) {
  for (auto _ : st) {
    char* text = lsblk_list_all();
    benchmark::DoNotOptimize(text);
    os_free(text);
  }
}
void BM_Lsblk(benchmark::State& st) {
  std::string out;
  for (auto _ : st) {
    if (!qv_bench::run_tool({"lsblk", "-b", "-P"}, &out)) st.SkipWithError("lsblk failed");
  }
}

void make_loops() {
  const char* tmp = std::getenv("TMPDIR");
  for (int i = 0; i < 32; i++) {
    const std::string file =
        std::string(tmp != nullptr ? tmp : "/tmp") + "/qv_vdev_bench_loop" + std::to_string(i);
    if (!qv_bench::run_tool({"truncate", "-s", "4M", file.c_str()})) break;
    g_loop_files.push_back(file);
    std::string dev;
    if (!qv_bench::run_tool({"losetup", "-f", "--show", file.c_str()}, &dev)) {
      std::fprintf(stderr, "listing: without the 32 loop devices (losetup failed: no loop "
                           "devices or no right to make them here)\n");
      break;
    }
    while (!dev.empty() && dev.back() == '\n') dev.pop_back();
    g_loops.push_back(dev);
  }
  std::fprintf(stderr, "listing: %zu extra loop devices\n", g_loops.size());
}

void cleanup() {
  for (const std::string& d : g_loops) (void)qv_bench::run_tool({"losetup", "-d", d.c_str()});
  for (const std::string& f : g_loop_files) ::unlink(f.c_str());
  vdev_exit();
  if (!g_desc.empty()) ::unlink(g_desc.c_str());
  if (!g_file.empty()) ::unlink(g_file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  if (!qv_bench::make_cached_file("qv_vdev_bench_", &g_file, 1024)) {
    std::fprintf(stderr, "cannot write the test file\n");
    cleanup();
    return 1;
  }
  g_desc = g_file + ".json";
  const std::string desc = R"({"dev":[{"name":")" + g_file +
                           R"(","type":"file"},{"name":"/dev/qv_bench_zero","type":"zero",)"
                           R"("size":"1G"}]})";
  FILE* f = std::fopen(g_desc.c_str(), "we");
  if (f == nullptr || std::fputs(desc.c_str(), f) < 0 || std::fclose(f) != 0) {
    cleanup();
    return 1;
  }
  (void)vdev_init(g_desc.c_str());
  make_loops();
  const std::pair<const char*, void (*)(benchmark::State&)> pairs[][2] = {
      {{"VdevFileRead", BM_VdevFileRead}, {"DdFile", BM_DdFile}},
      {{"VdevZeroRead", BM_VdevZeroRead}, {"DdZero", BM_DdZero}},
      {{"ListAll", BM_ListAll}, {"Lsblk", BM_Lsblk}},
  };
  for (const auto& p : pairs) {
    for (int r = 1; r <= kRounds; r++) {
      for (const auto& b : p) {
        benchmark::RegisterBenchmark((std::string(b.first) + "/round" + std::to_string(r)).c_str(),
                                     b.second)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(0.5);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cleanup();
  return 0;
}
