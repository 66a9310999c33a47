#include "libpal/os/os_drv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/os/os_file.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;

struct file_closer {
  void operator()(os_file* f) const {
    if (f != nullptr) (void)os_file_close(f);
  }
};
using file_ptr = std::unique_ptr<os_file, file_closer>;

file_ptr open_file(const std::string& p, uint32_t flags) {
  return file_ptr(os_file_open(p.c_str(), flags));
}

TEST(OsDrvLocal, RangeLocksBelongToTheHandle) {
  temp_dir d;
  const std::string p = d.sub("lk");
  ASSERT_TRUE(write_file(p, std::string(1000, 'x')));
  file_ptr a = open_file(p, OS_PF_RW), b = open_file(p, OS_PF_RW);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(os_file_flock(a.get(), OS_FILE_LOCK_EXCLUSIVE, 0, 100));
  // Two handles of one process exclude each other.
  EXPECT_FALSE(os_file_flock(b.get(), 0x12, 50, 10));
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(os_file_flock(b.get(), 0x11, 0, 1));
  EXPECT_TRUE(os_file_flock(b.get(), 0x12, 200, 10));
  // Another handle's close leaves a's lock in place.
  file_ptr c = open_file(p, OS_PF_RO);
  ASSERT_TRUE(c);
  c.reset();
  EXPECT_FALSE(os_file_flock(b.get(), 0x12, 0, 10));
  EXPECT_TRUE(os_file_flock(a.get(), OS_FILE_UNLOCK, 0, 100));
  EXPECT_TRUE(os_file_flock(b.get(), 0x12, 0, 10));
  EXPECT_TRUE(os_file_flock(b.get(), OS_FILE_UNLOCK, 0, 0));
  // Shared locks share; an exclusive try fails beside them.
  EXPECT_TRUE(os_file_flock(a.get(), OS_FILE_LOCK_SHARED, 0, 100));
  EXPECT_TRUE(os_file_flock(b.get(), 0x11, 0, 100));
  c = open_file(p, OS_PF_RW);
  EXPECT_FALSE(os_file_flock(c.get(), 0x12, 10, 1));
}

TEST(OsDrvLocal, SetTimesLeavesZeroSecondsUnchanged) {
  temp_dir d;
  const std::string p = d.sub("t");
  ASSERT_TRUE(write_file(p, "x"));
  file_ptr f = open_file(p, OS_PF_RW);
  ASSERT_TRUE(f);
  os_file_times_arg t{};
  t.access = {1000000000, 5};
  t.write = {1100000000, 123456789};
  t.create = {1200000000, 0};
  ASSERT_TRUE(os_file_futime(f.get(), &t));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 5);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  t.access = {0, 0};
  t.write = {1300000000, 0};
  ASSERT_TRUE(os_file_futime(f.get(), &t));
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
}

TEST(OsDrvLocal, InfoStatModeOwnerAndRefusedCodes) {
  temp_dir d;
  struct row {
    const char* name;
    size_t size;
  };
  for (const row& r : {row{"f100", 100}, row{"f4096", 4096}, row{"f0", 0}}) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(write_file(d.sub(r.name), std::string(r.size, 'a')));
    file_ptr f = open_file(d.sub(r.name), OS_PF_RO);
    ASSERT_TRUE(f);
    ASSERT_EQ(os_file_seek(f.get(), 7, 0), 7);
    os_file_info info{};
    ASSERT_TRUE(os_file_get_info(f.get(), &info));
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(info.size, static_cast<int64_t>(r.size));
    EXPECT_EQ(info.offset, 7);
    EXPECT_EQ(info.sector_size, 512u);
    EXPECT_STREQ(info.model, "");
    EXPECT_EQ(os_file_sector_size(f.get()), 512u);
  }
  file_ptr dir = open_file(d.path(), OS_PF_RO);
  ASSERT_TRUE(dir);
  os_file_info info{};
  ASSERT_TRUE(os_file_get_info(dir.get(), &info));
  EXPECT_EQ(info.type, OS_FILE_TYPE_DIR);
  EXPECT_EQ(info.sector_size, 512u);

  file_ptr f = open_file(d.sub("f100"), OS_PF_RW);
  os_stat_info st{};
  ASSERT_TRUE(os_file_fstat(f.get(), &st));
  EXPECT_EQ(st.size, 100u);
  EXPECT_EQ(st.type, OS_ST_FILE);
  EXPECT_TRUE(os_file_fchmod(f.get(), 0600));
  EXPECT_TRUE(os_file_fchown(f.get(), getuid(), getgid()));
  struct stat sst {};
  ASSERT_EQ(stat(d.sub("f100").c_str(), &sst), 0);
  EXPECT_EQ(sst.st_mode & 07777, 0600u);
  uint64_t cls = 9;
  errno = EIO;
  EXPECT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_ERROR_CLASS, &cls, sizeof(cls)));
  EXPECT_EQ(cls, 1u);
  EXPECT_TRUE(os_file_sparse_support(f.get()));
  EXPECT_FALSE(os_file_set_name(f.get(), "x", 1));
  EXPECT_EQ(errno, EPERM);
  EXPECT_FALSE(os_file_ioctl_code11(f.get()));
  EXPECT_FALSE(os_file_ioctl(f.get(), 14, nullptr, 0));
  EXPECT_EQ(errno, EPERM);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(os_file_get_sparse_ranges(f.get(), nullptr));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("OS_FILE_GET_SPARSE_RANGES not imp!"), std::string::npos);
}

