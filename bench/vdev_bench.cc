// Virtual devices and the device listing against the system's own tools, both sides as whole
// processes (this program run as our side, bench_self.h) taking turns over rounds
// (bench_rounds.h):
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
constexpr int kRounds = 5;
std::string g_file;
std::string g_desc;
std::vector<std::string> g_loops;
std::vector<std::string> g_loop_files;

using qv_bench::side;

// Our sides as processes of their own, each with the virtual devices of DESC: "read DESC NAME"
// (kTotal bytes of NAME in kPiece reads through the OS file layer), "list DESC" (one listing of
// the host's devices).
int side_read(const std::vector<std::string>& a) {
  if (a.size() != 2 || vdev_init(a[0].c_str()) != 0) return 1;
  std::vector<uint8_t> buf(kPiece);
  os_file* f = os_file_open(a[1].c_str(), OS_PF_RO);
  if (f == nullptr) return 1;
  int64_t done = 0;
  while (done < kTotal) {
    const int64_t n = os_file_read(f, buf.data(), kPiece);
    if (n <= 0) break;
    done += n;
  }
  (void)os_file_close(f);
  return done == kTotal ? 0 : 1;
}
int side_list(const std::vector<std::string>& a) {
  if (a.size() != 1 || vdev_init(a[0].c_str()) != 0) return 1;
  char* text = lsblk_list_all();
  const bool ok = text != nullptr && std::fputs(text, stdout) >= 0;
  os_free(text);
  return ok ? 0 : 1;
}
const qv_bench::self_side reg_read{"read", side_read};
const qv_bench::self_side reg_list{"list", side_list};

qv_bench::compare_spec gib_spec(const char* what) {
  return {.what = what, .rounds = kRounds, .amount = static_cast<double>(kTotal >> 20),
          .unit = "MiB/s"};
}

// Whole processes: 1 GiB of the "file" device over the cached file against dd of the file.
void BM_FileRead(benchmark::State& st) {
  qv_bench::compare(st, gib_spec("1 GiB from a file virtual device as a whole process vs dd"),
                    qv_bench::process_side("ours", qv_bench::self_argv("read", {g_desc, g_file})),
                    qv_bench::process_side("dd", {"dd", "if=" + g_file, "of=/dev/null", "bs=1M",
                                                  "status=none"}));
}
// Whole processes: 1 GiB of the "zero" device against dd of /dev/zero.
void BM_ZeroRead(benchmark::State& st) {
  qv_bench::compare(
      st, gib_spec("1 GiB from a zero virtual device as a whole process vs dd /dev/zero"),
      qv_bench::process_side("ours", qv_bench::self_argv("read", {g_desc, "/dev/qv_bench_zero"})),
      qv_bench::process_side("dd", {"dd", "if=/dev/zero", "of=/dev/null", "bs=1M", "count=1024",
                                    "status=none"}));
}
// Whole processes: one listing of the host's devices against lsblk -b -P.
void BM_List(benchmark::State& st) {
  qv_bench::compare(st,
                    {.what = "device listing as a whole process, time vs lsblk -b -P",
                     .rounds = kRounds, .as_time = true},
                    qv_bench::process_side("ours", qv_bench::self_argv("list", {g_desc})),
                    qv_bench::process_side("lsblk", {"lsblk", "-b", "-P"}));
  st.counters["loops"] = static_cast<double>(g_loops.size());
}
BENCHMARK(BM_FileRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeroRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  if (!g_desc.empty()) ::unlink(g_desc.c_str());
  if (!g_file.empty()) ::unlink(g_file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (const int side = qv_bench::run_side_if_asked(argc, argv); side >= 0) return side;
  qv_bench::controlled_env();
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
  make_loops();
  benchmark::RunSpecifiedBenchmarks();
  qv_bench::print_figure_table();
  benchmark::Shutdown();
  cleanup();
  return 0;
}
