// The disk-image formats of the system's own next to outside tools, every row measuring both
// sides the same way and taking turns over rounds (bench_rounds.h); against the tools both are
// whole processes (this program run as our side, bench_self.h):
//   - VMDK stream writes at deflate level 6 against qemu-img's streamOptimized convert (whose
//     grains are compressed at zlib's default level, 6), with the file sizes;
//   - qvz writes (LZ4 at acceleration 17, 1 MiB blocks) against `lz4 --fast=17`;
//   - random 4 KiB qvz reads per second with the trailing index and with no index (the open then
//     walks the records; its time is shown too);
//   - VDI reads of the whole disk against `qemu-img convert -f vdi` into its null block driver
//     (qemu-img refuses /dev/null as a target).
// Data: a 2 GiB ext4 image (mke2fs -d from a tree of system files and random files, free space
// left as it is) and a 512 MiB mixed corpus (random, zero, text and program bytes in 1 MiB runs).
// QV_BENCH_ROUNDS sets the rounds (3 unless set).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "liblog/liblog.h"
#include "libpal/comm/verror.h"
#include "libpal/libpal.h"
#include "libpal/os/os_flags.h"
#include "libqvz/libqvz.h"
#include "libvdi/libvdi.h"
#include "libvmdk/libvmdk.h"

namespace {

using qv_bench::clk;
using qv_bench::die;
using qv_bench::file_size;
using qv_bench::seconds_since;
using qv_bench::warm;
namespace fs = std::filesystem;

// Copies up to budget bytes of regular files below src into dst (flattened names).
uint64_t copy_tree(const std::string& src, const std::string& dst, uint64_t budget) {
  uint64_t done = 0;
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(src, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator() && done < budget; it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const uint64_t sz = it->file_size(ec);
    if (ec || sz == 0 || sz > budget - done) continue;
    if (fs::copy_file(it->path(), dst + "/f" + std::to_string(n++), ec)) done += sz;
  }
  return done;
}

// The run's data sets, made once.
struct world {
  std::string dir;
  std::string ext4, mixed;  // raw sources
  std::map<std::string, std::string> vdi;  // VDI copies of the sources
  std::map<std::string, std::string> qvz;  // qvz images of the sources (no index)

  world() {
    dir = qv_bench::make_temp_dir("qv_image_bench_");
    make_ext4();
    make_mixed();
    for (const auto& [name, src] : sources()) {
      warm(src);
      const std::string v = dir + "/" + name + ".vdi";
      if (!qv_bench::run_tool({"qemu-img", "convert", "-f", "raw", "-O", "vdi", src.c_str(), v.c_str()}))
        die("qemu-img convert to vdi");
      warm(v);
      vdi[name] = v;
    }
  }
  ~world() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::pair<std::string, std::string>> sources() const {
    return {{"ext4", ext4}, {"mixed", mixed}};
  }

  void make_ext4() {
    const std::string tree = dir + "/tree";
    fs::create_directories(tree + "/share");
    fs::create_directories(tree + "/lib");
    fs::create_directories(tree + "/rand");
    copy_tree("/usr/share", tree + "/share", uint64_t{350} << 20);
    copy_tree("/usr/lib", tree + "/lib", uint64_t{450} << 20);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> chunk((1 << 20) / 8);
    for (int f = 0; f < 8; ++f) {
      std::ofstream out(tree + "/rand/r" + std::to_string(f), std::ios::binary);
      for (int m = 0; m < 25; ++m) {
        for (auto& w : chunk) w = rng();
        out.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
      }
    }
    ext4 = dir + "/ext4.raw";
    if (!qv_bench::run_tool({"mke2fs", "-q", "-F", "-t", "ext4", "-d", tree.c_str(), ext4.c_str(), "2G"}))
      die("mke2fs");
    std::error_code ec;
    fs::remove_all(tree, ec);
  }

