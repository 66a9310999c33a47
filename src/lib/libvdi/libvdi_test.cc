// The VDI reader against images made by qemu-img (dynamic and static): whole images compared by
// SHA-256 with their raw source, reads across blocks and map pages, writes that qemu-img then
// finds identical to a shadow file, and hostile header and map values that end in their status.
#include "libvdi/libvdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_flags.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

struct closer {
  void operator()(vdi_handle* h) const { (void)vdi_close(h); }
};
using vdi_ptr = std::unique_ptr<vdi_handle, closer>;

constexpr uint64_t kMiB = 1 << 20;

// A raw disk with data in some 1 MiB blocks, zeros in others, and an odd tail.
std::string make_raw(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t b = 0; b * kMiB < n; ++b) {
    if (b % 3 == 1) continue;  // an all-zero block: left unallocated in a dynamic image
    const size_t end = std::min<size_t>(n, (b + 1) * kMiB);
    for (size_t i = b * kMiB + rng() % 4096; i < end; i += 1 + rng() % 64)
      s[i] = static_cast<char>(rng());
  }
  return s;
}

std::string sha256(const std::string& path) {
  return run_capture({"sha256sum", path}).substr(0, 64);
}

bool qemu_img(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> a{"qemu-img"};
  a.insert(a.end(), args.begin(), args.end());
  int st = -1;
  const std::string o = run_capture(a, &st);
  if (out != nullptr) *out = o;
  return st == 0;
}

std::string read_at(vdi_handle* h, uint64_t off, size_t n) {
  if (vdi_seek(h, static_cast<int64_t>(off), 0) < 0) return "<seek>";
  std::string out(n, '\x77');
  if (vdi_read(h, out.data(), n) != static_cast<int64_t>(n)) return "<read>";
  return out;
}

TEST(VdiRead, QemuImagesMatchTheirSource) {
  temp_dir d;
  const std::string src = make_raw(7 * kMiB + 3 * 512, 1), raw = d.sub("src.raw");
  ASSERT_TRUE(write_file(raw, src));
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "static" : "dynamic");
    const std::string img = d.sub(fixed ? "s.vdi" : "d.vdi");
    std::vector<std::string> args{"convert", "-f", "raw", "-O", "vdi"};
    if (fixed) args.insert(args.end(), {"-o", "static=on"});
    args.insert(args.end(), {raw, img});
    ASSERT_TRUE(qemu_img(args));
    pl_errp e{};
    vdi_ptr h(vdi_open(img.c_str(), OS_PF_RO, &e));
    ASSERT_TRUE(h) << e.msg;
    ASSERT_EQ(vdi_get_size(h.get()), static_cast<int64_t>(src.size()));
    const std::string all = read_at(h.get(), 0, src.size());
    const std::string out = d.sub("out.raw");
    ASSERT_TRUE(write_file(out, all));
    EXPECT_EQ(sha256(out), sha256(raw));
    // Reads across block boundaries, from the position.
    std::mt19937 rng(fixed ? 2 : 3);
    for (int i = 0; i < 40; ++i) {
      const uint64_t off = rng() % src.size();
      const size_t n = std::min<size_t>(1 + rng() % (kMiB + kMiB / 2), src.size() - off);
      ASSERT_EQ(read_at(h.get(), off, n), src.substr(off, n)) << off << " " << n;
    }
    EXPECT_EQ(vdi_seek(h.get(), static_cast<int64_t>(src.size()), 0), -1);
    EXPECT_EQ(vdi_seek(h.get(), static_cast<int64_t>(src.size()) - 1, 0),
              static_cast<int64_t>(src.size()) - 1);
    EXPECT_EQ(vdi_seek(h.get(), -1, 2), static_cast<int64_t>(src.size()) - 1);
    EXPECT_EQ(vdi_seek(h.get(), -2, 1), static_cast<int64_t>(src.size()) - 3);
  }
}

