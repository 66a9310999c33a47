// The streamOptimized VMDK writer against outside readers: qemu-img checks, compares and maps the
// streams we write (at deflate levels 0 and 6), and the libyal VMDK library reads the same bytes.
// Resumed streams (closed unfinished, or killed with SIGKILL in a resumed session) finish into
// identical images; the header, layout and refusals are checked byte by byte.
#include "libvmdk/libvmdk.h"

#include <gtest/gtest.h>
#include <libvmdk.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_flags.h"
#include "support/emulator.h"
#include "support/fork_child.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kW = OS_PF_WO | OS_PF_CREAT;
constexpr uint64_t kGrain = 65536;

std::string url(const std::string& path, uint64_t fsize, int level = -1) {
  std::string u = path + "?fsize=" + std::to_string(fsize);
  if (level >= 0) u += "&pack_level=" + std::to_string(level);
  return u;
}

// Data with random grains, all-zero grains and compressible grains.
std::string make_src(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t g = 0; g * kGrain < n; ++g) {
    const size_t end = std::min<size_t>(n, (g + 1) * kGrain);
    const unsigned kind = g % 4;
    for (size_t i = g * kGrain; i < end; ++i) {
      if (kind == 0) s[i] = static_cast<char>(rng());
      else if (kind == 2) s[i] = "vmdk grain "[i % 11];
      else if (kind == 3 && i % 5000 == 0) s[i] = 1;
    }
  }
  return s;
}

bool qemu_img(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> a{"qemu-img"};
  a.insert(a.end(), args.begin(), args.end());
  int st = -1;
  const std::string o = run_capture(a, &st);
  if (out != nullptr) *out = o;
  return st == 0;
}

// Writes src[from, to) in pieces of uneven sizes.
void stream(vmdk_writer* w, const std::string& src, size_t from, size_t to, unsigned seed) {
  std::mt19937 rng(seed);
  size_t off = from;
  while (off < to) {
    const size_t n = std::min<size_t>(to - off, 1 + rng() % 150000);
    ASSERT_EQ(vmdk_pwrite(w, src.data() + off, n, static_cast<int64_t>(off)),
              static_cast<int64_t>(n));
    off += n;
  }
}

// Every byte through the libyal VMDK library.
std::string libyal_read(const std::string& path) {
  libvmdk_handle_t* h = nullptr;
  libvmdk_error_t* err = nullptr;
  std::string out;
  if (libvmdk_handle_initialize(&h, &err) != 1) return "<init>";
  if (libvmdk_handle_open(h, path.c_str(), LIBVMDK_OPEN_READ, &err) != 1 ||
      libvmdk_handle_open_extent_data_files(h, &err) != 1) {
    out = "<open>";
  } else {
    size64_t size = 0;
    if (libvmdk_handle_get_media_size(h, &size, &err) == 1) {
      out.resize(size);
      if (libvmdk_handle_read_buffer_at_offset(h, out.data(), size, 0, &err) !=
          static_cast<ssize_t>(size))
        out = "<read>";
    }
    (void)libvmdk_handle_close(h, &err);
  }
  libvmdk_error_free(&err);
  (void)libvmdk_handle_free(&h, nullptr);
  return out;
}

void check_with_tools(const std::string& img, const std::string& raw, const std::string& src) {
  std::string out;
  EXPECT_TRUE(qemu_img({"check", "-f", "vmdk", img}, &out)) << out;
  EXPECT_TRUE(qemu_img({"compare", "-f", "vmdk", "-F", "raw", img, raw}, &out)) << out;
  EXPECT_NE(out.find("identical"), std::string::npos) << out;
  EXPECT_TRUE(libyal_read(img) == src);
}

