#include "libpal/os/os_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_drv.h"
#include "support/fs_fixture.h"
#include "libpal/os/os_proc.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;
using qv_test::temp_dir;
using qv_test::write_file;
using qv_test::zz;

// A recording driver, reached through a probe hook while a test switches it on.
std::atomic<bool> g_probe_on{false};
int g_last_code = -1;
uint32_t g_last_u32 = 0;

uint64_t fake_init(const char*, uint32_t) {
  return 7;
}
bool fake_exit(uint64_t) {
  return true;
}
std::vector<std::string> g_calls;
bool fake_ioctl(uint64_t, int code, void* buf, size_t len) {
  g_last_code = code;
  if (code == OS_FILE_PUNCH_HOLE) {
    const auto* a = static_cast<const os_file_punch_arg*>(buf);
    g_calls.push_back("p " + std::to_string(a->offset) + " " + std::to_string(a->length));
    return a->offset != 1065536;  // a refused punch
  }
  if (buf != nullptr && len == 4) memcpy(&g_last_u32, buf, 4);
  return true;
}
const os_file_ops kFakeOps = {
    .name = "fake", .init = fake_init, .exit = fake_exit, .ioctl = fake_ioctl};
const os_file_ops* fake_probe(const char* name) {
  if (!g_probe_on) return nullptr;
  return strcmp(name, "/dev/zero") == 0 || strcmp(name, "/dev/pmem") == 0 ||
                 strncmp(name, "/qvfake/", 8) == 0
             ? &kFakeOps
             : nullptr;
}
const os_file_probe kFakeProbe = {"fake", fake_probe};

class OsFile : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(os_file_add_probe(&kFakeProbe), 0); }
  void TearDown() override { g_probe_on = false; }
  temp_dir dir_;
};

int64_t rec_pwrit(uint64_t, const void*, size_t len, int64_t off) {
  g_calls.push_back("w " + std::to_string(off) + " " + std::to_string(len));
  return static_cast<int64_t>(len);
}

TEST_F(OsFile, DriverChoiceByName) {
  struct row {
    const char* name;
    const char* driver;
  };
  const row rows[] = {
      {"/dev/null", "null"},   {"/dev/zero", "zero"},     {"/dev/random", "random"},
      {"/dev/stdin", "stdin"}, {"/dev/stdout", "stdout"}, {"/dev/stderr", "stderr"},
      {"/DEV/null", "null"},   {"\\dev\\zero", "zero"},   {"/dev/NULL", "file"},
      {"/dev/sda", "file"},    {"/tmp/x", "file"},        {"/dev/file", "file"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(os_file_choose_driver(r.name)->name, r.driver);
  }
  os_file* f = os_file_open("/DEV/null", OS_PF_WO);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "null");
  EXPECT_STREQ(os_file_get_name(f), "/DEV/null");
  EXPECT_TRUE(os_file_close(f));
  // The backslash spelling is cleaned to slashes before the choice.
  f = os_file_open("\\dev\\zero", OS_PF_RO);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "zero");
  EXPECT_TRUE(os_file_close(f));

  g_probe_on = true;
  EXPECT_STREQ(os_file_choose_driver("/dev/zero")->name, "fake");
  f = os_file_open("/dev/zero", OS_PF_RO);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "fake");
  EXPECT_EQ(os_file_fd(f), 6);
  os_file_info info{};
  EXPECT_TRUE(os_file_get_info(f, &info));
  EXPECT_STREQ(info.model, "");
  EXPECT_TRUE(os_file_close(f));
  // Physical memory is named in the information record whatever the driver.
  f = os_file_open("\\\\.\\PhysicalMemory", OS_PF_RO);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(os_file_get_name(f), "/dev/pmem");
  EXPECT_TRUE(os_file_get_info(f, &info));
  EXPECT_STREQ(info.model, "PhysicalMemory");
  EXPECT_TRUE(os_file_close(f));
}

TEST_F(OsFile, NameNormalisation) {
  struct row {
    const char* in;
    int no_fmt;
    const char* want;
  };
  const row rows[] = {
      {"/tmp//a///b", 0, "/tmp/a/b"},         {"/tmp//a", 1, "/tmp//a"},
      {"C:\\dir\\f.txt", 0, "C:/dir/f.txt"},  {"file:///tmp/x", 0, "/tmp/x"},
      {"file:\\\\\\?\\C:\\dir", 1, "C:/dir"}, {"\\\\.\\PhysicalMemory", 0, "/dev/pmem"},
      {" \"/tmp/q\" ", 0, "/tmp/q"},
  };
  char out[4096];
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_STREQ(os_file_name_normalize(r.in, r.no_fmt, out), r.want);
  }
  const std::string huge(5000, 'a');
  testing::internal::CaptureStderr();
  EXPECT_STREQ(os_file_name_normalize(huge.c_str(), 0, out), "");
  testing::internal::GetCapturedStderr();
}