  // 512 MiB in 1 MiB runs: random, zeros, text (system documentation), program bytes.
  void make_mixed() {
    auto slurp = [](const std::string& root, uint64_t want) {
      std::string all;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator() && all.size() < want; it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      all.resize(std::min<uint64_t>(all.size(), want));
      return all;
    };
    const std::string text = slurp("/usr/share/doc", uint64_t{64} << 20);
    const std::string prog = slurp("/usr/bin", uint64_t{64} << 20);
    if (text.size() < (1 << 20) || prog.size() < (1 << 20)) die("not enough system files");
    mixed = dir + "/mixed.raw";
    std::ofstream out(mixed, std::ios::binary);
    std::mt19937_64 rng(9);
    std::vector<uint64_t> rnd((1 << 20) / 8);
    const std::string zero(1 << 20, '\0');
    size_t tpos = 0, ppos = 0;
    for (int m = 0; m < 512; ++m) {
      switch (m % 4) {
        case 0:
          for (auto& w : rnd) w = rng();
          out.write(reinterpret_cast<const char*>(rnd.data()), 1 << 20);
          break;
        case 1:
          out.write(zero.data(), 1 << 20);
          break;
        case 2:
          if (tpos + (1 << 20) > text.size()) tpos = 0;
          out.write(text.data() + tpos, 1 << 20);
          tpos += 1 << 20;
          break;
        default:
          if (ppos + (1 << 20) > prog.size()) ppos = 0;
          out.write(prog.data() + ppos, 1 << 20);
          ppos += 1 << 20;
      }
    }
  }
};

world& w() {
  static world the;
  return the;
}

using qv_bench::side;

// A file's size in MiB.
double mib_of(const std::string& path) { return static_cast<double>(file_size(path)) / (1 << 20); }

// Streams a raw file through the VMDK writer.
void vmdk_ours(const std::string& src, const std::string& out) {
  (void)unlink(out.c_str());
  const uint64_t n = file_size(src);
  const std::string url = out + "?fsize=" + std::to_string(n) + "&pack_level=6";
  pl_errp e{};
  vmdk_writer* wr = vmdk_open(url.c_str(), OS_PF_WO | OS_PF_CREAT, nullptr, &e, nullptr);
  if (wr == nullptr) die(std::string("vmdk_open: ") + e.msg);
  const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  uint64_t off = 0;
  for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0; off += static_cast<uint64_t>(r))
    if (vmdk_pwrite(wr, buf.data(), static_cast<size_t>(r), static_cast<int64_t>(off)) != r) die("vmdk_pwrite");
  close(fd);
  if (vmdk_close(wr) != 0) die("vmdk_close");
}

// Our sides as processes of their own: "vmdk SRC OUT", "qvz SRC OUT", "vdi IMAGE".
int side_vmdk(const std::vector<std::string>& a) {
  if (a.size() != 2) return 1;
  vmdk_ours(a[0], a[1]);
  return 0;
}

const std::string& source(const char* name) {
  return name == std::string("ext4") ? w().ext4 : w().mixed;
}

// Whole processes: the VMDK stream writer against qemu-img's streamOptimized convert.
void BM_VmdkStreamWrite(benchmark::State& state, const char* name) {
  const std::string src = source(name);
  const std::string ours_out = w().dir + "/ours.vmdk", peer_out = w().dir + "/peer.vmdk";
  qv_bench::compare(
      state,
      {.what = (std::string("VMDK stream write of ") + name + " as a whole process vs qemu-img")
                   .c_str(),
       .target = 0.9, .rounds = 3, .amount = mib_of(src), .unit = "MiB/s"},
      qv_bench::process_side("ours", qv_bench::self_argv("vmdk", {src, ours_out})),
      side{"qemu-img", [&] {
             (void)unlink(peer_out.c_str());
             const double s = qv_bench::timed_process({"qemu-img", "convert", "-f", "raw", "-O",
                                                       "vmdk", "-o", "subformat=streamOptimized",
                                                       src, peer_out});
             if (s < 0) die("qemu-img convert to vmdk");
             return s;
           }});
  state.counters["ours_MiB"] = mib_of(ours_out);
  state.counters["qemu_MiB"] = mib_of(peer_out);
  (void)unlink(ours_out.c_str());
  (void)unlink(peer_out.c_str());
}

// Streams a raw file into a new qvz image with 1 MiB blocks.
void qvz_ours(const std::string& src, const std::string& out) {
  (void)unlink(out.c_str());
  (void)unlink((out + "_off").c_str());
  pl_errp e{};
  qvz_handle* h = qvz_open(out.c_str(), OS_PF_RW | OS_PF_CREAT, &e);
  if (h == nullptr || qvz_set_block_len(h, 1 << 20) != 0) die("qvz_open");
  const int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0;)
    if (qvz_pwrite(h, -1, buf.data(), static_cast<size_t>(r)) != r) die(std::string("qvz_pwrite: ") + e.msg);
  close(fd);
  (void)qvz_close(h);
}

int side_qvz(const std::vector<std::string>& a) {
  if (a.size() != 2) return 1;
  qvz_ours(a[0], a[1]);
  return 0;
}

// Whole processes: qvz writes against lz4 at the same acceleration.
void BM_QvzWrite(benchmark::State& state, const char* name) {
  const std::string src = source(name);
  const std::string ours_out = w().dir + "/" + name + ".qvz", peer_out = w().dir + "/peer.lz4";
  qv_bench::compare(
      state,
      {.what = (std::string("qvz write of ") + name + " as a whole process vs lz4 --fast=17")
                   .c_str(),
       .target = 0.8, .rounds = 3, .amount = mib_of(src), .unit = "MiB/s"},
      qv_bench::process_side("ours", qv_bench::self_argv("qvz", {src, ours_out})),
      qv_bench::process_side("lz4", {"lz4", "-q", "-f", "--fast=17", src, peer_out}));
  state.counters["ours_MiB"] = mib_of(ours_out);
  state.counters["lz4_MiB"] = mib_of(peer_out);
  (void)unlink(ours_out.c_str());
  (void)unlink((ours_out + "_off").c_str());
  (void)unlink(peer_out.c_str());
}