TEST(VmdkWrite, QemuAndLibyalReadTheStream) {
  temp_dir d;
  const std::string src = make_src(3 * 1048576 + 5 * 512, 1), raw = d.sub("src.raw");
  ASSERT_TRUE(write_file(raw, src));
  for (int level : {0, 6}) {
    SCOPED_TRACE(level);
    const std::string img = d.sub("s" + std::to_string(level) + ".vmdk");
    pl_errp e{};
    vmdk_writer* w = vmdk_open(url(img, src.size(), level).c_str(), kW, nullptr, &e, nullptr);
    ASSERT_NE(w, nullptr) << e.msg;
    EXPECT_EQ(vmdk_kind(w), VMDK_KIND_GROWING);
    stream(w, src, 0, src.size(), level);
    EXPECT_EQ(vmdk_size(w), static_cast<int64_t>(src.size()));
    char b[4];
    EXPECT_EQ(vmdk_pread(w, b, 4, 0), 0);
    ASSERT_EQ(vmdk_close(w), 0);
    check_with_tools(img, raw, src);
    // All-zero grains are holes.
    std::string map;
    ASSERT_TRUE(qemu_img({"map", "--output=json", "-f", "vmdk", img}, &map));
    EXPECT_NE(map.find("\"start\": 65536, \"length\": 65536, \"depth\": 0, \"present\": false, "
                       "\"zero\": true, \"data\": false"),
              std::string::npos)
        << map;
    // Reopened complete: kind 5, the size is fsize, no writes.
    w = vmdk_open(url(img, src.size()).c_str(), kW, nullptr, &e, nullptr);
    ASSERT_NE(w, nullptr) << e.msg;
    EXPECT_EQ(vmdk_kind(w), VMDK_KIND_COMPLETE);
    EXPECT_EQ(vmdk_size(w), static_cast<int64_t>(src.size()));
    EXPECT_EQ(vmdk_pwrite(w, src.data(), 512, static_cast<int64_t>(src.size()) - 512), -1);
    const std::string before = read_file(img);
    ASSERT_EQ(vmdk_close(w), 0);
    EXPECT_EQ(read_file(img), before);
  }
}

// The layout of a 1 MiB stream: capacity 2048, 16 grains, one table of 512 entries (4 sectors)
// after a one-sector directory at 21, grains from sector 26; a zero grain is not written, a gap
// in a grain reads as zeros, skipped grains stay unwritten.
TEST(VmdkWrite, LayoutOfASmallStream) {
  temp_dir d;
  const std::string img = d.sub("l.vmdk");
  pl_errp e{};
  vmdk_writer* w = vmdk_open(url(img, 1048576).c_str(), kW, nullptr, &e, nullptr);
  ASSERT_NE(w, nullptr);
  const std::string zeros(kGrain, '\0');
  ASSERT_EQ(vmdk_pwrite(w, zeros.data(), kGrain, 0), static_cast<int64_t>(kGrain));
  ASSERT_EQ(vmdk_pwrite(w, "abc", 3, kGrain + 10), 3);
  ASSERT_EQ(vmdk_pwrite(w, "xyz", 3, kGrain + 100), 3);
  ASSERT_EQ(vmdk_pwrite(w, "end", 3, 1048576 - 3), 3);
  EXPECT_EQ(vmdk_pwrite(w, "a", 1, 1048576), 0);
  EXPECT_EQ(vmdk_pwrite(w, "a", 1, 5), -1);
  EXPECT_STREQ(e.msg, "Only supports tail write data");
  ASSERT_EQ(vmdk_close(w), 0);
  const std::string f = read_file(img);
  ASSERT_GE(f.size(), 27u * 512);
  EXPECT_EQ(f.substr(0, 4), "KDMV");
  EXPECT_EQ(mem_get_u32(0, f.data(), 4), 3u);
  EXPECT_EQ(mem_get_u32(0, f.data(), 8), 0x30001u);
  EXPECT_EQ(mem_get_u64(0, f.data(), 12), 2048u);
  EXPECT_EQ(mem_get_u64(0, f.data(), 20), 128u);
  EXPECT_EQ(mem_get_u64(0, f.data(), 28), 1u);
  EXPECT_EQ(mem_get_u64(0, f.data(), 36), 20u);
  EXPECT_EQ(mem_get_u32(0, f.data(), 44), 512u);
  EXPECT_EQ(mem_get_u64(0, f.data(), 56), 21u);
  EXPECT_EQ(mem_get_u64(0, f.data(), 64), 26u);
  EXPECT_EQ(f.substr(73, 4), "\n \r\n");
  EXPECT_EQ(mem_get_u16(0, f.data(), 77), 1);
  EXPECT_EQ(mem_get_u64(0, f.data(), 79), 0u);
  EXPECT_EQ(mem_get_u32(0, f.data(), 21 * 512), 22u);  // GD entry 0: the table
  const char* gt = f.data() + 22 * 512;
  EXPECT_EQ(mem_get_u32(0, gt, 0), 0u);   // zero grain: no data
  EXPECT_EQ(mem_get_u32(0, gt, 4), 26u);  // first grain written
  for (int g = 2; g < 15; ++g) EXPECT_EQ(mem_get_u32(0, gt, 4 * g), 0u) << g;
  EXPECT_GT(mem_get_u32(0, gt, 4 * 15), 26u);
  // The marker of grain 1: its first sector, then the length of the deflate stream.
  EXPECT_EQ(mem_get_u64(0, f.data(), 26 * 512), 128u);
  // The end-of-stream marker closes the file.
  EXPECT_EQ(f.substr(f.size() - 512), std::string(512, '\0'));
  const std::string desc = f.substr(512, 20 * 512);
  EXPECT_EQ(desc.rfind("# Disk DescriptorFile\nversion=1\n", 0), 0u);
  EXPECT_NE(desc.find("createType=\"streamOptimized\"\n"), std::string::npos);
  EXPECT_NE(desc.find("RW 2048 SPARSE \"l.vmdk\"\n"), std::string::npos);
  EXPECT_NE(desc.find("ddb.geometry.cylinders = \"1\"\n"), std::string::npos);
  std::string want(1048576, '\0');
  want.replace(kGrain + 10, 3, "abc");
  want.replace(kGrain + 100, 3, "xyz");
  want.replace(1048576 - 3, 3, "end");
  const std::string raw = d.sub("want.raw");
  ASSERT_TRUE(write_file(raw, want));
  check_with_tools(img, raw, want);
}