TEST_F(OsFile, OpenFormsAndErrors) {
  const std::string p = dir_.sub("f");
  os_file* f = os_file_open(p.c_str(), OS_PF_WO | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_write(f, "abcdef", 6), 6);
  EXPECT_EQ(os_file_size(f), 6);
  EXPECT_EQ(os_file_offset(f), 6);
  EXPECT_TRUE(os_file_close(f));

  // Exclusive create refuses an existing file; the error record carries the status.
  pl_errp e{};
  EXPECT_EQ(os_file_open2s(p.c_str(), OS_PF_WO | OS_PF_CREAT | OS_PF_EXCL, 0, &e), nullptr);
  EXPECT_EQ(e.code, VERR_ALREADY_EXISTS);
  EXPECT_EQ(os_file_open2s(dir_.sub("missing").c_str(), OS_PF_RO, 0, &e), nullptr);
  EXPECT_EQ(e.code, VERR_FILE_NOT_FOUND);
  EXPECT_EQ(os_file_last_verr(nullptr), VERR_FILE_NOT_FOUND);
  EXPECT_NE(e.msg[0], '\0');

  // CreateFile style: create-new on an existing file fails with EEXIST; open-existing reads.
  EXPECT_EQ(os_file_wopen(p.c_str(), OS_W_GENERIC_WRITE, 0, nullptr, OS_W_CREATE_NEW, 0, nullptr),
            nullptr);
  EXPECT_EQ(errno, EEXIST);
  f = os_file_wopen(p.c_str(), OS_W_GENERIC_READ, 0, nullptr, OS_W_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_EQ(os_file_pread(f, buf, 3, 2), 3);
  EXPECT_STREQ(buf, "cde");
  EXPECT_TRUE(os_file_close(f));

  // POSIX style: truncate and append; a zero-slot driver gets the converted portable flags.
  f = os_file_open_posix(p.c_str(), OS_O_RDWR | OS_O_TRUNC | OS_O_APPEND, 0644);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_size(f), 0);
  EXPECT_EQ(os_file_write(f, "xy", 2), 2);
  EXPECT_EQ(os_file_pwrit(f, "z", 1, 0), 1);  // append mode: lands at the end
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(read_file(p), "xyz");
  f = os_file_open_posix("/dev/null", OS_O_WRONLY, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "null");
  EXPECT_TRUE(os_file_close(f));
}