TEST(OsDrvLocal, ProbesUsePositionedReads) {
  temp_dir d;
  ASSERT_TRUE(write_file(d.sub("f"), std::string(10000, 'a')));
  const uint64_t h = os_local_file_init(d.sub("f").c_str(), OS_PF_RO);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(os_local_file_seek(h, 123, 0), 123);
  EXPECT_EQ(os_local_file_size_probe(h), 8192);  // the partial last block is not counted
  EXPECT_EQ(os_local_file_sector_probe(h), 512u);
  EXPECT_EQ(os_local_file_offset(h), 123);
  EXPECT_TRUE(os_local_file_exit(h));

  // An endless device: the probe ends, and reports no size.
  const uint64_t z = os_local_file_init("/dev/zero", OS_PF_RO);
  ASSERT_NE(z, 0u);
  EXPECT_EQ(os_local_file_size_probe(z), 0);
  EXPECT_EQ(os_local_file_size(z), 0);
  EXPECT_TRUE(os_local_file_exit(z));

  // A FIFO: the probes consume nothing of what waits in it.
  const std::string fifo = d.sub("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const uint64_t q = os_local_file_init(fifo.c_str(), OS_PF_RW);
  ASSERT_NE(q, 0u);
  ASSERT_EQ(os_local_file_writ(q, "hello", 5), 5);
  EXPECT_EQ(os_local_file_sector_probe(q), 0u);
  EXPECT_EQ(os_local_file_size(q), 0);
  os_file_info info{};
  EXPECT_TRUE(os_local_file_ioctl(q, OS_FILE_GET_INFO, &info, sizeof(info)));
  EXPECT_EQ(info.sector_size, 512u);
  char buf[8] = {};
  EXPECT_EQ(os_local_file_read(q, buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_TRUE(os_local_file_exit(q));
}

TEST(OsDrvLocal, LoopDeviceWith4096ByteSectors) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  temp_dir d;
  const std::string img = d.sub("img");
  ASSERT_TRUE(write_file(img, std::string(1 << 20, 'q')));
  const qv_test::loop_dev loop(img, 4096);
  if (!loop.ok()) GTEST_SKIP() << loop.reason();
  const std::string& dev = loop.path();
  {
    file_ptr f = open_file(dev, OS_PF_RO);
    ASSERT_TRUE(f);
    os_file_info info{};
    ASSERT_TRUE(os_file_get_info(f.get(), &info));
    EXPECT_EQ(info.type, OS_FILE_TYPE_BLOCK);
    EXPECT_EQ(info.sector_size, 4096u);
    EXPECT_EQ(info.size, 1 << 20);
    EXPECT_EQ(os_file_size(f.get()), 1 << 20);
    // With direct I/O only whole sectors read, so the probe finds the sector size too.
    const uint64_t h = os_local_file_init(dev.c_str(), OS_PF_RO | OS_PF_DIRECT);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(os_local_file_sector_probe(h), 4096u);
    EXPECT_TRUE(os_local_file_exit(h));
  }
}

// What a handle wrote to a block device is on the device once the handle is closed, also while
// another opener (a udev probe, a monitor) holds it, which keeps any close of ours from being
// the device's last; every way of writing. The image is read beside the device.
TEST(OsDrvLocal, WrittenBlockDeviceIsFlushedAtItsClose) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  temp_dir d;
  const std::string img = d.sub("img");
  ASSERT_TRUE(write_file(img, std::string(1 << 20, 'q')));
  qv_test::loop_dev loop(img, 512);
  if (!loop.ok()) GTEST_SKIP() << loop.reason();
  ASSERT_TRUE(loop.hold());
  struct route {
    const char* name;
    int64_t (*write)(os_file* f, std::string& data, int64_t off);
  };
  const route routes[] = {
      {"write at the position",
       [](os_file* f, std::string& b, int64_t off) {
         return os_file_seek(f, off, SEEK_SET) == off ? os_file_write(f, b.data(), b.size()) : -1;
       }},
      {"positioned write",
       [](os_file* f, std::string& b, int64_t off) {
         return os_file_pwrit(f, b.data(), b.size(), off);
       }},
      {"gathered write at the position",
       [](os_file* f, std::string& b, int64_t off) {
         const iovec iov{b.data(), b.size()};
         return os_file_seek(f, off, SEEK_SET) == off ? os_file_writv(f, &iov, 1) : -1;
       }},
      {"positioned gathered write",
       [](os_file* f, std::string& b, int64_t off) {
         const iovec iov{b.data(), b.size()};
         return os_file_pwritv(f, &iov, 1, off);
       }},
  };
  int64_t off = 0;
  for (const route& r : routes) {
    SCOPED_TRACE(r.name);
    std::string data(4096, static_cast<char>('a' + off / 8192));
    os_file* f = os_file_open(loop.path().c_str(), OS_PF_RW);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(r.write(f, data, off), 4096);
    EXPECT_TRUE(os_file_close(f));
    EXPECT_EQ(read_file(img).substr(static_cast<size_t>(off), data.size()), data);
    off += 8192;
  }
}

TEST(OsDrvSpecial, NullZeroRandom) {
  file_ptr z = open_file("/dev/zero", OS_PF_RW);
  ASSERT_TRUE(z);
  char buf[10];
  memset(buf, 1, sizeof(buf));
  EXPECT_EQ(os_file_read(z.get(), buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), std::string(10, '\0'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_file_write(z.get(), buf, 10), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("expr[ctx->ops->writ]: chk_assert failed"), std::string::npos);
  os_file_info info{};
  ASSERT_TRUE(os_file_get_info(z.get(), &info));
  EXPECT_EQ(info.type, OS_FILE_TYPE_CHAR);
  EXPECT_EQ(info.size, 0);
  EXPECT_EQ(info.sector_size, 512u);

  file_ptr n = open_file("/dev/null", OS_PF_WO);
  ASSERT_TRUE(n);
  EXPECT_EQ(os_file_write(n.get(), buf, 10), 10);
  EXPECT_EQ(os_file_pwrit(n.get(), buf, 10, 99), 10);
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_file_read(n.get(), buf, 10), -1);
  testing::internal::GetCapturedStderr();

  file_ptr r = open_file("/dev/random", OS_PF_RO);
  ASSERT_TRUE(r);
  std::vector<uint8_t> a(4096), b(4096);
  EXPECT_EQ(os_file_read(r.get(), a.data(), a.size()), 4096);
  EXPECT_EQ(os_file_pread(r.get(), b.data(), b.size(), 0), 4096);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(4096, 0));
}