TEST(VmdkWrite, Cylinders) {
  EXPECT_EQ(vmdk_cylinders(16065), 1u);
  EXPECT_EQ(vmdk_cylinders(16066), 2u);
  EXPECT_EQ(vmdk_cylinders(1052819775), 65535u);
  EXPECT_EQ(vmdk_cylinders(1052819776), 65535u);
  EXPECT_EQ(vmdk_cylinders(2048), 1u);
}

// Closed after 100 KiB of 1 MiB: "kdmv" with 65536 bytes and the next free sector; reopened with
// the same fsize it continues at 65536 and refuses a write at 0; another fsize is refused.
TEST(VmdkResume, UnfinishedStreamContinues) {
  temp_dir d;
  const std::string src = make_src(1048576, 3), img = d.sub("r.vmdk"), raw = d.sub("src.raw");
  ASSERT_TRUE(write_file(raw, src));
  pl_errp e{};
  vmdk_writer* w = vmdk_open(url(img, src.size(), 6).c_str(), kW, nullptr, &e, nullptr);
  ASSERT_NE(w, nullptr);
  stream(w, src, 0, 100 * 1024, 1);
  ASSERT_EQ(vmdk_close(w), 0);
  const std::string f = read_file(img);
  EXPECT_EQ(f.substr(0, 4), "kdmv");
  EXPECT_EQ(mem_get_u64(0, f.data(), 79), 65536u);
  EXPECT_EQ(mem_get_u32(0, f.data(), 87), f.size() / 512);
  EXPECT_EQ(static_cast<uint8_t>(f[91]), 6);
  for (const uint64_t other : {uint64_t{2097152}, uint64_t{1048576 + 100}}) {
    EXPECT_EQ(vmdk_open(url(img, other).c_str(), kW, nullptr, &e, nullptr), nullptr);
    EXPECT_EQ(e.code, -147);
  }
  w = vmdk_open(url(img, src.size()).c_str(), kW, nullptr, &e, nullptr);  // level 0 asked: 6 kept
  ASSERT_NE(w, nullptr) << e.msg;
  EXPECT_EQ(vmdk_size(w), 65536);
  EXPECT_EQ(vmdk_pwrite(w, src.data(), 10, 0), -1);
  EXPECT_EQ(e.code, -2);
  stream(w, src, 65536, src.size(), 2);
  ASSERT_EQ(vmdk_close(w), 0);
  check_with_tools(img, raw, src);
}