TEST_F(OsFile, VectorsAndPositionedVectors) {
  const std::string p = dir_.sub("v");
  os_file* f = os_file_open(p.c_str(), OS_PF_RW | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  char a[] = "hello ", b[] = "world";
  struct iovec w[2] = {{a, 6}, {b, 5}};
  EXPECT_EQ(os_file_writv(f, w, 2), 11);
  EXPECT_EQ(os_file_pwritv(f, w + 1, 1, 20), 5);
  EXPECT_EQ(os_file_offset(f), 11);  // the positioned form leaves the offset
  char r1[6] = {}, r2[6] = {};
  struct iovec r[2] = {{r1, 5}, {r2, 5}};
  EXPECT_EQ(os_file_preadv(f, r, 2, 1), 10);
  EXPECT_STREQ(r1, "ello ");
  EXPECT_STREQ(r2, "world");
  EXPECT_EQ(os_file_seek(f, 20, 0), 20);
  EXPECT_EQ(os_file_readv(f, r, 1), 5);
  EXPECT_STREQ(r1, "world");
  EXPECT_TRUE(os_file_ftruncate(f, 4));
  EXPECT_EQ(os_file_size(f), 4);
  EXPECT_TRUE(os_file_fsync(f));
  EXPECT_EQ(os_file_fsync_status(f), 0);
  EXPECT_EQ(os_file_close_status(f), 0);
}

TEST_F(OsFile, StreamNames) {
  const std::string p = dir_.sub("s");
  ASSERT_TRUE(write_file(p, "body"));
  int st = -1;
  run_capture({"setfattr", "-n", "user.qv", "-v", "hello", p}, &st);
  ASSERT_EQ(st, 0) << "setfattr (package attr) is needed";

  std::string list = zz({p.c_str(), "X", "user.qv"});
  os_file* f = os_file_open(list.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "xattr");
  EXPECT_EQ(memcmp(os_file_get_name(f), list.data(), list.size()), 0);
  char buf[16] = {};
  EXPECT_EQ(os_file_read(f, buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_TRUE(os_file_close(f));

  // Writing sets the whole value; getfattr reads it back.
  f = os_file_open(list.c_str(), OS_PF_WO | OS_PF_NAME_ZZ_END);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_write(f, "7 bytes", 7), 7);  // a count, as any write
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(run_capture({"getfattr", "--absolute-names", "--only-values", "-n", "user.qv", p}),
            "7 bytes");

  // A list holding only a path opens the path; other stream types and empty lists fail.
  std::string only = zz({p.c_str()});
  f = os_file_open(only.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->ops->name, "file");
  EXPECT_TRUE(os_file_close(f));
  std::string s = zz({p.c_str(), "S", "name"});
  EXPECT_EQ(os_file_open(s.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END), nullptr);
  EXPECT_EQ(os_file_last_verr(nullptr), VERR_NOT_SUPPORTED);
  EXPECT_EQ(os_file_open(std::string(2, '\0').c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END), nullptr);
  EXPECT_EQ(os_file_last_verr(nullptr), VERR_INVALID_PARAMETER);

  struct row {
    std::string list;
    int want;
  };
  const row rows[] = {{zz({"/a"}), 0},           {zz({"/a", "S", "n"}), 1},
                      {zz({"/a", "A", "n"}), 2}, {zz({"/a", "X", "n"}), 3},
                      {zz({"/a", "Q"}), -1},     {std::string(2, '\0'), -1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(os_file_zz_type(r.list.c_str()), r.want);
  }
}

TEST_F(OsFile, DeleteOnCloseOfAStreamRemovesOnlyTheStream) {
  const std::string p = dir_.sub("d");
  ASSERT_TRUE(write_file(p, "keep me"));
  ASSERT_EQ(setxattr(p.c_str(), "user.a", "1", 1, 0), 0);
  ASSERT_EQ(setxattr(p.c_str(), "user.b", "2", 1, 0), 0);
  std::string list = zz({p.c_str(), "X", "user.a"});
  os_file* f = os_file_open(list.c_str(), OS_PF_RO | OS_PF_NAME_ZZ_END);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(os_file_set_delete_on_close(f, 1), 1);
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(read_file(p), "keep me");
  EXPECT_LT(getxattr(p.c_str(), "user.a", nullptr, 0), 0);
  EXPECT_EQ(getxattr(p.c_str(), "user.b", nullptr, 0), 1);

  f = os_file_open(p.c_str(), OS_PF_RO);
  ASSERT_NE(f, nullptr);
  os_file_set_delete_on_close(f, 1);
  EXPECT_TRUE(os_file_close(f));
  EXPECT_NE(access(p.c_str(), F_OK), 0);

  // A stream opened on a descriptor takes its attribute from the file it is open on, even once
  // its name leads to another file, which keeps its own.
  const std::string held = dir_.sub("held"), other = dir_.sub("other");
  for (const std::string& path : {p, other}) {
    ASSERT_TRUE(write_file(path, "keep me"));
    ASSERT_EQ(setxattr(path.c_str(), "user.a", "1", 1, 0), 0);
  }
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  f = os_file_open_stream_fd(fd, list.c_str(), OS_PF_RO);
  ASSERT_NE(f, nullptr);
  os_file_set_delete_on_close(f, 1);
  ASSERT_EQ(rename(p.c_str(), held.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0);
  EXPECT_TRUE(os_file_close(f));
  EXPECT_EQ(read_file(held), "keep me");
  EXPECT_LT(getxattr(held.c_str(), "user.a", nullptr, 0), 0);
  EXPECT_EQ(getxattr(other.c_str(), "user.a", nullptr, 0), 1);
}

TEST_F(OsFile, EveryDescriptorIsCloseOnExec) {
  const std::string p = dir_.sub("c");
  std::vector<os_file*> files = {
      os_file_open(p.c_str(), OS_PF_RW | OS_PF_CREAT),
      os_file_open_posix(p.c_str(), OS_O_RDONLY, 0),
      os_file_wopen(p.c_str(), OS_W_GENERIC_READ, 0, nullptr, OS_W_OPEN_EXISTING, 0, nullptr),
  };
  for (os_file* f : files) {
    ASSERT_NE(f, nullptr);
    const int fd = static_cast<int>(os_file_fd(f));
    SCOPED_TRACE(fd);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // A started child does not hold the descriptor.
    int st = 0;
    const std::string out = run_capture({"readlink", "/proc/self/fd/" + std::to_string(fd)}, &st);
    EXPECT_EQ(out, "");
    EXPECT_NE(st, 0);
  }
  // A child started through the system's own process start lists its descriptors: none of
  // them leads to the file.
  char* out = nullptr;
  ASSERT_EQ(os_system_out("ls -l /proc/self/fd", 0, &out, nullptr), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out).find(p), std::string::npos) << out;
  os_free(out);
  for (os_file* f : files) EXPECT_TRUE(os_file_close(f));
}

TEST_F(OsFile, TimeoutsAreClamped) {
  g_probe_on = true;
  os_file* f = os_file_open("/qvfake/t", OS_PF_RO);
  ASSERT_NE(f, nullptr);
  struct row {
    bool read;
    uint32_t ms, want;
    const char* line;
  };
  const row rows[] = {
      {true, 0, 1000, "timeout=0s fix=1s error: too short"},
      {false, 999, 1000, "timeout=0s fix=1s error: too short"},
      {true, 700000, 600000, "timeout=700s fix=600s error: too long"},
      {false, 5000, 5000, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ms);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(r.read ? os_file_set_read_timeout(f, r.ms) : os_file_set_write_timeout(f, r.ms));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_last_code, r.read ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT);
    EXPECT_EQ(g_last_u32, r.want);
    if (r.line != nullptr) {
      EXPECT_NE(err.find(r.line), std::string::npos) << err;
    }
  }
  // Empty slots are refused with the slot's name.
  testing::internal::CaptureStderr();
  char b[4];
  EXPECT_EQ(os_file_read(f, b, 4), -1);
  EXPECT_FALSE(os_file_fsync(f));
  EXPECT_EQ(os_file_size(f), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("expr[ctx->ops->read]: chk_assert failed"), std::string::npos) << err;
  EXPECT_NE(err.find("expr[ctx->ops->sync]: chk_assert failed"), std::string::npos) << err;
  EXPECT_TRUE(os_file_close(f));
  EXPECT_FALSE(os_file_ioctl(nullptr, OS_FILE_GET_INFO, nullptr, 0));
}

TEST_F(OsFile, SparseWriteRunsAndHoles) {
  g_probe_on = true;
  os_file* f = os_file_open("/qvfake/s", OS_PF_RO);
  ASSERT_NE(f, nullptr);
  constexpr size_t K = 65536;
  std::vector<uint8_t> buf(3 * K, 0);
  std::fill(buf.begin() + K, buf.begin() + 2 * K, 1);
  g_calls.clear();
  EXPECT_EQ(os_file_sparse_pwrit(f, rec_pwrit, f->h, buf.data(), buf.size(), 4096), 196608);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"p 4096 65536", "w 69632 65536", "p 135168 65536"}));

  // Consecutive pieces of one kind go out as one run; the short last piece closes its run.
  buf.assign(4 * K + 100, 0);
  std::fill(buf.begin(), buf.begin() + 2 * K, 7);
  buf[4 * K + 50] = 9;
  g_calls.clear();
  EXPECT_EQ(os_file_sparse_pwrit(f, rec_pwrit, f->h, buf.data(), buf.size(), 0),
            static_cast<int64_t>(buf.size()));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"w 0 131072", "p 131072 131072", "w 262144 100"}));

  // A refused punch fails the call after the runs before it were written.
  buf.assign(2 * K, 0);
  std::fill(buf.begin(), buf.begin() + K, 3);
  g_calls.clear();
  EXPECT_EQ(os_file_sparse_pwrit(f, rec_pwrit, f->h, buf.data(), buf.size(), 1000000), -1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"w 1000000 65536", "p 1065536 65536"}));
  EXPECT_TRUE(os_file_close(f));
}

TEST_F(OsFile, ErrorClassesAndStdRedirection) {
  struct row {
    int system, code, want;
  };
  const row rows[] = {{1, 0, 0}, {1, 2, 2},   {1, 23, 1},    {1, 1117, 1},   {1, 55, 2},
                      {1, 5, 3}, {2, EIO, 1}, {2, ENXIO, 2}, {2, ENOENT, 3}, {0, 0, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.system << "/" << r.code);
    EXPECT_EQ(os_errno_2_class(r.system, r.code), r.want);
  }
  os_file* f = os_file_open(dir_.sub("r").c_str(), OS_PF_WO | OS_PF_CREAT);
  ASSERT_NE(f, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(os_file_set_std_fd_proc(f, 1, nullptr, nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: only support stdin|stdout|stderr"), std::string::npos) << err;
  EXPECT_TRUE(os_file_close(f));
}

}  // namespace