// A disk of more than one map page (1024 blocks): reads on both sides of the page boundary.
TEST(VdiRead, ReadsAcrossMapPages) {
  temp_dir d;
  const uint64_t size = 1030 * kMiB;
  const std::string raw = d.sub("big.raw"), img = d.sub("big.vdi");
  ASSERT_TRUE(qemu_img({"create", "-f", "raw", raw, std::to_string(size)}));
  std::mt19937 rng(4);
  std::string piece(3 * kMiB, '\0');
  for (char& c : piece) c = static_cast<char>(rng());
  {
    qv::unique_fd fd(open(raw.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(pwrite(fd.get(), piece.data(), piece.size(), 1022 * kMiB + 777), 3 * 1048576);
    ASSERT_EQ(pwrite(fd.get(), piece.data(), 5000, size - 5000), 5000);
  }
  ASSERT_TRUE(qemu_img({"convert", "-f", "raw", "-O", "vdi", raw, img}));
  pl_errp e{};
  vdi_ptr h(vdi_open(img.c_str(), OS_PF_RO, &e));
  ASSERT_TRUE(h) << e.msg;
  EXPECT_EQ(read_at(h.get(), 1022 * kMiB + 777, piece.size()), piece);
  EXPECT_EQ(read_at(h.get(), size - 5000, 5000), piece.substr(0, 5000));
  EXPECT_EQ(read_at(h.get(), 1022 * kMiB, 777), std::string(777, '\0'));
  EXPECT_EQ(read_at(h.get(), 5 * kMiB, 4096), std::string(4096, '\0'));
}

// Writes through the reader's write path give an image qemu-img finds identical to a shadow.
TEST(VdiWrite, QemuComparesWithTheShadow) {
  temp_dir d;
  std::string shadow = make_raw(5 * kMiB, 5);
  const std::string raw = d.sub("src.raw"), img = d.sub("w.vdi"), sh = d.sub("shadow.raw");
  ASSERT_TRUE(write_file(raw, shadow));
  ASSERT_TRUE(qemu_img({"convert", "-f", "raw", "-O", "vdi", raw, img}));
  pl_errp e{};
  {
    vdi_ptr h(vdi_open(img.c_str(), OS_PF_RW, &e));
    ASSERT_TRUE(h) << e.msg;
    std::mt19937 rng(6);
    for (uint64_t off : {kMiB + 100, 4 * kMiB - 10, uint64_t{0}}) {
      std::string data(70000, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      ASSERT_EQ(vdi_seek(h.get(), static_cast<int64_t>(off), 0), static_cast<int64_t>(off));
      ASSERT_EQ(vdi_write(h.get(), data.data(), data.size()), 70000);
      shadow.replace(off, data.size(), data);
    }
  }
  ASSERT_TRUE(write_file(sh, shadow));
  std::string out;
  EXPECT_TRUE(qemu_img({"compare", "-f", "vdi", "-F", "raw", img, sh}, &out)) << out;
  EXPECT_TRUE(qemu_img({"check", "-f", "vdi", img}, &out)) << out;
}

// Header values from a damaged or crafted file end the open with -147; map entries with the
// free and zero markers read as zeros, one beyond the allocated blocks is damaged data.
TEST(VdiOpen, HostileHeadersAndMapEntries) {
  temp_dir d;
  const std::string raw = d.sub("src.raw"), img = d.sub("h.vdi"), bad = d.sub("bad.vdi");
  const std::string src = make_raw(3 * kMiB, 7);
  ASSERT_TRUE(write_file(raw, src));
  ASSERT_TRUE(qemu_img({"convert", "-f", "raw", "-O", "vdi", raw, img}));
  const std::string good = read_file(img);
  const uint32_t off_blocks = mem_get_u32(0, good.data(), 340);
  struct row {
    const char* what;
    size_t off;
    int width;  // 4 or 8; 0 cuts the file at off
    uint64_t value;
  };
  const row rows[] = {
      {"short header", 511, 0, 0},
      {"signature", 64, 4, 0xbeda107e},
      {"block size 0", 376, 4, 0},
      {"block size not a power of two", 376, 4, 1000},
      {"block size below 512", 376, 4, 256},
      {"fewer map entries than blocks", 384, 4, 2},
      {"map beyond the file", 340, 4, static_cast<uint64_t>(good.size()) - 4},
      {"map inside the header", 340, 4, 100},
      {"per-block extra data", 380, 4, 16},
      {"disk size beyond 63 bits", 368, 8, ~uint64_t{0}},
      {"map of 2^32 - 1 entries", 384, 4, 0xFFFFFFFFu},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string b = good;
    if (r.width == 0) b.resize(r.off);
    if (r.width == 4) mem_set_u32(0, b.data(), r.off, static_cast<uint32_t>(r.value));
    if (r.width == 8) mem_set_u64(0, b.data(), r.off, r.value);
    ASSERT_TRUE(write_file(bad, b));
    pl_errp e{};
    EXPECT_EQ(vdi_open(bad.c_str(), OS_PF_RO, &e), nullptr);
    EXPECT_EQ(e.code, -147);
  }
  // The image opens through the caller's opener, and its refusal is the open's.
  auto refuse = [](void*, const char*, uint32_t, pl_errp* errp) -> os_file* {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "refused by the path rules");
    return nullptr;
  };
  {
    pl_errp e{};
    EXPECT_EQ(vdi_open2(img.c_str(), OS_PF_RO, &e, refuse, nullptr, nullptr), nullptr);
    EXPECT_STREQ(e.msg, "refused by the path rules");
  }
  // Map entries: 0: zero marker, 1: free marker, 2: beyond the allocated blocks.
  std::string b = good;
  const uint32_t allocated = mem_get_u32(0, good.data(), 388);
  mem_set_u32(0, b.data(), off_blocks + 0, VDI_BLOCK_ZERO);
  mem_set_u32(0, b.data(), off_blocks + 4, VDI_BLOCK_FREE);
  mem_set_u32(0, b.data(), off_blocks + 8, allocated);
  ASSERT_TRUE(write_file(bad, b));
  pl_errp e{};
  vdi_ptr h(vdi_open(bad.c_str(), OS_PF_RO, &e));
  ASSERT_TRUE(h) << e.msg;
  EXPECT_EQ(read_at(h.get(), 0, 2 * kMiB), std::string(2 * kMiB, '\0'));
  std::string buf(10, '\0');
  ASSERT_EQ(vdi_seek(h.get(), 2 * kMiB, 0), static_cast<int64_t>(2 * kMiB));
  EXPECT_EQ(vdi_read(h.get(), buf.data(), buf.size()), -1);
  EXPECT_EQ(e.code, -148);
}

}  // namespace