// In this process: random 4 KiB reads of the ext4 qvz image with its trailing index (a copy
// merged here) against the same image with none, whose open walks the records; the opens'
// times are shown too.
void BM_QvzRandomRead(benchmark::State& state) {
  const std::string plain = w().dir + "/plain.qvz", indexed = w().dir + "/indexed.qvz";
  qvz_ours(w().ext4, plain);
  (void)unlink((plain + "_off").c_str());
  qvz_ours(w().ext4, indexed);
  {
    pl_errp e{};
    qvz_handle* h = qvz_open(indexed.c_str(), OS_PF_RW | OS_PF_APPEND, &e);
    if (h == nullptr || qvz_woff_cache_write_to_file(h) != 0) die("merge");
    (void)qvz_close(h);
  }
  warm(plain);
  warm(indexed);
  const uint64_t size = file_size(w().ext4);
  constexpr int kReads = 20000;
  std::vector<char> buf(4096);
  std::vector<double> open_ms[2];
  const auto reads = [&](int k) {
    const std::string& img = k == 0 ? indexed : plain;
    const auto t0 = clk::now();
    pl_errp e{};
    qvz_handle* h = qvz_open(img.c_str(), OS_PF_RO, &e);
    if (h == nullptr) die("qvz_open ro");
    open_ms[k].push_back(seconds_since(t0) * 1000);
    std::mt19937_64 rng(3);
    const auto t1 = clk::now();
    for (int i = 0; i < kReads; ++i) {
      const uint64_t off = (rng() % (size / 4096)) * 4096;
      if (qvz_pread(h, static_cast<int64_t>(off), buf.data(), 4096) != 4096) die("qvz_pread");
    }
    const double s = seconds_since(t1);
    (void)qvz_close(h);
    return s;
  };
  qv_bench::compare(state,
                    {.what = "qvz random 4 KiB reads, trailing index vs none",
                     .rounds = 3, .amount = kReads, .unit = "reads/s"},
                    side{"indexed", [&] { return reads(0); }},
                    side{"no_index", [&] { return reads(1); }});
  state.counters["indexed_open_ms"] = qv_bench::median(open_ms[0]);
  state.counters["no_index_open_ms"] = qv_bench::median(open_ms[1]);
  (void)unlink(indexed.c_str());
  (void)unlink(plain.c_str());
}

void vdi_ours(const std::string& img) {
  pl_errp e{};
  vdi_handle* h = vdi_open(img.c_str(), OS_PF_RO, &e);
  if (h == nullptr) die(std::string("vdi_open: ") + e.msg);
  const int64_t size = vdi_get_size(h);
  std::vector<char> buf(1 << 20);
  volatile char sink = 0;
  for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(buf.size())));
    if (vdi_read(h, buf.data(), n) != static_cast<int64_t>(n)) die("vdi_read");
    sink = sink + buf[n - 1];
  }
  (void)vdi_close(h);
}

int side_vdi(const std::vector<std::string>& a) {
  if (a.size() != 1) return 1;
  vdi_ours(a[0]);
  return 0;
}
const qv_bench::self_side reg_vmdk{"vmdk", side_vmdk};
const qv_bench::self_side reg_qvz{"qvz", side_qvz};
const qv_bench::self_side reg_vdi{"vdi", side_vdi};

// Whole processes: the VDI reader over the whole disk against qemu-img converting it into its
// null block driver (qemu-img cannot convert onto /dev/null: "Cannot grow device files"; the
// null driver drops what is written).
void BM_VdiRead(benchmark::State& state, const char* name) {
  const std::string img = w().vdi[name];
  const std::string null_target = "driver=null-co,size=" + std::to_string(file_size(source(name)));
  qv_bench::compare(
      state,
      {.what = (std::string("VDI read of ") + name + " as a whole process vs qemu-img convert")
                   .c_str(),
       .target = 0.8, .rounds = 3, .amount = mib_of(source(name)), .unit = "MiB/s"},
      qv_bench::process_side("ours", qv_bench::self_argv("vdi", {img})),
      qv_bench::process_side("qemu-img", {"qemu-img", "convert", "-n", "-f", "vdi",
                                          "--target-image-opts", img, null_target}));
}

BENCHMARK_CAPTURE(BM_VmdkStreamWrite, ext4, "ext4")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VmdkStreamWrite, mixed, "mixed")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QvzWrite, ext4, "ext4")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QvzWrite, mixed, "mixed")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QvzRandomRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VdiRead, ext4, "ext4")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VdiRead, mixed, "mixed")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)pl_init();
  (void)log_set_level(nullptr, LV_WARN);  // the formats' debug lines would drown the table
  return qv_bench::main_with_pal(argc, argv);
}