TEST(OsDrvStd, StandardStreams) {
  file_ptr out = open_file("/dev/stdout", OS_PF_WO);
  ASSERT_TRUE(out);
  EXPECT_EQ(os_file_fd(out.get()), 1);
  os_file_info info{};
  ASSERT_TRUE(os_file_get_info(out.get(), &info));
  EXPECT_EQ(info.type, OS_FILE_TYPE_CHAR);
  EXPECT_EQ(info.sector_size, 512u);
  struct stat st {};
  ASSERT_EQ(fstat(1, &st), 0);
  EXPECT_EQ(info.size, S_ISREG(st.st_mode) ? st.st_size : -1);
  // A redirected writ slot serves every stdout handle until it is put back.
  static std::string captured;
  captured.clear();
  auto cap = [](uint64_t h, const void* p, size_t len) -> int64_t {
    captured.append(static_cast<const char*>(p), len);
    return h == 42 ? static_cast<int64_t>(len) : -1;
  };
  EXPECT_EQ(os_file_set_std_fd_proc(out.get(), 42, nullptr, cap), 1);
  EXPECT_EQ(os_file_write(out.get(), "redirected", 10), 10);
  EXPECT_EQ(captured, "redirected");
  EXPECT_EQ(os_file_set_std_fd_proc(out.get(), 2, nullptr, os_std_file_writ), 1);
  file_ptr in = open_file("/dev/stdin", OS_PF_RO);
  ASSERT_TRUE(in);
  EXPECT_EQ(os_file_fd(in.get()), 0);
  file_ptr err = open_file("/dev/stderr", OS_PF_WO);
  EXPECT_EQ(os_file_fd(err.get()), 2);
}

