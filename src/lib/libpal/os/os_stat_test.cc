#include "libpal/os/os_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libpal/os/os_file.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::temp_dir;
using qv_test::write_file;

TEST(OsStat, ModeTexts) {
  struct row {
    uint32_t mode;
    const char* want;
  };
  const row rows[] = {
      {0104755, "-rwsr-xr-x"}, {041777, "drwxrwxrwt"},  {0120777, "lrwxrwxrwx"},
      {0102644, "-rw-r-Sr--"}, {041776, "drwxrwxrwT"},  {0060660, "brw-rw----"},
      {0020620, "crw--w----"}, {0010600, "prw-------"}, {0140755, "srwxr-xr-x"},
      {0, "----------"},
  };
  char buf[16];
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_STREQ(os_mode_str(r.mode, buf, sizeof(buf)), r.want);
  }
  EXPECT_STREQ(os_attrib_str(0x21, buf, sizeof(buf)), "ar-------");
  EXPECT_STREQ(os_attrib_str(0x4d17, buf, sizeof(buf)), "-rhsdcetl");
  EXPECT_STREQ(os_attrib_str(0xffffffffu, buf, sizeof(buf)), "---------");
  os_stat_info st{};
  st.type = OS_ST_FILE | OS_ST_WIN_ATTR;
  st.mode = 0x1;
  EXPECT_STREQ(os_stat_mode_str(&st, buf, sizeof(buf)), "-r-------");
  st.type = OS_ST_DIR;
  st.mode = 040755;
  EXPECT_STREQ(os_stat_mode_str(&st, buf, sizeof(buf)), "drwxr-xr-x");
}

