// Tests of the confined open, through the kernel's openat2 and through the walk that stands in
// for it: names, "..", links inside and outside, absolute links, creation through links, link
// loops, and a directory swapped for a link outside while opens run (no open may leave).
#include "libpal/os/os_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/fs_fixture.h"
#include "support/wait_until.h"

using qv_test::exists_nofollow;
using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

namespace {

std::string read_fd(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// <tmp>/d is the confining directory, <tmp>/out a directory beside it.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    os_open_beneath_force_walk(GetParam() ? 1 : 0);
    ASSERT_EQ(0, mkdir(t.sub("d").c_str(), 0755));
    ASSERT_EQ(0, mkdir(t.sub("d/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir(t.sub("out").c_str(), 0755));
    ASSERT_TRUE(write_file(t.sub("d/a"), "in a"));
    ASSERT_TRUE(write_file(t.sub("d/sub/b"), "in b"));
    ASSERT_TRUE(write_file(t.sub("out/secret"), "outside"));
    const struct {
      const char* target;
      const char* name;
    } links[] = {
        {"sub/b", "d/l_in"},           {"../a", "d/sub/l_up"},
        {"..", "d/sub/up"},            {"../out/secret", "d/l_out"},
        {"../out", "d/dl"},            {"../out/new", "d/dangling_out"},
        {"loop2", "d/loop1"},          {"loop1", "d/loop2"},
        {"sub/created", "d/dangling_in"},
    };
    for (const auto& l : links) ASSERT_EQ(0, symlink(l.target, t.sub(l.name).c_str()));
    ASSERT_EQ(0, symlink(t.sub("d/sub/b").c_str(), t.sub("d/l_abs_in").c_str()));
    ASSERT_EQ(0, symlink(t.sub("out/secret").c_str(), t.sub("d/l_abs_out").c_str()));
    dfd = open(t.sub("d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
  }
  void TearDown() override {
    if (dfd >= 0) close(dfd);
    os_open_beneath_force_walk(0);
  }
  temp_dir t;
  int dfd = -1;
};

TEST_P(Beneath, NamesLinksAndEscapes) {
  const std::string root = t.sub("d");
  const struct {
    const char* path;
    int flags;
    int eno;           // 0: opens
    const char* text;  // what it reads when it opens for reading
  } rows[] = {
      {"a", O_RDONLY, 0, "in a"},
      {"./sub//b", O_RDONLY, 0, "in b"},
      {"sub/../a", O_RDONLY, 0, "in a"},
      {"sub/up/a", O_RDONLY, 0, "in a"},
      {"l_in", O_RDONLY, 0, "in b"},
      {"sub/l_up", O_RDONLY, 0, "in a"},
      {"l_abs_in", O_RDONLY, 0, "in b"},
      {"no-such", O_RDONLY, ENOENT, nullptr},
      {"a/x", O_RDONLY, ENOTDIR, nullptr},
      {"l_in", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr},
      {"loop1", O_RDONLY, ELOOP, nullptr},
      {"..", O_RDONLY, EXDEV, nullptr},
      {"../out/secret", O_RDONLY, EXDEV, nullptr},
      {"sub/../../out/secret", O_RDONLY, EXDEV, nullptr},
      {"l_out", O_RDONLY, EXDEV, nullptr},
      {"l_abs_out", O_RDONLY, EXDEV, nullptr},
      {"dl/secret", O_RDONLY, EXDEV, nullptr},
      {"dl", O_RDONLY | O_DIRECTORY, EXDEV, nullptr},
      {"sub/up", O_RDONLY | O_DIRECTORY, 0, nullptr},
      {"a", O_RDONLY | O_DIRECTORY, ENOTDIR, nullptr},
      {"dl/no-such/../secret", O_RDONLY, EXDEV, nullptr},
      {"dl/no-such/../secret", O_RDWR | O_CREAT, EXDEV, nullptr},
      {"dangling_out", O_WRONLY | O_CREAT, EXDEV, nullptr},
      {"/etc/hostname", O_RDONLY, EXDEV, nullptr},
      {"new", O_WRONLY | O_CREAT | O_EXCL, 0, nullptr},
      {"a", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
      {"dangling_in", O_WRONLY | O_CREAT, 0, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " flags=" + std::to_string(r.flags));
    errno = 0;
    const int fd = os_open_beneath(dfd, root.c_str(), r.path, r.flags, 0600);
    if (r.eno != 0) {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(r.eno, errno) << strerror(errno);
    } else {
      ASSERT_GE(fd, 0) << strerror(errno);
      if (r.text != nullptr) {
        EXPECT_EQ(r.text, read_fd(fd));
      }
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      close(fd);
    }
  }
  EXPECT_FALSE(exists_nofollow(t.sub("out/new")));
  EXPECT_EQ("outside", read_file(t.sub("out/secret")));
  EXPECT_TRUE(exists_nofollow(t.sub("d/new")));
  EXPECT_TRUE(exists_nofollow(t.sub("d/sub/created")));
  // Without the root every absolute link is refused, also one that stays inside.
  EXPECT_EQ(-1, os_open_beneath(dfd, nullptr, "l_abs_in", O_RDONLY, 0));
  EXPECT_EQ(EXDEV, errno);
  // The directory itself, and the path of what was opened.
  const int self = os_open_beneath(dfd, root.c_str(), "", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(self, 0);
  char where[4096];
  ASSERT_EQ(0, os_fd_path(self, where, sizeof where));
  EXPECT_EQ(root, where);
  EXPECT_EQ(-1, os_fd_path(self, where, 4));
  EXPECT_EQ(ENAMETOOLONG, errno);
  close(self);
}

// A directory of the path swapped back and forth for a link to the outside while the opens run:
// every open reads the inside file or fails, none reads the outside one or creates there. The
// opens go on until the swapper has swapped while they ran: on a busy machine it may not have
// run at all during the first 2,000.
TEST_P(Beneath, DirectorySwappedForALinkNeverLeadsOut) {
  ASSERT_EQ(0, mkdir(t.sub("d/sw").c_str(), 0755));
  ASSERT_TRUE(write_file(t.sub("d/sw/secret"), "inside"));
  ASSERT_EQ(0, symlink("../out", t.sub("d/swl").c_str()));
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = t.sub("d/sw"), b = t.sub("d/sw.dir"), l = t.sub("d/swl");
    while (!stop.load()) {
      // sw is a directory, then the link, then the directory again.
      (void)rename(a.c_str(), b.c_str());
      (void)rename(l.c_str(), a.c_str());
      (void)rename(a.c_str(), l.c_str());
      (void)rename(b.c_str(), a.c_str());
      swaps.fetch_add(1);
    }
  });
  constexpr int kSwaps = 200;
  const int swaps_before = swaps.load();
  const auto give_up = std::chrono::steady_clock::now() + qv_test::kWaitLimit;
  int escapes = 0, inside = 0;
  for (int i = 0; i < 2000 || (swaps.load() - swaps_before < kSwaps &&
                               std::chrono::steady_clock::now() < give_up);
       i++) {
    const int fd = os_open_beneath(dfd, t.sub("d").c_str(), i % 2 ? "sw/secret" : "sw/../sw/secret",
                                   O_RDONLY, 0);
    if (fd >= 0) {
      const std::string got = read_fd(fd);
      if (got == "outside") escapes++;
      if (got == "inside") inside++;
      close(fd);
    }
    const int c = os_open_beneath(dfd, t.sub("d").c_str(), "sw/made", O_WRONLY | O_CREAT, 0600);
    if (c >= 0) close(c);
  }
  const int swapped = swaps.load() - swaps_before;
  stop = true;
  swapper.join();
  EXPECT_EQ(0, escapes);
  EXPECT_GT(inside, 0);
  EXPECT_GE(swapped, kSwaps);
  EXPECT_FALSE(exists_nofollow(t.sub("out/made")));
}

INSTANTIATE_TEST_SUITE_P(Ways, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
