// Tests of the path-level operations: tests and names, renames that must not overwrite, creation
// and re-creation (never through a planted link), temporary files, directory creation under
// races, removal and extended attributes (checked with getfattr), space checks on a small tmpfs,
// and the per-client working directory.
#include "libpal/os/os_fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "libpal/comm/verror.h"
#include "support/fs_fixture.h"

using qv_test::exists_nofollow;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;
using qv_test::zz;

namespace {

// true when text is head, then n ASCII letters or digits, then tail.
bool name_is(const std::string& text, const std::string& head, size_t n, const std::string& tail) {
  if (text.size() != head.size() + n + tail.size()) return false;
  if (text.compare(0, head.size(), head) != 0 ||
      text.compare(head.size() + n, tail.size(), tail) != 0)
    return false;
  for (size_t i = head.size(); i < head.size() + n; ++i)
    if (!isalnum(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

std::string getfattr_value(const std::string& path, const std::string& name, int* status) {
  return run_capture({"getfattr", "-h", "--absolute-names", "--only-values", "-n", name, path},
                     status);
}

TEST(OsFsTest, ExistenceAndDirectoryTests) {
  temp_dir t;
  ASSERT_TRUE(write_file(t.sub("f"), "x"));
  ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
  ASSERT_EQ(0, symlink("d", t.sub("ld").c_str()));
  ASSERT_EQ(0, symlink("nowhere", t.sub("dangling").c_str()));
  struct Case {
    std::string path;
    int exist;
    int is_dir;
  } cases[] = {
      {t.sub("d"), 0, 1},        {t.sub("f"), 1, 0},  {t.sub("missing"), 2, -1},
      {t.sub("f/under"), 2, -1}, {t.sub("ld"), 0, 1}, {t.sub("dangling"), 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.exist, os_file_exist(c.path.c_str()));
    EXPECT_EQ(c.is_dir, os_is_dir(c.path.c_str()));
  }
}

TEST(OsFsTest, RealPathsAndLinkTargets) {
  temp_dir t;
  char real_top[4096];
  ASSERT_NE(nullptr, realpath(t.path().c_str(), real_top));
  ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
  ASSERT_TRUE(write_file(t.sub("d/f"), "x"));
  ASSERT_EQ(0, symlink("d/f", t.sub("rel").c_str()));
  ASSERT_EQ(0, symlink("/etc/hostname", t.sub("abs").c_str()));

  char out[4096];
  EXPECT_STREQ((std::string(real_top) + "/d/f").c_str(),
               os_realpath_4k(t.sub("d/../rel").c_str(), out));
  strcpy(out, "junk");
  EXPECT_STREQ("", os_realpath(t.sub("none").c_str(), out, sizeof(out)));
  EXPECT_STREQ("", os_realpath(t.sub("d/f").c_str(), out, 4));  // does not fit: empty

  char small[4];
  EXPECT_EQ(3, os_readlink(t.sub("rel").c_str(), small, sizeof(small)));
  EXPECT_STREQ("d/f", small);
  char tiny[3];
  EXPECT_EQ(2, os_readlink(t.sub("rel").c_str(), tiny, sizeof(tiny)));  // cut to size - 1
  EXPECT_STREQ("d/", tiny);
  EXPECT_EQ(-1, os_readlink(t.sub("d/f").c_str(), out, sizeof(out)));
  EXPECT_EQ(EINVAL, errno);

  EXPECT_EQ(0, os_readlink_abs(t.sub("rel").c_str(), out, sizeof(out)));
  EXPECT_EQ(t.sub("d/f"), out);
  EXPECT_EQ(0, os_readlink_abs(t.sub("abs").c_str(), out, sizeof(out)));
  EXPECT_STREQ("/etc/hostname", out);
  EXPECT_EQ(0, os_path_resolve_link(t.sub("rel").c_str(), out, sizeof(out)));
  EXPECT_EQ(t.sub("d/f"), out);
  EXPECT_EQ(0, os_path_resolve_link(t.sub("d").c_str(), out, sizeof(out)));
  EXPECT_EQ(t.sub("d"), out);

  os_stat_info st{};
  ASSERT_EQ(0, os_lstat(t.sub("rel").c_str(), &st));
  EXPECT_EQ(OS_ST_FILE | OS_ST_LINK, st.type);
  ASSERT_EQ(0, os_stat(t.sub("rel").c_str(), &st));
  EXPECT_EQ(OS_ST_FILE, st.type);
  EXPECT_EQ(1u, st.size);
}

TEST(OsFsTest, RenameWithoutReplaceNeverOverwrites) {
  temp_dir t;
  ASSERT_TRUE(write_file(t.sub("a"), "A"));
  ASSERT_TRUE(write_file(t.sub("b"), "B"));
  ASSERT_EQ(0, mkdir(t.sub("dir").c_str(), 0755));
  // A dangling link looks missing to a test that follows links; it must still not be replaced.
  ASSERT_EQ(0, symlink("nowhere", t.sub("dangling").c_str()));

  for (const char* target : {"b", "dir", "dangling"}) {
    SCOPED_TRACE(target);
    errno = 0;
    EXPECT_EQ(-1, os_rename2(t.sub("a").c_str(), t.sub(target).c_str(), 0));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("A", read_file(t.sub("a")));
  }
  EXPECT_EQ("B", read_file(t.sub("b")));
  EXPECT_TRUE(exists_nofollow(t.sub("dangling")));

  EXPECT_EQ(0, os_rename2(t.sub("a").c_str(), t.sub("c").c_str(), 0));
  EXPECT_EQ("A", read_file(t.sub("c")));
  EXPECT_FALSE(exists_nofollow(t.sub("a")));
  EXPECT_EQ(0, os_rename2(t.sub("c").c_str(), t.sub("b").c_str(), 1));
  EXPECT_EQ("A", read_file(t.sub("b")));
}

TEST(OsFsTest, TouchCreatesParentsButNeverThroughALink) {
  temp_dir t;
  ASSERT_TRUE(write_file(t.sub("f"), "keep"));
  struct stat before {};
  ASSERT_EQ(0, stat(t.sub("f").c_str(), &before));
  EXPECT_EQ(0, os_touch(t.sub("f").c_str()));
  struct stat after {};
  ASSERT_EQ(0, stat(t.sub("f").c_str(), &after));
  EXPECT_EQ("keep", read_file(t.sub("f")));
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
  errno = 0;
  EXPECT_EQ(-1, os_touch(t.sub("d").c_str()));
  EXPECT_EQ(EACCES, errno);

  EXPECT_EQ(0, os_touch(t.sub("x/y/new").c_str()));
  EXPECT_EQ(1, os_file_exist(t.sub("x/y/new").c_str()));
  EXPECT_EQ(-1, os_touch("no_separator_here"));
  EXPECT_EQ(2, os_file_exist("no_separator_here"));

  // A dangling link planted at the name: its target must not appear.
  ASSERT_EQ(0, symlink(t.sub("planted_target").c_str(), t.sub("trap").c_str()));
  EXPECT_EQ(-1, os_touch(t.sub("trap").c_str()));
  EXPECT_FALSE(exists_nofollow(t.sub("planted_target")));
}

TEST(OsFsTest, TouchNowAndTimes) {
  temp_dir t;
  ASSERT_TRUE(write_file(t.sub("f"), "x"));
  const os_file_time_pair old_times[2] = {{1000000000, 5}, {1100000000, 7}};
  ASSERT_EQ(0, os_utime(t.sub("f").c_str(), old_times));
  struct stat st {};
  ASSERT_EQ(0, stat(t.sub("f").c_str(), &st));
  EXPECT_EQ(1000000000, st.st_atim.tv_sec);
  EXPECT_EQ(1100000000, st.st_mtim.tv_sec);
  EXPECT_EQ(7, st.st_mtim.tv_nsec);

  // The link's own times change, not its target's.
  ASSERT_EQ(0, symlink("f", t.sub("l").c_str()));
  const os_file_time_pair link_times[2] = {{1200000000, 0}, {1300000000, 0}};
  ASSERT_EQ(0, os_lutime(t.sub("l").c_str(), link_times));
  ASSERT_EQ(0, lstat(t.sub("l").c_str(), &st));
  EXPECT_EQ(1300000000, st.st_mtim.tv_sec);
  ASSERT_EQ(0, stat(t.sub("f").c_str(), &st));
  EXPECT_EQ(1100000000, st.st_mtim.tv_sec);

  const time_t now = time(nullptr);
  EXPECT_EQ(0, os_touch_now(t.sub("f").c_str()));
  ASSERT_EQ(0, stat(t.sub("f").c_str(), &st));
  EXPECT_GE(st.st_mtim.tv_sec, now);
  EXPECT_EQ(0, os_touch_now(t.sub("new/g").c_str()));
  EXPECT_EQ(1, os_file_exist(t.sub("new/g").c_str()));
}

TEST(OsFsTest, MakeDirectories) {
  temp_dir t;
  EXPECT_EQ(0, os_mkdirs(t.sub("a/b/c").c_str()));
  EXPECT_EQ(1, os_is_dir(t.sub("a/b/c").c_str()));
  EXPECT_EQ(0, os_mkdirs(t.sub("a/b/c").c_str()));
  EXPECT_EQ(0, os_mkdirs((t.path() + "\\w\\x/").c_str()));
  EXPECT_EQ(1, os_is_dir(t.sub("w/x").c_str()));

  ASSERT_TRUE(write_file(t.sub("file"), ""));
  for (const char* p : {"file", "file/b/c"}) {
    SCOPED_TRACE(p);
    errno = 0;
    EXPECT_EQ(-1, os_mkdirs(t.sub(p).c_str()));
    EXPECT_EQ(EACCES, errno);
  }

  EXPECT_EQ(0, os_mkdir_parent(t.sub("p/q/leaf").c_str()));
  EXPECT_EQ(1, os_is_dir(t.sub("p/q").c_str()));
  EXPECT_EQ(2, os_file_exist(t.sub("p/q/leaf").c_str()));
  EXPECT_EQ(-1, os_mkdir_parent("leaf"));

  const mode_t old_mask = umask(022);
  EXPECT_EQ(0, os_mkdir3(t.sub("owned").c_str(), 0710, 1234, 5678));
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(0, stat(t.sub("owned").c_str(), &st));
  EXPECT_EQ(1234u, st.st_uid);
  EXPECT_EQ(5678u, st.st_gid);
  EXPECT_EQ(0710u, st.st_mode & 0777);
}

TEST(OsFsTest, MakeDirectoriesRacingThreadsAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    temp_dir t;
    const std::string deep = t.sub("r/s/t/u/v/w");
    std::vector<int> results(8, -2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] { results[i] = os_mkdirs(deep.c_str()); });
    }
    for (std::thread& th : threads) th.join();
    for (int r : results) EXPECT_EQ(0, r);
    EXPECT_EQ(1, os_is_dir(deep.c_str()));
  }
}

// Two threads with masks of their own create files at the same time; the process's mask (and so
// every other thread's) stays as it was.
TEST(OsFsTest, ThreadMasksStayWithTheirThreads) {
  temp_dir t;
  const mode_t before = umask(022);
  struct result {
    uint32_t mask, old = 0xffff;
    int r = -2;
    mode_t mode = 0;
  };
  std::vector<result> res = {{.mask = 0}, {.mask = 077}, {.mask = 027}};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < res.size(); ++i) {
    threads.emplace_back([&, i] {
      result& x = res[i];
      x.r = os_umask_thread(x.mask, &x.old);
      const std::string f = t.sub("f" + std::to_string(i));
      for (int k = 0; k < 50 && x.r == 0; ++k) {
        (void)unlink(f.c_str());
        const int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0) x.r = -3;
        if (fd >= 0) close(fd);
        if (x.mode != 0 && (st.st_mode & 0777) != x.mode) x.r = -4;  // changed under it
        x.mode = st.st_mode & 0777;
      }
      uint32_t again = 0;
      if (os_umask_thread(x.mask, &again) != 0 || again != x.mask) x.r = -5;
    });
  }
  for (std::thread& th : threads) th.join();
  for (const result& x : res) {
    SCOPED_TRACE(x.mask);
    EXPECT_EQ(0, x.r);
    EXPECT_EQ(022u, x.old);  // the first call answers the process's mask
    EXPECT_EQ(0666u & ~x.mask, static_cast<uint32_t>(x.mode));
  }
  EXPECT_EQ(022u, static_cast<uint32_t>(umask(before)));
}

