// Images through the outside libraries ("smif" and "curl" drivers, through the block layer) next
// to the tools of the same libraries or formats, both sides as whole processes (this program run
// as our side, bench_self.h) taking turns over rounds (bench_rounds.h):
//   - EWF reads of the whole image (deflate "fast") against `ewfexport -u -q -t - -f raw`;
//   - EWF writes without compression against `ewfacquire -c none`;
//   - qcow2 and vhdx reads of fully written images against `qemu-img convert` into its null block
//     driver (qemu-img refuses /dev/null as a target);
//   - 1 MiB range reads over HTTP from the test's Range server on 127.0.0.1 against one
//     `curl -s -o /dev/null` of the whole file from the same server.
// Data: a 2 GiB ext4 image (mke2fs -d /usr/share); the HTTP figure uses its first 512 MiB.
// QV_BENCH_ROUNDS sets the rounds (3 unless set).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "libbd_curl/bd_curl.h"
#include "libbd_smif/bd_smif.h"
#include "libblock/bd.h"
#include "liblog/liblog.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"

namespace {

using qv_bench::clk;
using qv_bench::die;
using qv_bench::file_size;
using qv_bench::run_args;
using qv_bench::seconds_since;
using qv_bench::warm;
namespace fs = std::filesystem;

struct world {
  std::string dir, ext4, ewf, ewf_dir, qcow2, vhdx, www;
  world() {
    dir = qv_bench::make_temp_dir("qv_image_lib_bench_");
    ext4 = dir + "/ext4.raw";
    if (!run_args({"mke2fs", "-q", "-F", "-t", "ext4", "-d", "/usr/share", ext4, "2G"}))
      die("mke2fs");
    warm(ext4);
    ewf_dir = dir + "/ewf";
    fs::create_directories(ewf_dir);
    if (!run_args({"ewfacquire", "-u", "-q", "-c", "fast", "-t", ewf_dir + "/fast", ext4}))
      die("ewfacquire");
    ewf = ewf_dir + "/fast.E01";
    // Fully written: no sparse detection.
    qcow2 = dir + "/full.qcow2";
    vhdx = dir + "/full.vhdx";
    if (!run_args({"qemu-img", "convert", "-S", "0", "-f", "raw", "-O", "qcow2", ext4, qcow2}) ||
        !run_args({"qemu-img", "convert", "-S", "0", "-f", "raw", "-O", "vhdx", ext4, vhdx}))
      die("qemu-img convert");
    www = dir + "/www";
    fs::create_directories(www);
    if (!run_args(
            {"dd", "if=" + ext4, "of=" + www + "/part.img", "bs=1M", "count=512", "status=none"}))
      die("dd");
  }
  ~world() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

world& w() {
  static world the;
  return the;
}

using qv_bench::side;

double mib_of(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The whole device read through the layer, 1 MiB at a time.
void read_ours(const std::string& url) {
  pl_errp e{};
  bd_dev* d = bd_open2s(url.c_str(), OS_PF_RO | OS_PF_BDEV, nullptr, &e);
  if (d == nullptr) die("open " + url + ": " + e.msg);
  const int64_t size = bd_size(d);
  std::vector<char> buf(1 << 20);
  volatile char sink = 0;
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    const size_t n =
        static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(buf.size())));
    if (bd_pread(d, buf.data(), n, off) != static_cast<int64_t>(n))
      die(std::string("read: ") + bd_last_error(d));
    sink = sink + buf[n - 1];
  }
  (void)bd_close(d);
}

// Whole processes (this program run as our side): the EWF image read through the layer
// against ewfexport writing it raw to standard output.
void BM_EwfRead(benchmark::State& state) {
  qv_bench::compare(state,
                    {.what = "EWF read as a whole process vs ewfexport", .target = 1.0,
                     .rounds = 3, .amount = mib_of(file_size(w().ext4)), .unit = "MiB/s"},
                    qv_bench::process_side("ours", qv_bench::self_argv("read", {w().ewf})),
                    qv_bench::process_side("ewfexport", {"ewfexport", "-u", "-q", "-t", "-", "-f",
                                                         "raw", w().ewf}));
}

void ewf_write_ours(const std::string& src, const std::string& out) {
  const std::string url = out + ".E01?fsize=" + std::to_string(file_size(src));
  pl_errp e{};
  bd_dev* d = bd_open2s(url.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_BDEV, nullptr, &e);
  if (d == nullptr) die(std::string("ewf open: ") + e.msg);
  const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  int64_t off = 0;
  for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0; off += r) {
    if (bd_pwrite(d, buf.data(), static_cast<size_t>(r), off) != r)
      die(std::string("ewf write: ") + bd_last_error(d));
  }
  close(fd);
  (void)bd_close(d);
}

