// The image drivers through the block layer: "qvz" written, merged and read back with its
// control codes and packed blocks copied between images; "vdi" reading a qemu-img image and
// refusing writes; "vmdk2" taking writable ".vmdk" opens through the adapter into a stream that
// qemu-img finds identical; and every image file opened through the opener's confined open.
#include "libbd_image/bd_image.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "libblock/bd.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_flags.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

constexpr uint32_t kW = OS_PF_RW | OS_PF_CREAT | OS_PF_BDEV;
constexpr uint32_t kR = OS_PF_RO | OS_PF_BDEV;

struct dev_closer {
  void operator()(bd_dev* d) const { (void)bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_closer>;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 1 + rng() % 3) s[i] = static_cast<char>(rng() % 16);
  return s;
}

void init() {
  pl_errp e{};
  ASSERT_EQ(bd_image_init(&e), 0) << e.msg;
}

std::string info_type(bd_dev* d) {
  bd_info info{};
  if (bd_get_info2(d, &info) != 0) return "<error>";
  return info.bd_type;
}

TEST(BdImage, QvzThroughTheLayer) {
  init();
  temp_dir t;
  const std::string img = t.sub("a.qvz"), copy = t.sub("b.QVZ");
  const std::string src = random_bytes(5 * 65536 + 1000, 1);
  pl_errp e{};
  {
    dev_ptr d(bd_open2s(img.c_str(), kW, nullptr, &e));
    ASSERT_TRUE(d) << e.msg;
    EXPECT_STREQ(bd_drv_name(d.get()), "qvz");
    bd_zparams z{};
    ASSERT_EQ(bd_ioctl(d.get(), BD_CTL_ZPARAMS_GET, &z, sizeof(z)), 0);
    EXPECT_EQ(z.is_new, 1u);
    z = bd_zparams{1, 1, 512, 65536};
    ASSERT_EQ(bd_ioctl(d.get(), BD_CTL_ZPARAMS_SET, &z, sizeof(z)), 0);
    for (size_t off = 0; off < src.size(); off += 65536) {
      const size_t n = std::min<size_t>(65536, src.size() - off);
      ASSERT_EQ(bd_pwrite(d.get(), src.data() + off, n, static_cast<int64_t>(off)),
                static_cast<int64_t>(n))
          << bd_last_error(d.get());
    }
    EXPECT_EQ(bd_pwrite(d.get(), src.data(), 10, 0), -1);
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(src.size()));
    ASSERT_EQ(bd_ioctl(d.get(), BD_CTL_FINISH, nullptr, 0), 0) << bd_last_error(d.get());
  }
  EXPECT_FALSE(qv_test::exists_nofollow(img + "_off"));
  dev_ptr in(bd_open2s(img.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(in) << e.msg;
  EXPECT_EQ(info_type(in.get()), "qvz");
  os_file_info fi{};
  ASSERT_EQ(bd_get_file_info2(in.get(), &fi), 0);
  EXPECT_EQ(fi.type, 5u);  // sealed: the last block is short
  uint32_t zk = 0;
  ASSERT_EQ(bd_ioctl(in.get(), BD_CTL_ZKIND, &zk, sizeof(zk)), 0);
  EXPECT_EQ(zk, 1u);
  std::string back(src.size(), '\0');
  ASSERT_EQ(bd_pread(in.get(), back.data(), back.size(), 0), static_cast<int64_t>(src.size()));
  EXPECT_EQ(back, src);
  // Packed blocks pass unchanged into a new image.
  dev_ptr out(bd_open2s(copy.c_str(), kW, nullptr, &e));
  ASSERT_TRUE(out) << e.msg;
  bd_zcopy zc{0, 512, 0};
  ASSERT_EQ(bd_zcopy_negotiate(in.get(), out.get(), &zc), 0);
  ASSERT_EQ(zc.pass, 1u);
  std::vector<uint8_t> buf(2 * 65536);
  for (int64_t off = 0;; off += 65536) {
    uint32_t zlen = 0;
    const int64_t n = bd_preadz(in.get(), buf.data(), 65536, &zlen, off);
    ASSERT_GE(n, 0) << bd_last_error(in.get());
    if (n == 0) break;
    ASSERT_EQ(bd_pwritez(out.get(), buf.data(), static_cast<size_t>(n), zlen, off), n);
  }
  out.reset();
  EXPECT_EQ(read_file(copy).substr(64), read_file(img).substr(64, read_file(copy).size() - 64));
  dev_ptr c(bd_open2s(copy.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(c);
  ASSERT_EQ(bd_pread(c.get(), back.data(), back.size(), 0), static_cast<int64_t>(src.size()));
  EXPECT_EQ(back, src);
}

TEST(BdImage, VdiReadsAndRefusesWrites) {
  init();
  temp_dir t;
  const std::string raw = t.sub("s.raw"), img = t.sub("s.vdi");
  const std::string src = random_bytes(3 << 20, 2);
  ASSERT_TRUE(write_file(raw, src));
  int st = -1;
  run_capture({"qemu-img", "convert", "-f", "raw", "-O", "vdi", raw, img}, &st);
  ASSERT_EQ(st, 0);
  pl_errp e{};
  EXPECT_EQ(bd_open2s(img.c_str(), OS_PF_RW | OS_PF_BDEV, nullptr, &e), nullptr);
  EXPECT_STREQ(e.msg, "oflag=0x8004 Only read-only open files are supported");
  dev_ptr d(bd_open2s(img.c_str(), kR, nullptr, &e));
  ASSERT_TRUE(d) << e.msg;
  EXPECT_STREQ(bd_drv_name(d.get()), "vdi");
  EXPECT_EQ(info_type(d.get()), "vdi");
  EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(src.size()));
  std::string back(src.size(), '\0');
  ASSERT_EQ(bd_pread(d.get(), back.data(), back.size(), 0), static_cast<int64_t>(src.size()))
      << bd_last_error(d.get());
  EXPECT_EQ(back, src);
  ASSERT_EQ(bd_pread(d.get(), back.data(), 1000, 777777), 1000);
  EXPECT_EQ(back.substr(0, 1000), src.substr(777777, 1000));
  EXPECT_EQ(bd_pwrite(d.get(), "x", 1, 0), -1);
  EXPECT_EQ(bd_sync(d.get()), -1);
  EXPECT_EQ(bd_last_errno(d.get()), -37);
}

TEST(BdImage, Vmdk2WritesAStreamQemuReads) {
  init();
  temp_dir t;
  const std::string raw = t.sub("s.raw"), img = t.sub("s.VMDK");
  const std::string src = random_bytes(1 << 20, 3);
  ASSERT_TRUE(write_file(raw, src));
  pl_errp e{};
  const std::string url = img + "?fsize=" + std::to_string(src.size()) + "&pack_level=6";
  {
    dev_ptr d(bd_open2s(url.c_str(), kW, nullptr, &e));
    ASSERT_TRUE(d) << e.msg;
    EXPECT_STREQ(bd_drv_name(d.get()), "vmdk2");
    EXPECT_EQ(info_type(d.get()), "vmdk2");
    for (size_t off = 0; off < src.size(); off += 100000) {
      const size_t n = std::min<size_t>(100000, src.size() - off);
      ASSERT_EQ(bd_pwrite(d.get(), src.data() + off, n, static_cast<int64_t>(off)),
                static_cast<int64_t>(n))
          << bd_last_error(d.get());
    }
    char b[16];
    EXPECT_EQ(bd_pread(d.get(), b, sizeof b, 0), 0);
    EXPECT_EQ(bd_sync(d.get()), 0);
  }
  int st = -1;
  const std::string out = run_capture({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", img, raw}, &st);
  EXPECT_EQ(st, 0) << out;
  // A read-only open is not the writer's.
  dev_ptr r(bd_open2s(url.c_str(), kR, nullptr, &e));
  if (r) {
    EXPECT_STRNE(bd_drv_name(r.get()), "vmdk2");
  }
}

// The opener's confined open sees every file an image driver opens, the qvz side file included.
TEST(BdImage, FilesGoThroughTheConfinedOpen) {
  init();
  temp_dir t;
  const std::string img = t.sub("c.qvz");
  static std::vector<std::string> seen;
  seen.clear();
  bd_caller caller{};
  caller.open_file = [](void*, const char* path, uint32_t flags, pl_errp* errp) -> os_file* {
    seen.emplace_back(path);
    os_file* f = os_file_open(path, flags);
    if (f == nullptr) ERRP_SET(errp, VERR_GENERAL_FAILURE, "refused");
    return f;
  };
  pl_errp e{};
  dev_ptr d(bd_open2s(img.c_str(), kW, &caller, &e));
  ASSERT_TRUE(d) << e.msg;
  bd_zparams z{1, 1, 512, 4096};
  ASSERT_EQ(bd_ioctl(d.get(), BD_CTL_ZPARAMS_SET, &z, sizeof(z)), 0);
  const std::string data(4096, 'q');
  ASSERT_EQ(bd_pwrite(d.get(), data.data(), data.size(), 0), 4096) << bd_last_error(d.get());
  d.reset();
  EXPECT_EQ(seen, (std::vector<std::string>{img, img + "_off"}));
}

}  // namespace