TEST(OsStat, PlatformRecordBothWays) {
  temp_dir d;
  ASSERT_TRUE(write_file(d.sub("f"), "hello"));
  ASSERT_EQ(symlink("f", d.sub("l").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(lstat(d.sub("f").c_str(), &st), 0);
  os_stat_info info{};
  os_stat_from_platform(&st, &info);
  EXPECT_EQ(info.type, OS_ST_FILE);
  EXPECT_EQ(info.size, 5u);
  EXPECT_EQ(info.ino, st.st_ino);
  EXPECT_EQ(info.mtime_ns, st.st_mtim.tv_nsec);
  struct stat back {};
  os_stat_to_platform(&info, &back);
  EXPECT_EQ(back.st_mode, st.st_mode);
  EXPECT_EQ(back.st_size, 5);
  EXPECT_EQ(back.st_ino, st.st_ino);

  ASSERT_EQ(lstat(d.sub("l").c_str(), &st), 0);
  os_stat_from_platform(&st, &info);
  EXPECT_EQ(info.type, OS_ST_FILE | OS_ST_LINK);
  ASSERT_EQ(stat(d.path().c_str(), &st), 0);
  os_stat_from_platform(&st, &info);
  EXPECT_EQ(info.type, OS_ST_DIR);

  info.type = OS_ST_DIR | OS_ST_WIN_ATTR;
  os_stat_to_platform(&info, &back);
  EXPECT_EQ(back.st_mode, 040775u);
  info.type = OS_ST_FILE | OS_ST_WIN_ATTR;
  os_stat_to_platform(&info, &back);
  EXPECT_EQ(back.st_mode, 0100775u);

  EXPECT_EQ(os_same_file(d.sub("f").c_str(), d.sub("l").c_str()), 1);
  EXPECT_EQ(os_same_file(d.sub("f").c_str(), d.path().c_str()), 0);
  EXPECT_EQ(os_same_file(d.sub("f").c_str(), d.sub("missing").c_str()), 0);
}

TEST(OsStat, LinkAttributesChangeTheLinkNotItsTarget) {
  temp_dir d;
  ASSERT_TRUE(write_file(d.sub("target"), "t"));
  ASSERT_EQ(symlink("target", d.sub("link").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(stat(d.sub("target").c_str(), &before), 0);
  os_file_attr a{};
  a.type = OS_ST_FILE | OS_ST_LINK;
  a.mode = 0600;
  a.uid = getuid();
  a.gid = getgid();
  a.atime = 1000000000;
  a.mtime = 1100000000;
  EXPECT_EQ(os_set_file_lstat(d.sub("link").c_str(), &a), 0);
  struct stat link {
  }, target{};
  ASSERT_EQ(lstat(d.sub("link").c_str(), &link), 0);
  ASSERT_EQ(stat(d.sub("target").c_str(), &target), 0);
  EXPECT_EQ(link.st_mtime, 1100000000);
  EXPECT_EQ(link.st_atime, 1000000000);
  EXPECT_EQ(target.st_mtime, before.st_mtime);
  EXPECT_EQ(target.st_mode, before.st_mode);

  // On a plain file all of it applies; a zero time stays as it is.
  a.type = OS_ST_FILE;
  a.atime = 0;
  EXPECT_EQ(os_set_file_lstat(d.sub("target").c_str(), &a), 0);
  ASSERT_EQ(stat(d.sub("target").c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0600u);
  EXPECT_EQ(target.st_mtime, 1100000000);
  EXPECT_EQ(target.st_atime, before.st_atime);
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_set_file_lstat(d.sub("missing").c_str(), &a), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("lutime ["), std::string::npos) << err;
}

TEST(OsStat, OpenFileAttributesKeepSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  temp_dir d;
  ASSERT_TRUE(write_file(d.sub("f"), "x"));
  os_file* f = os_file_open(d.sub("f").c_str(), OS_PF_RW);
  ASSERT_NE(f, nullptr);
  os_file_attr a{};
  a.type = OS_ST_FILE;
  a.mode = 06755;
  a.uid = 1234;
  a.gid = 2345;
  a.mtime = 1200000000;
  EXPECT_EQ(os_set_file_fstat(f, &a), 0);
  EXPECT_TRUE(os_file_close(f));
  struct stat st {};
  ASSERT_EQ(stat(d.sub("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mtime, 1200000000);
  // The second mode word applies when the mode holds attribute bits.
  f = os_file_open(d.sub("f").c_str(), OS_PF_RW);
  ASSERT_NE(f, nullptr);
  a.type = OS_ST_FILE | OS_ST_WIN_ATTR;
  a.mode = 0x20;
  a.mode2 = 0640;
  EXPECT_EQ(os_set_file_fstat(f, &a), 0);
  EXPECT_TRUE(os_file_close(f));
  ASSERT_EQ(stat(d.sub("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}


// The mark of the very file open on a descriptor: a file's is the same through every descriptor
// of it and differs from another file's; a file moved by a rename keeps it; a file replaced by a
// new one under its name has another; a descriptor that is not the file the caller names, and a
// file whose file system gives no mark (procfs), give 0.
TEST(OsStat, TheMarkOfTheVeryFile) {
  temp_dir t;
  const std::string a = t.sub("a"), b = t.sub("b");
  ASSERT_TRUE(write_file(a, "a"));
  ASSERT_TRUE(write_file(b, "b"));
  const auto mark = [](const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    const uint64_t m = os_fd_mark(fd, st.st_dev, st.st_ino);
    struct stat other {};
    EXPECT_EQ(stat("/", &other), 0);
    EXPECT_EQ(os_fd_mark(fd, other.st_dev, other.st_ino + (other.st_ino == st.st_ino)), 0u)
        << "a descriptor of another file than the caller names";
    close(fd);
    return m;
  };
  const uint64_t ma = mark(a);
  EXPECT_NE(ma, 0u) << "the test's file system gives a mark";
  EXPECT_EQ(mark(a), ma);
  EXPECT_NE(mark(b), ma);
  ASSERT_EQ(rename(a.c_str(), t.sub("moved").c_str()), 0);
  EXPECT_EQ(mark(t.sub("moved")), ma);
  ASSERT_TRUE(write_file(a, "a new file"));
  EXPECT_NE(mark(a), ma);
  EXPECT_EQ(mark("/proc/self/status"), 0u);
  EXPECT_EQ(os_fd_mark(-1, 0, 0), 0u);
}

// A loop device of this test (root only): the image attached to a free one through the kernel's
// loop control, detached when the object goes.
class loop_attach {
 public:
  explicit loop_attach(const std::string& image) {
    const int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int n = ctl >= 0 ? ioctl(ctl, LOOP_CTL_GET_FREE) : -1;
    if (ctl >= 0) close(ctl);
    const int img = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (n >= 0 && img >= 0) {
      path_ = "/dev/loop" + std::to_string(n);
      fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (fd_ >= 0 && ioctl(fd_, LOOP_SET_FD, img) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    if (img >= 0) close(img);
  }
  ~loop_attach() {
    if (fd_ < 0) return;
    (void)ioctl(fd_, LOOP_CLR_FD, 0);
    close(fd_);
  }
  loop_attach(const loop_attach&) = delete;
  loop_attach& operator=(const loop_attach&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The numbers and the mark of what is open at path.
struct marked {
  uint64_t dev = 0, ino = 0, rdev = 0, mark = 0;
};

marked mark_of(const std::string& path) {
  marked m;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    ADD_FAILURE() << path;
    if (fd >= 0) close(fd);
    return m;
  }
  m = marked{st.st_dev, st.st_ino, st.st_rdev, os_fd_mark(fd, st.st_dev, st.st_ino)};
  close(fd);
  return m;
}

// What the kernel gives to tell a new file or disk from an old one under the same numbers, on
// every route the mark takes (this kernel's, and Debian 12's in the emulated machine, which runs
// this test too): a tmpfs mounted again (its device number freed and taken again, its inodes
// numbered from the start) and ext4 (the lowest free inode) give a new file the old one's numbers
// with another mark; ramfs gives no mark; a loop device attached again keeps its number with
// another mark (the disk's sequence number). Root only.
TEST(OsStat, AMarkTellsANewFileOrDiskUnderOldNumbers) {
  if (geteuid() != 0) GTEST_SKIP() << "mounts and loop devices need root";
  temp_dir t;
  const std::string m = t.sub("m");
  ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
  const auto fresh = [&](const char* fs, const char* dev, const char* opts) {
    if (mount(dev, m.c_str(), fs, 0, opts) != 0) return false;
    EXPECT_TRUE(write_file(m + "/a", "a"));
    EXPECT_TRUE(write_file(m + "/b", "b"));
    return true;
  };
  // tmpfs: the freed device number is the next mount's unless another mount took it meanwhile.
  ASSERT_TRUE(fresh("tmpfs", "none", "size=1m")) << "tmpfs";
  const marked old_tmp = mark_of(m + "/b");
  marked new_tmp;
  for (int tries = 0; tries < 20; tries++) {
    ASSERT_EQ(umount2(m.c_str(), 0), 0);
    ASSERT_TRUE(fresh("tmpfs", "none", "size=1m"));
    new_tmp = mark_of(m + "/b");
    if (new_tmp.dev == old_tmp.dev) break;
  }
  ASSERT_EQ(umount2(m.c_str(), 0), 0);
  EXPECT_EQ(new_tmp.dev, old_tmp.dev);
  EXPECT_EQ(new_tmp.ino, old_tmp.ino);
  EXPECT_NE(old_tmp.mark, 0u);
  EXPECT_NE(new_tmp.mark, old_tmp.mark) << "tmpfs: a new file under the old numbers";
  // ramfs: nothing tells a file from a later one.
  ASSERT_TRUE(fresh("ramfs", "none", nullptr)) << "ramfs";
  EXPECT_EQ(mark_of(m + "/b").mark, 0u) << "ramfs";
  ASSERT_EQ(umount2(m.c_str(), 0), 0);
  // ext4 on a loop device; the loop device itself attached again.
  const std::string img = t.sub("ext4.img");
  ASSERT_TRUE(write_file(img, ""));
  ASSERT_EQ(truncate(img.c_str(), 8 << 20), 0);
  int st = -1;
  const std::string out = qv_test::run_capture({"mke2fs", "-q", "-F", "-t", "ext4", img}, &st);
  ASSERT_EQ(st, 0) << out;
  marked old_disk;
  {
    loop_attach loop(img);
    ASSERT_TRUE(loop.ok()) << "a loop device";
    old_disk = mark_of(loop.path());
    ASSERT_TRUE(fresh("ext4", loop.path().c_str(), nullptr)) << "ext4";
    const marked old_file = mark_of(m + "/b");
    ASSERT_EQ(unlink((m + "/b").c_str()), 0);
    EXPECT_TRUE(write_file(m + "/c", "c"));
    const marked new_file = mark_of(m + "/c");
    ASSERT_EQ(umount2(m.c_str(), 0), 0);
    EXPECT_EQ(new_file.ino, old_file.ino);
    EXPECT_NE(old_file.mark, 0u);
    EXPECT_NE(new_file.mark, old_file.mark) << "ext4: a new file under the old numbers";
  }
  // qemu-user passes no disk-sequence request to the kernel.
  if (qv_test::emulator() != nullptr) GTEST_SKIP() << "the emulator asks no disk's sequence";
  loop_attach again(img);
  ASSERT_TRUE(again.ok());
  const marked new_disk = mark_of(again.path());
  if (new_disk.rdev == old_disk.rdev) {
    EXPECT_NE(old_disk.mark, 0u);
    EXPECT_NE(new_disk.mark, old_disk.mark) << "a loop device attached again";
  }
}

}  // namespace