TEST(OsDrvXattr, ReadFromMemoryWriteWhole) {
  temp_dir d;
  const std::string p = d.sub("x");
  ASSERT_TRUE(write_file(p, ""));
  ASSERT_EQ(setxattr(p.c_str(), "user.v", "12345", 5, 0), 0);
  const uint64_t h = os_xattr_file_open(p.c_str(), "X", "user.v", OS_PF_RO);
  ASSERT_NE(h, 0u);
  char buf[8] = {};
  EXPECT_EQ(os_xattr_file_read(h, buf, 3), 3);
  EXPECT_EQ(os_xattr_file_read(h, buf, 3), 2);
  EXPECT_EQ(os_xattr_file_read(h, buf, 3), 0);
  EXPECT_EQ(os_xattr_file_pread(h, buf, 3, 4), 1);
  EXPECT_EQ(buf[0], '5');
  EXPECT_EQ(os_xattr_file_offset(h), 5);
  EXPECT_EQ(os_xattr_file_size(h), 5);
  os_file_info info{};
  EXPECT_TRUE(os_xattr_file_ioctl(h, OS_FILE_GET_INFO, &info, sizeof(info)));
  EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
  EXPECT_EQ(info.size, 5);
  EXPECT_FALSE(os_xattr_file_sync(h));
  EXPECT_EQ(os_xattr_file_seek(h, 0, 0), -1);
  EXPECT_TRUE(os_xattr_file_exit(h));

  EXPECT_EQ(os_xattr_file_open(p.c_str(), "X", "user.none", OS_PF_RO), 0u);
  EXPECT_EQ(errno, ENODATA);

  // Writing a missing file's attribute creates the file (and its directory) first.
  const std::string q = d.sub("sub/new");
  const uint64_t w = os_xattr_file_open(q.c_str(), "X", "user.w", OS_PF_WO);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(os_xattr_file_writ(w, "7 bytes", 7), 7);  // the whole value, as a count
  EXPECT_EQ(os_xattr_file_size(w), 7);
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_xattr_file_pwrit(w, "more", 4, 7), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Must be written from scratch and completed in one go."), std::string::npos);
  EXPECT_EQ(os_xattr_file_pwrit(w, "again", 5, 0), 5);
  EXPECT_TRUE(os_xattr_file_exit(w));
  EXPECT_EQ(run_capture({"getfattr", "--absolute-names", "--only-values", "-n", "user.w", q}),
            "again");
  // A directory cannot take a written stream through this driver.
  EXPECT_EQ(os_xattr_file_open(d.path().c_str(), "X", "user.w", OS_PF_WO), 0u);
}

TEST(OsDrvStandalone, SparseProbeAndEmptyFile) {
  temp_dir d;
  EXPECT_EQ(os_path_sparse_probe(d.sub("data").c_str()), 1);
  EXPECT_TRUE(os_path_is_sparse_capable(d.sub("data").c_str()));
  // The probe file is gone again.
  EXPECT_EQ(run_capture({"ls", "-A", d.path()}), "");
  // A file that already has holes answers without a probe.
  const int fd = open(d.sub("holey").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  EXPECT_EQ(os_path_sparse_probe(d.sub("holey").c_str()), 1);
  EXPECT_EQ(os_path_sparse_probe(d.sub("missing/dir/x").c_str()), -1);

  ASSERT_TRUE(write_file(d.sub("e"), "content"));
  EXPECT_EQ(os_file_create_empty(d.sub("e").c_str()), 0);
  EXPECT_EQ(read_file(d.sub("e")), "");
  EXPECT_EQ(os_file_create_empty(d.sub("p/q/r").c_str()), 0);  // parents made on the way
  struct stat st {};
  ASSERT_EQ(stat(d.sub("p/q/r").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