// A resumed session killed with SIGKILL after some grains: the stream continues from its last
// clean close and finishes identical.
TEST(VmdkResume, KilledSessionResumesFromTheLastClose) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  temp_dir d;
  const std::string src = make_src(2 * 1048576 + 512, 4), img = d.sub("k.vmdk"),
                    raw = d.sub("src.raw");
  ASSERT_TRUE(write_file(raw, src));
  pl_errp e{};
  vmdk_writer* w = vmdk_open(url(img, src.size(), 1).c_str(), kW, nullptr, &e, nullptr);
  ASSERT_NE(w, nullptr);
  stream(w, src, 0, 5 * kGrain, 1);
  ASSERT_EQ(vmdk_close(w), 0);
  const qv_test::child_result r = qv_test::run_child(
      [&](int ready) {
        pl_errp ce{};
        vmdk_writer* cw = vmdk_open(url(img, src.size()).c_str(), kW, nullptr, &ce, nullptr);
        if (cw == nullptr) _exit(3);
        for (uint64_t off = 5 * kGrain; off < 20 * kGrain; off += kGrain)
          if (vmdk_pwrite(cw, src.data() + off, kGrain, static_cast<int64_t>(off)) != 65536)
            _exit(4);
        if (write(ready, "x", 1) != 1) _exit(5);
        for (;;) pause();
      },
      [](pid_t pid) { kill(pid, SIGKILL); });
  ASSERT_EQ(r.signo, SIGKILL) << r.output;
  w = vmdk_open(url(img, src.size()).c_str(), kW, nullptr, &e, nullptr);
  ASSERT_NE(w, nullptr) << e.msg;
  EXPECT_EQ(vmdk_size(w), static_cast<int64_t>(5 * kGrain));
  stream(w, src, 5 * kGrain, src.size(), 3);
  ASSERT_EQ(vmdk_close(w), 0);
  check_with_tools(img, raw, src);
}

// Opens refused: no fsize, a file of 1 to 511 bytes, a header that is not a stream of ours; and a
// grain whose sector would pass 0xFFFFFFFF fails instead of wrapping.
TEST(VmdkOpen, RefusalsAndTheSectorLimit) {
  temp_dir d;
  const std::string img = d.sub("x.vmdk");
  pl_errp e{};
  EXPECT_EQ(vmdk_open(img.c_str(), kW, nullptr, &e, nullptr), nullptr);
  EXPECT_EQ(e.code, -2);
  EXPECT_STREQ(e.msg, "Only supports read-only");
  ASSERT_TRUE(write_file(img, std::string(100, 'k')));
  EXPECT_EQ(vmdk_open(url(img, 1048576).c_str(), kW, nullptr, &e, nullptr), nullptr);
  EXPECT_EQ(e.code, -147);
  ASSERT_TRUE(write_file(img, std::string(4096, 'k')));
  EXPECT_EQ(vmdk_open(url(img, 1048576).c_str(), kW, nullptr, &e, nullptr), nullptr);
  EXPECT_EQ(vmdk_open(url(img, 1048576, 10).c_str(), kW, nullptr, &e, nullptr), nullptr);

  auto refuse = [](void*, const char*, uint32_t, pl_errp* errp) -> os_file* {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "refused by the path rules");
    return nullptr;
  };
  EXPECT_EQ(vmdk_open2(url(img, 1048576).c_str(), kW, &e, refuse, nullptr, nullptr), nullptr);
  EXPECT_STREQ(e.msg, "refused by the path rules");

  (void)unlink(img.c_str());
  vmdk_writer* w = vmdk_open(url(img, 4 * kGrain).c_str(), kW, nullptr, &e, nullptr);
  ASSERT_NE(w, nullptr);
  std::string data(4 * kGrain, '\0');
  std::mt19937 rng(9);
  for (char& c : data) c = static_cast<char>(rng());
  ASSERT_EQ(vmdk_pwrite(w, data.data(), kGrain, 0), static_cast<int64_t>(kGrain));
  ASSERT_EQ(vmdk_close(w), 0);
  std::string f = read_file(img);
  mem_set_u32(0, f.data(), 87, 0xFFFFFFF0u);
  ASSERT_TRUE(write_file(img, f));
  w = vmdk_open(url(img, 4 * kGrain).c_str(), kW, nullptr, &e, nullptr);
  ASSERT_NE(w, nullptr) << e.msg;
  ASSERT_EQ(vmdk_pwrite(w, data.data() + kGrain, kGrain, kGrain), static_cast<int64_t>(kGrain));
  EXPECT_EQ(vmdk_pwrite(w, data.data() + 2 * kGrain, kGrain, 2 * kGrain), -1);
  EXPECT_EQ(e.code, -42);
  (void)vmdk_close(w);
}

}  // namespace