// A thread that took its own context first and set a mask later: the threads it started in
// between create with the new mask too.
TEST(OsFsTest, ThreadMaskReachesTheThreadsItStartedBefore) {
  temp_dir t;
  const mode_t before = umask(022);
  mode_t mode = 0;
  uint32_t old = 0;
  int r = -2;
  std::thread owner([&] {
    r = os_fs_own_thread();
    std::mutex mu;
    std::condition_variable cv;
    bool masked = false;
    std::thread job([&] {
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return masked; });
      const int fd = open(t.sub("j").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
      struct stat st {};
      if (fd >= 0 && fstat(fd, &st) == 0) mode = st.st_mode & 0777;
      if (fd >= 0) close(fd);
    });
    if (os_umask_thread(077, &old) != 0) r = -3;
    {
      const std::lock_guard<std::mutex> g(mu);
      masked = true;
    }
    cv.notify_one();
    job.join();
  });
  owner.join();
  EXPECT_EQ(0, r);
  EXPECT_EQ(022u, old);
  EXPECT_EQ(0600u, static_cast<uint32_t>(mode));
  EXPECT_EQ(022u, static_cast<uint32_t>(umask(before)));
}

TEST(OsFsTest, RemovalForms) {
  temp_dir t;
  ASSERT_TRUE(write_file(t.sub("f"), "x"));
  ASSERT_EQ(0, setxattr(t.sub("f").c_str(), "user.keep", "1", 1, 0));
  ASSERT_EQ(0, setxattr(t.sub("f").c_str(), "user.gone", "22", 2, 0));

  const std::string x = zz({t.sub("f").c_str(), "X", "user.gone"});
  EXPECT_EQ(0, os_remove_zz(x.c_str(), 0, 0));
  int status = -1;
  getfattr_value(t.sub("f"), "user.gone", &status);
  EXPECT_NE(0, status);
  EXPECT_EQ("1", getfattr_value(t.sub("f"), "user.keep", &status));
  EXPECT_EQ(0, status);

  struct Case {
    std::string list;
    int status;
  } bad[] = {
      {zz({t.sub("f").c_str(), "S", "x"}), -37},
      {zz({t.sub("f").c_str(), "A", "x"}), -37},
      {zz({}), -2},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(-1, os_remove_zz(c.list.c_str(), 0, 0));
    EXPECT_EQ(c.status, os_verr_get(errno));
  }
  EXPECT_EQ(1, os_file_exist(t.sub("f").c_str()));
  EXPECT_EQ(0, os_remove_zz(zz({t.sub("f").c_str()}).c_str(), 0, 0));
  EXPECT_EQ(2, os_file_exist(t.sub("f").c_str()));

  // A link is removed, its target stays; a directory goes through the same call.
  ASSERT_TRUE(write_file(t.sub("target"), "t"));
  ASSERT_EQ(0, symlink("target", t.sub("l").c_str()));
  EXPECT_EQ(0, os_remove(t.sub("l").c_str()));
  EXPECT_EQ("t", read_file(t.sub("target")));
  ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
  EXPECT_EQ(0, os_remove_any(t.sub("d").c_str(), 1));
  EXPECT_EQ(2, os_file_exist(t.sub("d").c_str()));
}