// Our sides as processes of their own: "read URL", "ewfwrite SOURCE OUT".
int side_read(const std::vector<std::string>& a) {
  if (a.size() != 1) return 1;
  read_ours(a[0]);
  return 0;
}
int side_ewfwrite(const std::vector<std::string>& a) {
  if (a.size() != 2) return 1;
  ewf_write_ours(a[0], a[1]);
  return 0;
}
const qv_bench::self_side reg_read{"read", side_read};
const qv_bench::self_side reg_ewfwrite{"ewfwrite", side_ewfwrite};

void remove_segments(const std::string& stem) {
  for (int i = 1; i < 10; ++i) (void)unlink((stem + ".E0" + std::to_string(i)).c_str());
}

// Whole processes: an EWF image without compression written through the layer against
// ewfacquire -c none.
void BM_EwfWrite(benchmark::State& state) {
  const std::string ours = w().dir + "/ours", peer = w().dir + "/peer";
  const auto ours_argv = qv_bench::self_argv("ewfwrite", {w().ext4, ours});
  const std::vector<std::string> peer_argv = {"ewfacquire", "-u", "-q", "-c", "none", "-t", peer,
                                              w().ext4};
  const auto timed = [](const std::string& stem, const std::vector<std::string>& args) {
    remove_segments(stem);
    const double s = qv_bench::timed_process(args);
    if (s < 0) die(args[0] + " failed");
    return s;
  };
  qv_bench::compare(state,
                    {.what = "EWF write (none) as a whole process vs ewfacquire", .target = 0.9,
                     .rounds = 3, .amount = mib_of(file_size(w().ext4)), .unit = "MiB/s"},
                    side{"ours", [&] { return timed(ours, ours_argv); }},
                    side{"ewfacquire", [&] { return timed(peer, peer_argv); }});
  remove_segments(ours);
  remove_segments(peer);
}

// Whole processes: a fully written image read through the layer against qemu-img converting it
// into its null block driver (qemu-img refuses /dev/null as a target).
void BM_QemuFormatRead(benchmark::State& state, const char* fmt) {
  const std::string img = std::string(fmt) == "qcow2" ? w().qcow2 : w().vhdx;
  warm(img);
  const std::string null_target = "driver=null-co,size=" + std::to_string(file_size(w().ext4));
  qv_bench::compare(
      state,
      {.what = (std::string(fmt) + " read as a whole process vs qemu-img convert").c_str(),
       .target = 0.8, .rounds = 3, .amount = mib_of(file_size(w().ext4)), .unit = "MiB/s"},
      qv_bench::process_side("ours", qv_bench::self_argv("read", {img})),
      qv_bench::process_side("qemu-img", {"qemu-img", "convert", "-n", "-f", fmt,
                                          "--target-image-opts", img, null_target}));
}

void BM_HttpRangeRead(benchmark::State& state) {
  const std::string port_file = w().dir + "/port";
  const char* src = std::getenv("QV_SOURCE_DIR");
  const std::string server = std::string(src != nullptr ? src : ".") + "/tests/tools/range_http.py";
  // Started with no signal blocked, so that SIGTERM ends it.
  const pid_t pid = qv_bench::spawn_tool({"python3", server.c_str(), "--root", w().www.c_str(),
                                          "--log", "/dev/null", "--port-file", port_file.c_str()});
  if (pid < 0) die("range server");
  for (int i = 0; i < 3000 && file_size(port_file) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream pf(port_file);
  std::string port;
  pf >> port;
  if (port.empty()) die("range server port");
  const std::string url = "http://127.0.0.1:" + port + "/part.img";
  warm(w().www + "/part.img");
  // Whole processes: 1 MiB range reads through the layer against one curl of the whole file.
  qv_bench::compare(state,
                    {.what = "HTTP 1 MiB range reads as a whole process vs curl", .target = 0.8,
                     .rounds = 3, .amount = mib_of(file_size(w().www + "/part.img")),
                     .unit = "MiB/s"},
                    qv_bench::process_side("ours", qv_bench::self_argv("read", {url})),
                    qv_bench::process_side("curl", {"curl", "-s", "--noproxy", "*", "-o",
                                                    "/dev/null", url}));
  kill(pid, SIGTERM);
  (void)waitpid(pid, nullptr, 0);
}

BENCHMARK(BM_EwfRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EwfWrite)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QemuFormatRead, qcow2, "qcow2")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QemuFormatRead, vhdx, "vhdx")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpRangeRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)pl_init();
  (void)log_set_level(nullptr, LV_WARN);
  pl_errp e{};
  if (bd_smif_register(&e) != 0 || bd_curl_register(&e) != 0) die(e.msg);
  return qv_bench::main_with_pal(argc, argv);
}
