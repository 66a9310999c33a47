#include "libpal/os/os_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/os/os_drv.h"
#include "libpal/vfile/qvfile.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::read_file;
using qv_test::temp_dir;

class PlFd : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(pl_file_init(), 0); }
  temp_dir dir_;
};

TEST_F(PlFd, StandardDescriptorsAndReuse) {
  EXPECT_EQ(pl_fd_get(0), g_pl_stdin);
  EXPECT_EQ(pl_fd_get(1), g_pl_stdout);
  EXPECT_EQ(pl_fd_get(2), g_pl_stderr);
  EXPECT_EQ(pl_is_std_handle(1, g_pl_stdout), 1);
  EXPECT_EQ(pl_is_std_handle(0, g_pl_stdout), 0);

  const std::string p = dir_.sub("f");
  const int fd = pl_open(p.c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_EQ(fd, 3);
  EXPECT_EQ(pl_write(fd, "hello", 5), 5);
  EXPECT_EQ(pl_pwrite(fd, "J", 1, 0), 1);
  EXPECT_EQ(pl_seek(fd, 1, 0), 1);
  char buf[8] = {};
  EXPECT_EQ(pl_read(fd, buf, 4), 4);
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(pl_pread(fd, buf, 1, 0), 1);
  EXPECT_EQ(buf[0], 'J');
  EXPECT_EQ(pl_fd_find(pl_fd_get(fd)), fd);
  EXPECT_EQ(pl_close(fd), 0);
  EXPECT_EQ(pl_open(p.c_str(), OS_PF_RO), 3);
  EXPECT_EQ(pl_close(3), 0);

  // Empty descriptors are refused with "Invalid handle.".
  for (int bad : {3, 99, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(pl_read(bad, buf, 1), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_INVALID_HANDLE);
    EXPECT_EQ(pl_close(bad), -1);
    EXPECT_EQ(pl_fd_get(bad), nullptr);
  }
  EXPECT_EQ(pl_open(dir_.sub("missing").c_str(), OS_PF_RO), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pl_stat(p.c_str(), nullptr), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no imp!"), std::string::npos);
  EXPECT_EQ(pl_access(p.c_str(), 0), 0);
}

TEST_F(PlFd, Dup2MovesTheHandle) {
  const std::string p = dir_.sub("out");
  const int fd = pl_open(p.c_str(), OS_PF_WO | OS_PF_CREAT);
  ASSERT_EQ(fd, 3);
  os_file* file = pl_fd_get(fd);
  EXPECT_EQ(pl_dup2(fd, 1), 1);
  EXPECT_EQ(pl_fd_get(1), file);
  EXPECT_EQ(pl_fd_get(3), nullptr);
  EXPECT_EQ(pl_write(1, "via 1", 5), 5);
  EXPECT_EQ(read_file(p), "via 1");
  // The start-up standard output stays open and usable.
  EXPECT_EQ(os_file_fd(g_pl_stdout), 1);
  ASSERT_EQ(pl_dup2(4, 1), -1);
  // Put the standard output back: it is not closed when it leaves slot 1.
  const int again = pl_open("/dev/stdout", OS_PF_WO);
  ASSERT_EQ(again, 3);
  EXPECT_EQ(pl_dup2(again, 1), 1);
  EXPECT_EQ(pl_fd_get(3), nullptr);
}

// Descriptors 0, 1 and 2 drive the buffered standard streams of the same number, and a stream
// whose descriptor is emptied goes back to the start-up standard handle. This changes the
// process's standard streams, so it runs in a child; the child's own standard output goes to a
// file, where the start-up handle writes.
TEST_F(PlFd, StandardStreamsFollowTheirDescriptors) {
  const std::string out = dir_.sub("out"), std_out = dir_.sub("std_out"), in = dir_.sub("in");
  ASSERT_TRUE(qv_test::write_file(in, "from in\n"));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int s = open(std_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (s < 0 || dup2(s, 1) != 1) _exit(100);
    int step = 1;
    const int fd = pl_open(out.c_str(), OS_PF_WO | OS_PF_CREAT);
    if (fd < 0 || pl_dup2(fd, 1) != 1) _exit(step);
    step++;
    if (qvputs("via dup2\n", qv_stdout) < 0 || qvflush(qv_stdout) != 0) _exit(step);
    step++;
    if (pl_close(1) != 0) _exit(step);  // closes the file; the stream must not keep it
    step++;
    if (qvputs("start-up\n", qv_stdout) < 0 || qvflush(qv_stdout) != 0) _exit(step);
    step++;
    if (pl_close(0) != 0 || pl_open(in.c_str(), OS_PF_RO) != 0) _exit(step);
    step++;
    char line[32] = {};
    if (qvgets(line, sizeof(line), qv_stdin) == nullptr || strcmp(line, "from in\n") != 0) {
      _exit(step);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(read_file(out), "via dup2\n");
  EXPECT_EQ(read_file(std_out), "start-up\n");
}

// An installed table sees every call; removing it closes what was opened under it.
int g_opened = 0, g_closed = 0;
os_file* counting_open(const char* name, uint32_t flags, va_list ap) {
  g_opened += va_arg(ap, int);
  return os_file_open(name, flags);
}
int counting_close(os_file* f) {
  g_closed++;
  return os_file_close_status(f);
}
const pl_file_ops kCounting = {.open = counting_open,
                               .close = counting_close,
                               .read = os_file_read,
                               .write = os_file_write,
                               .pread = os_file_pread,
                               .pwrite = os_file_pwrit,
                               .seek = os_file_seek};

TEST_F(PlFd, InstalledTableAndItsRemoval) {
  const std::string p = dir_.sub("t");
  const int before = pl_open(p.c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_GE(before, 3);
  pl_file_set_ops(&kCounting);
  const int a = pl_open(p.c_str(), OS_PF_RO, 5);
  const int b = pl_open(p.c_str(), OS_PF_RO, 7);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(g_opened, 12);
  EXPECT_EQ(pl_close(a), 0);
  EXPECT_EQ(g_closed, 1);
  pl_file_set_ops(nullptr);
  EXPECT_EQ(g_closed, 2);  // b closed with the table
  EXPECT_EQ(pl_fd_get(b), nullptr);
  EXPECT_NE(pl_fd_get(before), nullptr);
  EXPECT_EQ(pl_close(before), 0);
  EXPECT_EQ(g_closed, 2);
}

TEST_F(PlFd, PathOperations) {
  const std::string dd = dir_.sub("d");
  EXPECT_EQ(pl_mkdir(dd.c_str(), 0700), 0);
  const int fd = pl_open((dd + "/a").c_str(), OS_PF_WO | OS_PF_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pl_close(fd), 0);
  EXPECT_EQ(pl_link((dd + "/a").c_str(), (dd + "/b").c_str()), 0);
  EXPECT_EQ(pl_symlink("a", (dd + "/c").c_str()), 0);
  EXPECT_EQ(pl_rename((dd + "/b").c_str(), (dd + "/e").c_str()), 0);
  EXPECT_EQ(pl_access((dd + "/e").c_str(), 0), 0);
  EXPECT_EQ(pl_unlink((dd + "/e").c_str()), 0);
  EXPECT_EQ(pl_remove((dd + "/c").c_str()), 0);
  EXPECT_EQ(pl_access((dd + "/a").c_str(), 0), 0);  // the link went, not its target
  EXPECT_EQ(pl_rmdir(dd.c_str()), -1);              // not empty
  EXPECT_EQ(pl_remove((dd + "/a").c_str()), 0);
  EXPECT_EQ(pl_rmdir(dd.c_str()), 0);
}

TEST_F(PlFd, ResetStdProcUndoesRedirection) {
  static std::string got;
  auto cap = [](uint64_t, const void* p, size_t len) -> int64_t {
    got.append(static_cast<const char*>(p), len);
    return static_cast<int64_t>(len);
  };
  ASSERT_EQ(os_file_set_std_fd_proc(g_pl_stderr, 77, nullptr, cap), 1);
  EXPECT_EQ(pl_write(2, "abc", 3), 3);
  EXPECT_EQ(got, "abc");
  os_file_reset_std_fd_proc();
  EXPECT_EQ(os_file_fd(g_pl_stderr), 2);
  EXPECT_EQ(g_pl_stderr->ops->writ, os_std_file_writ);
}

}  // namespace