TEST(OsFsTest, ExtendedAttributes) {
  temp_dir t;
  const std::string f = t.sub("f");
  ASSERT_TRUE(write_file(f, "x"));
  EXPECT_EQ(0, os_lsetxattr(f.c_str(), "user.a", "hello", 5, 0));
  int status = -1;
  EXPECT_EQ("hello", getfattr_value(f, "user.a", &status));
  EXPECT_EQ(5, os_lgetxattr(f.c_str(), "user.a", nullptr, 0));
  char buf[16] = {};
  EXPECT_EQ(5, os_lgetxattr(f.c_str(), "user.a", buf, sizeof(buf)));
  EXPECT_STREQ("hello", buf);

  errno = 0;
  EXPECT_EQ(-1, os_lsetxattr(f.c_str(), "user.a", "x", 1, 1));  // create only
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(-1, os_lsetxattr(f.c_str(), "user.b", "x", 1, 2));  // replace only
  EXPECT_EQ(ENODATA, errno);
  EXPECT_EQ(0, os_lsetxattr(f.c_str(), "user.b", "bee", 3, 3));  // unknown flag: as 0
  EXPECT_EQ("bee", getfattr_value(f, "user.b", &status));
  EXPECT_EQ(0, os_lsetxattr(f.c_str(), "user.b", "B", 1, 3));
  EXPECT_EQ("B", getfattr_value(f, "user.b", &status));
  EXPECT_EQ(0, pl_setxattr_flag_2_os(7));
  EXPECT_EQ(2, os_setxattr_flag_2_pl(2));

  char names[256];
  const ssize_t n = os_llsxattr(f.c_str(), names, sizeof(names));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string("user.a\0user.b\0", 14).size(), static_cast<size_t>(n));
  EXPECT_EQ(0, os_lrmxattr(f.c_str(), "user.a"));
  EXPECT_EQ(-1, os_lgetxattr(f.c_str(), "user.a", nullptr, 0));

  // Through a link nothing is read or written on the target.
  ASSERT_EQ(0, symlink("f", t.sub("l").c_str()));
  EXPECT_EQ(-1, os_lgetxattr(t.sub("l").c_str(), "user.b", nullptr, 0));
  EXPECT_EQ(-1, os_lsetxattr(t.sub("l").c_str(), "user.c", "c", 1, 0));
  getfattr_value(f, "user.c", &status);
  EXPECT_NE(0, status);

  // Through a descriptor, of every open form: the file it is open on, and a link opened with
  // O_PATH is the link itself, never its target.
  struct Case {
    const char* name;
    int oflags;
    const char* want_b;  // user.b's value, or NULL when it is not there
  };
  const Case cases[] = {{"f", O_RDONLY, "B"},
                        {"f", O_PATH, "B"},
                        {"l", O_PATH | O_NOFOLLOW, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " oflags " + std::to_string(c.oflags));
    const qv::unique_fd fd(open(t.sub(c.name).c_str(), c.oflags | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char list[64] = {};
    const ssize_t got = os_fd_lsxattr(fd.get(), list, sizeof(list));
    char value[8] = {};
    const ssize_t len = os_fd_getxattr(fd.get(), "user.b", value, sizeof(value));
    if (c.want_b != nullptr) {
      EXPECT_EQ(std::string("user.b\0", 7), std::string(list, got > 0 ? got : 0));
      EXPECT_EQ(std::string(c.want_b), std::string(value, len > 0 ? len : 0));
    } else {
      EXPECT_EQ(std::string::npos, std::string(list, got > 0 ? got : 0).find("user.b"));
      EXPECT_EQ(-1, len);
    }
  }
}

TEST(OsFsTest, CreateFileOrDirFromRecords) {
  temp_dir t;
  os_file_attr dir{};
  dir.type = OS_ST_DIR;
  dir.mode = 0750;
  dir.uid = 0;
  dir.gid = 0;
  dir.atime = 1500000000;
  dir.mtime = 1600000000;
  EXPECT_EQ(0, os_create_file_or_dir(t.sub("n/d").c_str(), &dir));
  struct stat st {};
  ASSERT_EQ(0, stat(t.sub("n/d").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0750u, st.st_mode & 07777);
  EXPECT_EQ(1600000000, st.st_mtim.tv_sec);

  os_file_attr file{};
  file.type = OS_ST_FILE;
  file.mode = 04750;
  file.uid = 1234;
  file.gid = 5678;
  file.mtime = 1400000000;
  ASSERT_TRUE(write_file(t.sub("f"), "old content"));
  EXPECT_EQ(0, os_create_file_or_dir(t.sub("f").c_str(), &file));
  ASSERT_EQ(0, stat(t.sub("f").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(04750u, st.st_mode & 07777);  // set-uid survives the owner change
  EXPECT_EQ(1234u, st.st_uid);
  EXPECT_EQ(1400000000, st.st_mtim.tv_sec);

  // A planted link is not written through.
  ASSERT_TRUE(write_file(t.sub("victim"), "precious"));
  ASSERT_EQ(0, symlink(t.sub("victim").c_str(), t.sub("trap").c_str()));
  EXPECT_EQ(-1, os_create_file_or_dir(t.sub("trap").c_str(), &file));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ("precious", read_file(t.sub("victim")));
  ASSERT_EQ(0, stat(t.sub("victim").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);

  // A link record replaces an existing file and an empty directory.
  char target[] = "victim";
  os_file_attr link{};
  link.type = OS_ST_FILE | OS_ST_LINK;
  link.link_target = target;
  link.uid = 0;
  link.gid = 0;
  ASSERT_EQ(0, mkdir(t.sub("empty").c_str(), 0755));
  for (const char* at : {"f", "empty"}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(0, os_create_file_or_dir(t.sub(at).c_str(), &link));
    char buf[64];
    EXPECT_EQ(6, os_readlink(t.sub(at).c_str(), buf, sizeof(buf)));
    EXPECT_STREQ("victim", buf);
  }
  link.type |= OS_ST_JUNCTION;
  EXPECT_EQ(-1, os_create_file_or_dir(t.sub("j").c_str(), &link));
  EXPECT_EQ(-37, os_verr_get(errno));
  EXPECT_EQ(-1, os_junction_stub("a", "b"));
  EXPECT_EQ(-37, os_verr_get(errno));
}

TEST(OsFsTest, CreateStreamNames) {
  temp_dir t;
  const std::string f = t.sub("f");
  ASSERT_TRUE(write_file(f, "x"));
  EXPECT_EQ(0, os_create_file_or_dir_zz(zz({f.c_str(), "X", "user.empty"}).c_str(), nullptr));
  EXPECT_EQ(0, os_lgetxattr(f.c_str(), "user.empty", nullptr, 0));
  os_file_attr attr{};
  attr.type = OS_ST_FILE;
  attr.mode = 0600;
  EXPECT_EQ(0, os_create_file_or_dir_zz(zz({t.sub("plain").c_str()}).c_str(), &attr));
  EXPECT_EQ(1, os_file_exist(t.sub("plain").c_str()));
  struct Case {
    std::string list;
    int status;
  } bad[] = {
      {zz({f.c_str(), "S", "s"}), -37},
      {zz({f.c_str(), "X"}), -2},
      {zz({f.c_str(), "Q", "q"}), -2},
      {zz({}), -2},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(-1, os_create_file_or_dir_zz(c.list.c_str(), &attr));
    EXPECT_EQ(c.status, os_verr_get(errno));
  }
}

TEST(OsFsTest, TemporaryFiles) {
  temp_dir t;
  const std::string prefix = t.sub("abc");
  char name[4096];
  os_file* f = os_file_open_temp(prefix.c_str(), name, sizeof(name));
  ASSERT_NE(nullptr, f);
  EXPECT_TRUE(name_is(name, prefix + "_", 16, "")) << name;
  EXPECT_EQ(5, os_file_write(f, "hello", 5));
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ("hello", read_file(name));

  errno = 0;
  EXPECT_EQ(nullptr, os_file_open_temp(t.sub("missing/abc").c_str(), name, sizeof(name)));
  EXPECT_EQ(-102, os_verr_get(errno));

  char path[4096];
  struct Case {
    const char* ext;
    const char* tail;
  } cases[] = {{"txt", ".txt"}, {".log", ".log"}, {"", ""}, {nullptr, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ASSERT_EQ(0, os_file_create_temp_in_dir(t.path().c_str(), c.ext, path, sizeof(path)));
    EXPECT_TRUE(name_is(path, t.path() + "/", 15, c.tail)) << path;
    EXPECT_EQ(1, os_file_exist(path));
  }
  const std::string long_ext(300, 'e');
  ASSERT_EQ(0, os_file_create_temp_in_dir(t.path().c_str(), long_ext.c_str(), path, sizeof(path)));
  EXPECT_EQ(127u, strlen(strrchr(path, '/') + 1));
  EXPECT_EQ(-1, os_file_create_temp_in_dir(t.sub("missing").c_str(), "x", path, sizeof(path)));
}

// A safe save replaces the content whole, with the mode of the stat record it is given; a save
// that cannot replace the target reports the step and leaves the target and no new file behind.
TEST(OsFsTest, SafeSaveReplacesWholeOrNothing) {
  temp_dir t;
  const std::string p = t.sub("a.conf");
  ASSERT_TRUE(write_file(p, "old"));
  ASSERT_EQ(0, chmod(p.c_str(), 0640));
  struct stat like {};
  ASSERT_EQ(0, stat(p.c_str(), &like));
  const os_save_piece pieces[] = {{"new ", 4}, {"", 0}, {"text", 4}};
  os_save_fail fail;
  ASSERT_EQ(0, os_file_save_safe(p.c_str(), pieces, 3, &like, &fail));
  EXPECT_EQ("new text", read_file(p));
  struct stat st {};
  ASSERT_EQ(0, stat(p.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  const std::string fresh = t.sub("fresh");
  ASSERT_EQ(0, os_file_save_safe(fresh.c_str(), pieces, 1, nullptr, nullptr));
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  char dir[4096];
  EXPECT_EQ(0, os_fsync_dir_of(p.c_str(), dir, sizeof(dir)));
  EXPECT_EQ(t.path(), dir);

  // The target became a non-empty directory: the rename cannot replace it.
  const std::string d = t.sub("d");
  ASSERT_EQ(0, mkdir(d.c_str(), 0700));
  ASSERT_TRUE(write_file(d + "/inside", "x"));
  EXPECT_EQ(-1, os_file_save_safe(d.c_str(), pieces, 3, nullptr, &fail));
  EXPECT_EQ(OS_SAVE_RENAME, fail.step);
  EXPECT_TRUE(name_is(fail.tmp, d + "_", 17, "")) << fail.tmp;
  EXPECT_FALSE(exists_nofollow(fail.tmp));
  EXPECT_EQ("x", read_file(d + "/inside"));

  EXPECT_EQ(-1, os_file_save_safe(t.sub("missing/a").c_str(), pieces, 3, nullptr, &fail));
  EXPECT_EQ(OS_SAVE_CREATE, fail.step);
  EXPECT_EQ(ENOENT, errno);
}

TEST(OsFsTest, SpaceChecks) {
  temp_dir t;
  const std::string f = t.sub("f");
  ASSERT_TRUE(write_file(f, "12345"));
  EXPECT_EQ(0, os_file_save_space_check(f.c_str(), 1 << 20));
  EXPECT_EQ("12345", read_file(f));
  EXPECT_EQ(0, os_file_save_space_check(t.sub("new").c_str(), 4096));
  struct stat st {};
  ASSERT_EQ(0, stat(t.sub("new").c_str(), &st));
  EXPECT_EQ(0, st.st_size);

  char msg[4096];
  EXPECT_EQ(0, os_disk_space_check(f.c_str(), 1, msg));
  EXPECT_EQ(0, strncmp(msg, (t.path() + " free=[").c_str(), t.path().size() + 7)) << msg;
  EXPECT_EQ(nullptr, strstr(msg, "need="));
  EXPECT_EQ(1, os_disk_space_check(f.c_str(), UINT64_MAX, msg));
  EXPECT_NE(nullptr, strstr(msg, "]  need=[")) << msg;
  EXPECT_NE(nullptr, strstr(msg, "not enough space")) << msg;
  EXPECT_EQ(0, os_disk_space_check(t.sub("not/yet/there").c_str(), 1, msg));

  // A file system smaller than the need: the reservation fails instead of making a hole.
  qv_test::tmpfs_mount small(t.sub("small"), "1m");
  if (!small.ok()) GTEST_SKIP() << "this machine refuses a tmpfs mount";
  const std::string g = t.sub("small/g");
  errno = 0;
  EXPECT_EQ(-1, os_file_save_space_check(g.c_str(), 8 << 20));
  EXPECT_EQ(ENOSPC, errno);
  ASSERT_EQ(0, stat(g.c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0, os_file_save_space_check(g.c_str(), 64 << 10));
  EXPECT_EQ(1, os_disk_space_check(g.c_str(), 8 << 20, msg));
}

TEST(OsFsTest, ClientWorkingDirectory) {
  struct Case {
    const char* cdir;
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b/", "..", "/a/"},        {"/a/b", "..", "/a/"},   {"/a/b/", ".", "/a/b/"},
      {"/a/b/", "c/../d", "/a/b/d"}, {"/", "..", "/"},        {"/a/b/", "/x/./y", "/x/y"},
      {"/a/", "..\\..\\z", "/z"},    {"\\a\\b", ".", "/a/b"},
  };
  char out[4096];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cdir) + " + " + c.path);
    ASSERT_NE(nullptr, realpath_mt(c.cdir, c.path, out, sizeof(out)));
    EXPECT_STREQ(c.want, out);
  }

  temp_dir t;
  ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
  ASSERT_TRUE(write_file(t.sub("d/f"), "x"));
  char cdir[4096];
  snprintf(cdir, sizeof(cdir), "%s/", t.path().c_str());
  EXPECT_EQ(0, os_chdir_mt(cdir, sizeof(cdir), "d"));
  EXPECT_EQ(t.sub("d/"), cdir);
  EXPECT_EQ(0, os_chdir_mt(cdir, sizeof(cdir), "f"));  // a file: its directory
  EXPECT_EQ(t.sub("d/"), cdir);
  EXPECT_EQ(-1, os_chdir_mt(cdir, sizeof(cdir), "missing"));
  EXPECT_EQ(-103, os_verr_get(errno));
  EXPECT_EQ(t.sub("d/"), cdir);
  EXPECT_EQ(0, os_chdir_mt(cdir, sizeof(cdir), "/"));
  EXPECT_STREQ("/", cdir);
  char tiny[4] = "/";
  EXPECT_EQ(-1, os_chdir_mt(tiny, sizeof(tiny), t.sub("d").c_str()));
  EXPECT_STREQ("/", tiny);
}

TEST(OsFsTest, RealPathInDirectoryLeavesTheProcessDirectoryAlone) {
  temp_dir t;
  char real_top[4096];
  ASSERT_NE(nullptr, realpath(t.path().c_str(), real_top));
  ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
  ASSERT_TRUE(write_file(t.sub("f"), "x"));
  char cwd_before[4096];
  ASSERT_NE(nullptr, getcwd(cwd_before, sizeof(cwd_before)));
  char out[4096] = "unchanged";
  EXPECT_EQ(std::string(real_top) + "/f",
            os_realpath_in_dir("../f", t.sub("d").c_str(), out, sizeof(out)));
  EXPECT_EQ(std::string(real_top) + "/d",
            os_realpath_in_dir(t.sub("d").c_str(), "/", out, sizeof(out)));
  strcpy(out, "unchanged");
  EXPECT_STREQ("unchanged", os_realpath_in_dir("f", t.sub("nope").c_str(), out, sizeof(out)));
  EXPECT_STREQ("unchanged", os_realpath_in_dir("f", t.sub("f").c_str(), out, sizeof(out)));
  char cwd_after[4096];
  ASSERT_NE(nullptr, getcwd(cwd_after, sizeof(cwd_after)));
  EXPECT_STREQ(cwd_before, cwd_after);
}

}  // namespace
