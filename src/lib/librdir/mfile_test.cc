// File-list records and jobs. The record layout is checked against bytes written out by hand; the
// jobs run on real files in a temporary directory, their results read back through the reader
// a client uses, and what they did checked with stat, readlink and the files' bytes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_base64.h"
#include "libpal/tframe/cmder.h"
#include "librdir/mfile.h"
#include "librdir/misc.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/mem_budget_scope.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

using qv_test::read_file;
using qv_test::temp_dir;
using qv_test::write_file;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

// ---- Records ----

TEST(MfileRecord, DecodeTable) {
  struct row {
    const char* what;
    std::string rec;
    size_t avail;  // 0: the record's size
    int64_t used;
    int open_err, read_err;
    int32_t status;
    std::string data;
  };
  const std::string hello = bytes({0, 0, 0, 5}) + "hello";
  const row rows[] = {
      {"missing file", bytes({0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0x9a}), 0, 8, 1, 0, -102, ""},
      {"read error", bytes({0x40, 0, 0, 4, 0xff, 0xff, 0xff, 0xfb}), 0, 8, 0, 1, -5, ""},
      {"both flags", bytes({0xc0, 0, 0, 4, 0, 0, 0, 1}), 0, 8, 1, 1, 1, ""},
      {"empty file", bytes({0, 0, 0, 0}), 0, 4, 0, 0, 0, ""},
      {"data", hello, 0, 9, 0, 0, 0, "hello"},
      {"data then more", hello + "tail", 0, 9, 0, 0, 0, "hello"},
      {"error record of length 5", bytes({0x80, 0, 0, 5}) + "abcde", 0, -1, 0, 0, 0, ""},
      {"error record cut short", bytes({0x80, 0, 0, 4, 0, 0, 0}), 0, -1, 0, 0, 0, ""},
      {"data cut short", hello, 8, -1, 0, 0, 0, ""},
      {"largest length, no data", bytes({0x3f, 0xff, 0xff, 0xff, 0}), 0, -1, 0, 0, 0, ""},
      {"header cut short", bytes({0, 0, 0}), 0, -1, 0, 0, 0, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    libmfile_rec out{};
    const int64_t used =
        libmfile_read_get_data_len_err(r.rec.data(), r.avail != 0 ? r.avail : r.rec.size(), &out);
    EXPECT_EQ(used, r.used);
    if (used > 0) {
      EXPECT_EQ(out.open_err, r.open_err);
      EXPECT_EQ(out.read_err, r.read_err);
      EXPECT_EQ(out.head & 0xc0000000u, 0u) << "flag bits cleared";
      if (r.open_err || r.read_err) {
        EXPECT_EQ(out.status, r.status);
        EXPECT_EQ(out.data, nullptr);
      } else {
        EXPECT_EQ(out.head, r.data.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.head), r.data);
      }
    } else {
      EXPECT_EQ(out.data, nullptr);
    }
    os_free(out.data);
  }
}

TEST(MfileRecord, EncoderWritesTheLayoutAndRefusesLongLengths) {
  uint8_t rec[8] = {};
  ASSERT_EQ(libmfile_read_set_data_len_err(rec, 0x12345, 0, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 4), bytes({0, 1, 0x23, 0x45}));
  ASSERT_EQ(libmfile_read_set_data_len_err(rec, RDIR_MAX_MLEN, 1, 1), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 4), bytes({0xff, 0xff, 0xff, 0xff}));
  libmfile_read_set_err(rec, 1, VERR_FILE_NOT_FOUND);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 8),
            bytes({0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0x9a}));
  libmfile_read_set_err(rec, 0, -5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 8),
            bytes({0x40, 0, 0, 4, 0xff, 0xff, 0xff, 0xfb}));
  memset(rec, 0x55, sizeof rec);
  log_capture cap;
  EXPECT_EQ(libmfile_read_set_data_len_err(rec, RDIR_MAX_MLEN + 1, 0, 0), -1);
  EXPECT_TRUE(cap.has("expr[dlen <= RDIR_MAX_MLEN]: chk_assert failed")) << cap.all();
  EXPECT_EQ(rec[0], 0x55) << "nothing written";
}

TEST(MfileRecord, ClientLinesAndWriteResults) {
  os_file_attr a{};
  a.type = 0x801;
  a.mode = 0755;
  a.mode2 = 0x10;
  a.ctime = 0x1234567890;
  a.mtime = 2;
  a.atime = 3;
  a.uid = 1000;
  a.gid = 4294967295u;
  char line[256];
  ASSERT_GT(libmfile_dir_line(line, sizeof line, "d\\tx", &a), 0);
  EXPECT_STREQ(line, "d\\tx\t801\t1ed\t10\t1234567890\t2\t3\t1000\t4294967295");
  ASSERT_GT(libmfile_write_line(line, sizeof line, "f", nullptr, &a, "aGk="), 0);
  EXPECT_STREQ(line, "f\t\t801\t1ed\t10\t1234567890\t2\t3\t1000\t4294967295\taGk=");
  EXPECT_EQ(libmfile_write_line(line, 10, "f", "t", &a, ""), -1);

  struct row {
    const char* text;
    int ok, kind, value;
    size_t used;
  };
  const row rows[] = {{"0\t12\nrest", 0, 0, 12, 5},
                      {"1\t-102", 0, 1, -102, 7},
                      {"2\n", -1, 0, 0, 2},
                      {"", -1, 0, 0, 1}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    int k = 0, v = 0;
    size_t used = 0;
    log_capture cap;
    EXPECT_EQ(libmfile_write_get_info(r.text, &k, &v, &used), r.ok);
    EXPECT_EQ(used, r.used);
    if (r.ok == 0) {
      EXPECT_EQ(k, r.kind);
      EXPECT_EQ(v, r.value);
    } else {
      EXPECT_TRUE(cap.has("error: ret!=2")) << cap.all();
    }
  }
}

// ---- Jobs ----

std::string b64(const std::string& s) {
  char* t = str_base64_encode_dup(s.data(), s.size());
  std::string out = t != nullptr ? t : "";
  os_free(t);
  return out;
}

constexpr uint32_t kAny = 0xffffffffu;

os_file_attr attr(uint32_t type, uint32_t mode, int64_t mtime, uint32_t uid = kAny) {
  os_file_attr a{};
  a.type = type;
  a.mode = mode;
  a.mtime = a.atime = mtime;
  a.uid = a.gid = uid;
  return a;
}
// A line of the create-directory command.
std::string dir_line(const std::string& name, uint32_t type, uint32_t mode, int64_t mtime = 1,
                     uint32_t uid = kAny) {
  char line[512];
  const os_file_attr a = attr(type, mode, mtime, uid);
  EXPECT_GT(libmfile_dir_line(line, sizeof line, name.c_str(), &a), 0);
  return line;
}
// A line of the write-file command, with the data as plain bytes.
std::string file_line(const std::string& name, const std::string& target, uint32_t type,
                      uint32_t mode, const std::string& data, int64_t mtime = 1,
                      uint32_t uid = kAny) {
  std::vector<char> line(name.size() + target.size() + data.size() * 2 + 256);
  const os_file_attr a = attr(type, mode, mtime, uid);
  EXPECT_GT(libmfile_write_line(line.data(), line.size(), name.c_str(), target.c_str(), &a,
                                data.empty() ? "" : b64(data).c_str()),
            0);
  return line.data();
}

int threads_now() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (d != nullptr && readdir(d) != nullptr) n++;
  if (d != nullptr) closedir(d);
  return n - 2;
}

class MfileJob : public ::testing::Test {
 protected:
  void SetUp() override {
    threads_before_ = threads_now();
    open_job(1 << 16, 2000);
  }
  void TearDown() override { libmfile_close(job_); }

  void open_job(int32_t size, int32_t timeout_ms, libmfile_paths paths = {},
                mem_account* mem = nullptr) {
    libmfile_close(job_);
    job_ = nullptr;
    libmfile_param p{};
    p.max_mfile_size = size;
    p.read_timeout_ms = timeout_ms;
    p.force = 1;
    p.uid = p.gid = 0xffffffffu;
    p.file_mode = 0644;
    p.dir_mode = 0750;
    p.paths = paths;
    p.errp = &err_;
    p.mem = mem;
    job_ = libmfile_open(&p);
    ASSERT_NE(job_, nullptr) << errp_get_msg(&err_);
  }

  // Reads results until want bytes have come, the list ended or a read timed out.
  std::string results_of(size_t want) {
    std::string all;
    std::vector<char> buf(1 << 17);
    bool ended = false;
    while (all.size() < want && !ended) {
      const int64_t n = libmfile_get_list_ret(job_, buf.data(), buf.size(), "test", &ended);
      if (n <= 0 && !ended) break;
      all.append(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
    }
    return all;
  }

  // Posts one command and reads its results up to the end item (all of them, without it).
  std::string run(uint32_t cmd, const std::string& dir, const std::string& list) {
    EXPECT_EQ(libmfile_call_cmd(job_, cmd, dir.c_str(), list.c_str()), 0);
    EXPECT_EQ(cmder_wait_idle(job_->cmd_thread, qv_test::kWaitMs, nullptr), 0);
    return results();
  }
  // The reader marks an end item read with results by a NUL right behind them, and tells the
  // caller that asks of one read on its own at once.
  std::string results() {
    std::string all;
    std::vector<char> buf(1 << 17);
    for (;;) {
      memset(buf.data(), 0xff, buf.size());
      bool ended = false;
      const int64_t n = libmfile_get_list_ret(job_, buf.data(), buf.size(), "test", &ended);
      if (n > 0) all.append(buf.data(), static_cast<size_t>(n));
      if (ended) {
        EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
        return all;
      }
      if (n <= 0) return all + "<timeout>";
    }
  }

  std::string d(const std::string& rel = "") const { return rel.empty() ? t_.path() : t_.sub(rel); }

  temp_dir t_;
  pl_errp err_{};
  libmfile_ctx* job_ = nullptr;
  int threads_before_ = 0;
};

TEST_F(MfileJob, OpenRefusesBufferSizesWithoutAllocating) {
  for (int32_t size : {-1, 0, 4, INT32_MAX}) {
    libmfile_param p{};
    p.max_mfile_size = size;
    p.read_timeout_ms = 10;
    p.errp = &err_;
    errp_clear(&err_);
    EXPECT_EQ(libmfile_open(&p), nullptr) << size;
    EXPECT_EQ(err_.code, VERR_INVALID_PARAMETER) << size;
  }
  EXPECT_STREQ(libmfile_cmd_name(2), "mfile_create_dir_list.");
  EXPECT_STREQ(libmfile_cmd_name(10), "");
}

TEST_F(MfileJob, ReadFilesGivesOneRecordPerLine) {
  ASSERT_TRUE(write_file(d("a"), "alpha"));
  ASSERT_TRUE(write_file(d("empty"), ""));
  ASSERT_TRUE(write_file(d("tab\tname"), "T"));
  ASSERT_EQ(mkfifo(d("fifo").c_str(), 0600), 0);
  const bool xattr = setxattr(d("a").c_str(), "user.k", "val", 3, 0) == 0;
  const std::string list = std::string("a\t100\n") +  // shorter than asked: the file's bytes
                           "empty\t0\n"                // "00000000"
                           "missing\t4\n"              // open error -102
                           "a\t-1\n"                   // outside the buffer: -2, the list goes on
                           "a\t65533\n"                // one above the buffer's room
                           "../x\t4\n"                 // leaves the base: -10
                           "tab\\tname\t1\n"           // escaped name
                           "fifo\t4\n"                 // a FIFO without a writer reads as empty
                           "/a\t2\n"                   // one leading separator dropped
                           + (xattr ? "a\\0X\\0user.k\t10\n" : "a\t3\n") +
                           "no tab\n"                  // ends the list
                           "a\t5";
  log_capture cap;
  const std::string r = run(LIBMFILE_READ_FILES, d(), list);
  const std::string want = bytes({0, 0, 0, 5}) + "alpha" + bytes({0, 0, 0, 0}) +
                           bytes({0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0x9a}) +
                           bytes({0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0xfe}) +
                           bytes({0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0xfe}) +
                           bytes({0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0xf6}) + bytes({0, 0, 0, 1}) +
                           "T" + bytes({0, 0, 0, 0}) + bytes({0, 0, 0, 2}) + "al" +
                           bytes({0, 0, 0, 3}) + (xattr ? "val" : "alp");
  EXPECT_EQ(r, want);
  EXPECT_TRUE(cap.has("invalid name_list")) << cap.all();
  // Every record decodes back, one after the other.
  size_t off = 0;
  int count = 0;
  while (off < r.size()) {
    libmfile_rec rec{};
    const int64_t used = libmfile_read_get_data_len_err(r.data() + off, r.size() - off, &rec);
    ASSERT_GT(used, 0);
    os_free(rec.data);
    off += static_cast<size_t>(used);
    count++;
  }
  EXPECT_EQ(count, 10);
}

TEST_F(MfileJob, CreateDirectoriesAndWriteFilesWithTheirAttributes) {
  const std::string base = d("copy/deep");
  EXPECT_EQ(run(LIBMFILE_CREATE_DIRS, base,
                dir_line("sub", 1, 0750) + "\n" + dir_line("sub/inner", 1, 0700, 0x5f5e1000) +
                    "\n" + dir_line("../out", 1, 0700) + "\nshort\t1\n" + dir_line("x", 1, 0700)),
            "0\t0\t-10\t");
  struct stat st {};
  ASSERT_EQ(stat((base + "/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat((base + "/sub/inner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtime, 0x5f5e1000);
  EXPECT_NE(access(d("copy/out").c_str(), F_OK), 0);
  EXPECT_NE(access((base + "/x").c_str(), F_OK), 0) << "a short line ends the list";

  // The base of the previous command stays when the directory text is empty.
  const std::string data(35000, 'x');
  EXPECT_EQ(run(LIBMFILE_WRITE_FILES, "",
                file_line("sub/f", "", 0, 0640, "hello", 0x5f5e1000) + "\n" +
                    file_line("sub/link", "f\\tx", OS_ST_LINK, 0777, "") + "\n" +
                    file_line("sub/empty", "", 0, 0600, "") + "\n" +
                    file_line("big", "", 0, 0600, data) + "\n" +
                    file_line("../escape", "", 0, 0600, "x") + "\n" +
                    "bad\t\t0\t180\t0\t0\t0\t0\t4294967295\t4294967295\t!!!\n" +
                    file_line("after", "", 0, 0600, "a")),
            "0\t5\n0\t0\n0\t0\n0\t35000\n1\t-10\n");
  EXPECT_EQ(read_file(base + "/sub/f"), "hello");
  ASSERT_EQ(stat((base + "/sub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 0x5f5e1000);
  char target[64] = {};
  ASSERT_GT(readlink((base + "/sub/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "f\tx");
  ASSERT_EQ(stat((base + "/sub/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(read_file(base + "/big"), data);
  EXPECT_NE(access(d("copy/escape").c_str(), F_OK), 0);
  EXPECT_NE(access((base + "/after").c_str(), F_OK), 0) << "bad base64 ends the list";
}

TEST_F(MfileJob, RemovalsSyncPreparationAndHardLinks) {
  ASSERT_EQ(mkdir(d("b").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(d("b/f1"), "1"));
  ASSERT_TRUE(write_file(d("b/f2"), "2"));
  ASSERT_EQ(mkdir(d("b/t").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(d("b/t/x"), "x"));
  ASSERT_EQ(mkdir(d("b/u").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(d("outside"), "o"));

  // 4: one name each; an empty line never names the base.
  EXPECT_EQ(run(LIBMFILE_DEL_FILES, d("b"), "f1\n\nmissing\n../outside"), "0\t-2\t-102\t-10\t");
  EXPECT_NE(access(d("b/f1").c_str(), F_OK), 0);
  EXPECT_EQ(access(d("outside").c_str(), F_OK), 0);
  // 6: trees.
  EXPECT_EQ(run(LIBMFILE_DEL_DIRS, "", "t\n"), "0\t-2\t");
  EXPECT_NE(access(d("b/t").c_str(), F_OK), 0);
  // 5 and 7: a missing base, then the files, then the directories of the base.
  const std::string missing = run(LIBMFILE_DEL_DIR_FILES, d("nothing"), "");
  EXPECT_EQ(missing.rfind("D\t-", 0), 0u) << missing;
  EXPECT_EQ(missing.substr(missing.size() - 2), "\t$");
  EXPECT_EQ(run(LIBMFILE_DEL_DIR_FILES, d("b"), "ignored"), "F\t0\t$");
  EXPECT_EQ(access(d("b/u").c_str(), F_OK), 0);
  EXPECT_EQ(run(LIBMFILE_DEL_DIR_DIRS, d("b"), ""), "F\t0\t$");
  EXPECT_NE(access(d("b/u").c_str(), F_OK), 0);

  // 8: "C" makes directories with the job's mode, "F" and "D" remove; a bad letter ends it.
  ASSERT_TRUE(write_file(d("b/gone"), "g"));
  EXPECT_EQ(run(LIBMFILE_SYNC_INIT, "", "C\tnew\nC\tnew\nF\tgone\nD\tnew\nD\t\nC\tkeep\nX\tz\nC\tz"),
            "0\t0\t0\t0\t-2\t0\t");
  struct stat st {};
  ASSERT_EQ(stat(d("b/keep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_NE(access(d("b/z").c_str(), F_OK), 0);
  EXPECT_NE(access(d("b/gone").c_str(), F_OK), 0);

  // 9: links into a link directory, the second-level escapes of the directory text kept.
  ASSERT_TRUE(write_file(d("b/src"), "s"));
  ASSERT_EQ(mkdir(d("b/keep/l d").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(d("b/keep/l d/old"), "replaced"));
  const std::string dir = d("b") + "\\0keep/l\\040d";
  EXPECT_EQ(run(LIBMFILE_HARDLINKS, dir, "old\tsrc\nnew\tsrc\nx\t../outside\nnone\tmissing\nnotab"),
            "0\t0\t-10\t-102\t");
  struct stat a {}, b {};
  ASSERT_EQ(stat(d("b/src").c_str(), &a), 0);
  ASSERT_EQ(stat(d("b/keep/l d/old").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(stat(d("b/keep/l d/new").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_F(MfileJob, UnknownCommandsAndReadsPastTheEndTimeOut) {
  open_job(64, 300);
  EXPECT_EQ(libmfile_call_cmd(job_, 12, "", ""), 0);
  char buf[64];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(libmfile_get_list_ret(job_, buf, sizeof buf, "x"), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  // Command 5 on an empty list of a base: "F\t$" then the end item; a second read finds only
  // what is left and times out.
  ASSERT_EQ(mkdir(d("e").c_str(), 0755), 0);
  EXPECT_EQ(libmfile_call_cmd(job_, LIBMFILE_DEL_DIR_FILES, d("e").c_str(), ""), 0);
  // Every record in the queue before the read: the count of queued bytes grows before each
  // record is written, so only the job's thread going idle says that all of them are there.
  ASSERT_EQ(cmder_wait_idle(job_->cmd_thread, qv_test::kWaitMs, nullptr), 0);
  EXPECT_EQ(libmfile_get_list_ret(job_, buf, sizeof buf, "x"), 3);
  EXPECT_EQ(std::string(buf, 3), "F\t$");
  EXPECT_EQ(libmfile_get_list_ret(job_, buf, sizeof buf, "x"), 0);
  // A record larger than the reader's buffer stays queued.
  ASSERT_TRUE(write_file(d("e/f"), std::string(40, 'f')));
  EXPECT_EQ(libmfile_call_cmd(job_, LIBMFILE_READ_FILES, d("e").c_str(), "f\t40"), 0);
  EXPECT_EQ(libmfile_get_list_ret(job_, buf, 16, "x"), 0);
  EXPECT_EQ(libmfile_get_list_ret(job_, buf, sizeof buf, "x"), 44);
}

// A command's end item is never a result, after every kind of result. Each list's results are
// read with a buffer of exactly their size, so its end item stays queued on its own: a reader
// that asks learns of it at once (0 bytes and the end) instead of waiting out the read
// time-out; a reader that does not ask never meets it: the next command's results come as
// they are, and a read that finds only the end item answers 0 after the time-out.
TEST_F(MfileJob, EndItemIsNeverAResult) {
  open_job(1 << 16, 5000);
  ASSERT_TRUE(write_file(d("f"), "data"));
  ASSERT_EQ(mkdir(d("e").c_str(), 0755), 0);
  const struct {
    const char* kind;
    uint32_t cmd;
    std::string dir, list, results;
  } cases[] = {
      {"records", LIBMFILE_READ_FILES, d(), "f\t4\nf\t2",
       std::string("\0\0\0\4data\0\0\0\2da", 14)},
      {"statuses", LIBMFILE_DEL_FILES, d(), "gone1\ngone2", "-102\t-102\t"},
      {"write results", LIBMFILE_WRITE_FILES, d("w"),
       file_line("n", "", 0, 0600, "ab") + "\n" + file_line("m", "", 0, 0600, ""),
       "0\t2\n0\t0\n"},
      {"directory items", LIBMFILE_DEL_DIR_FILES, d("e"), "", "F\t$"},
  };
  std::vector<char> buf(1 << 16);
  // Posts a command and reads its results with a buffer of exactly their size, without asking
  // for the end; how long that took.
  const auto post_and_read = [&](uint32_t cmd, const std::string& dir, const std::string& list,
                                 const std::string& want) {
    EXPECT_EQ(libmfile_call_cmd(job_, cmd, dir.c_str(), list.c_str()), 0);
    EXPECT_EQ(cmder_wait_idle(job_->cmd_thread, qv_test::kWaitMs, nullptr), 0);
    std::string got;
    qv_test::stopwatch w;
    while (got.size() < want.size()) {
      const int64_t n = libmfile_get_list_ret(job_, buf.data(), want.size() - got.size(), "t");
      if (n <= 0) break;
      got.append(buf.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(want, got);
    return w.ms();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Asked: the end on its own at once.
    const double results_ms = post_and_read(c.cmd, c.dir, c.list, c.results);
    qv_test::stopwatch w;
    bool ended = false;
    EXPECT_EQ(libmfile_get_list_ret(job_, buf.data(), buf.size(), "t", &ended), 0);
    QV_EXPECT_TIME_WITHIN(w.ms(), results_ms);
    EXPECT_TRUE(ended);
    // Not asked: the next command's results, whole, and nothing before them.
    (void)post_and_read(c.cmd, c.dir, c.list, c.results);
    EXPECT_EQ(libmfile_call_cmd(job_, LIBMFILE_DEL_FILES, d().c_str(), "gone3"), 0);
    EXPECT_EQ(cmder_wait_idle(job_->cmd_thread, qv_test::kWaitMs, nullptr), 0);
    EXPECT_EQ(libmfile_get_list_ret(job_, buf.data(), buf.size(), "t"), 5);
    EXPECT_EQ(std::string(buf.data(), 6), std::string("-102\t\0", 6));
  }
  // Not asked, and nothing follows the end item: the read waits its time-out out.
  open_job(1 << 16, 300);
  (void)post_and_read(LIBMFILE_DEL_FILES, d(), "gone", "-102\t");
  qv_test::stopwatch w;
  EXPECT_EQ(libmfile_get_list_ret(job_, buf.data(), buf.size(), "t"), 0);
  EXPECT_GE(w.ms(), 300);
  EXPECT_EQ(job_->queued.load(), 0u);
}

// A client that never reads: the job waits at the queue's bound, and a close returns at once and
// leaves no thread.
TEST_F(MfileJob, UnreadResultsStayBoundedAndCloseIsPrompt) {
  // A joined thread can stay in the task list a while (under emulation for seconds), so the
  // count is taken before any job existed and each close is waited out. The close of the idle
  // job is the measure for the close below.
  qv_test::stopwatch w;
  libmfile_close(job_);
  const double idle_close_ms = w.ms();
  job_ = nullptr;
  QV_EXPECT_EVENTUALLY(threads_now() == threads_before_);
  open_job(1 << 20, 1000);
  ASSERT_TRUE(write_file(d("big"), std::string(1 << 20, 'b')));
  std::string list;
  for (int i = 0; i < 64; i++) list += "big\t1048572\n";
  EXPECT_EQ(libmfile_call_cmd(job_, LIBMFILE_READ_FILES, d().c_str(), list.c_str()), 0);
  // The job's thread queues results up to the bound (on a busy machine it may take a while to
  // get there), then waits: half a second more would take an unbounded job far past it.
  QV_EXPECT_EVENTUALLY(job_->queued.load() + (2u << 20) >= job_->bound);
  usleep(500000);
  EXPECT_LE(job_->queued.load(), job_->bound + (1 << 20));
  w.restart();
  libmfile_close(job_);
  job_ = nullptr;
  // Without the stop flag the close would wait for a list that never ends.
  QV_EXPECT_TIME_WITHIN(w.ms(), idle_close_ms);
  // The job's thread has been told to end; on a slow machine it leaves the task list a little
  // after the close returns.
  QV_EXPECT_EVENTUALLY(threads_now() == threads_before_);
}

// Results of a few bytes each count what they take of memory, not their bytes alone: a list of
// 200,000 missing names whose results nobody reads fills the queue's bound with a fraction of the
// result bytes, the job waits there, and every result comes once the client reads.
TEST_F(MfileJob, SmallUnreadResultsCountTheirMemory) {
  open_job(1 << 16, 30000);  // on a busy machine the job may fall silent for a while
  std::string list;
  for (int i = 0; i < 200000; i++) list += "n" + std::to_string(i) + "\n";
  list.pop_back();
  EXPECT_EQ(libmfile_call_cmd(job_, LIBMFILE_DEL_FILES, d().c_str(), list.c_str()), 0);
  QV_ASSERT_EVENTUALLY(qbuf_held(job_->results) > job_->bound - qbuf_chunk_cost(64));
  EXPECT_LE(qbuf_held(job_->results), job_->bound);
  EXPECT_LT(job_->queued.load(), job_->bound / 8) << "far fewer result bytes than the bound";
  // Read until every result is in: the list's end item comes with the last ones or in a read
  // of its own after them.
  const size_t want = 200000u * std::string("-102\t").size();
  const std::string all = results_of(want);
  EXPECT_EQ(want, all.size()) << all.substr(0, 40);
  EXPECT_EQ(0u, all.find("-102\t-102\t"));
}

// A job draws on its user's account: the open charges its record and its buffer (refused whole,
// with the account's status and text, when they do not fit), each posted command is charged until
// it has run and each result until it is read; the results wait at the account's room, below the
// queue's bound, and come whole once read; the close gives everything back.
TEST_F(MfileJob, JobDrawsOnItsUsersBudget) {
  constexpr int32_t kBuf = 1 << 16;
  constexpr uint64_t kRoom = MEM_JOB_BASE + kBuf + (1 << 20);
  qv_test::budget_scope b(mem_ledger_jobs(), kRoom);
  libmfile_close(job_);
  job_ = nullptr;
  libmfile_param p{};
  p.max_mfile_size = 2 << 20;
  p.read_timeout_ms = 1000;
  p.errp = &err_;
  p.mem = b.account;
  EXPECT_EQ(nullptr, libmfile_open(&p));
  EXPECT_EQ(-8, err_.code);
  EXPECT_NE(std::string::npos, std::string(err_.msg).find("(max_user_job_mem)")) << err_.msg;
  EXPECT_EQ(0u, b.held());

  open_job(kBuf, 30000, {}, b.account);  // on a busy machine the job may fall silent a while
  EXPECT_EQ(MEM_JOB_BASE + kBuf, b.held());
  std::string list;
  for (int i = 0; i < 100000; i++) list += "n" + std::to_string(i) + "\n";
  list.pop_back();
  ASSERT_EQ(libmfile_call_cmd(job_, LIBMFILE_DEL_FILES, d().c_str(), list.c_str()), 0);
  QV_ASSERT_EVENTUALLY(b.held() > kRoom - qbuf_chunk_cost(64));
  EXPECT_LT(qbuf_held(job_->results), job_->bound) << "the account, not the queue, holds it";
  pl_errp refused{};
  EXPECT_EQ(-8, libmfile_call_cmd(job_, LIBMFILE_DEL_FILES, d().c_str(), "x", &refused));
  EXPECT_NE(std::string::npos, std::string(refused.msg).find("job buffers of user [" + b.name()))
      << refused.msg;
  const size_t want = 100000u * std::string("-102\t").size();
  EXPECT_EQ(want, results_of(want).size());
  EXPECT_LE(mem_account_peak(b.account), kRoom);
  libmfile_close(job_);
  job_ = nullptr;
  EXPECT_EQ(0u, b.held());
}

// The caller's path functions see every name the job acts on, and their refusals become the
// line's result.
struct deny_secret {
  static bool refused(const char* p) { return strstr(p, "secret") != nullptr; }
  static int open(void*, const char* path, int use, pl_errp* e) {
    if (refused(path)) return ERRP_SET(e, VERR_PERMISSION_DENIED, "denied"), -1;
    const int fl = use == LIBMFILE_USE_WRITE ? O_WRONLY | O_CREAT | O_TRUNC
                   : use == LIBMFILE_USE_DIR ? O_RDONLY | O_DIRECTORY
                                             : O_RDONLY;
    const int fd = ::open(path, fl | O_CLOEXEC, 0600);
    if (fd < 0) ERRP_SET(e, VERR_FILE_NOT_FOUND, "open");
    return fd;
  }
  static int name(void*, const char* path, libmfile_target* t, pl_errp* e) {
    if (refused(path)) return ERRP_SET(e, VERR_PERMISSION_DENIED, "denied"), -1;
    snprintf(t->path, sizeof t->path, "%s", path);
    snprintf(t->real, sizeof t->real, "%s", path);
    return 0;
  }
  static int link(void*, const libmfile_target*, const char* target, pl_errp* e) {
    if (refused(target)) return ERRP_SET(e, VERR_PERMISSION_DENIED, "denied"), -1;
    return 0;
  }
  static int attr(void*, os_file_attr* a, pl_errp* e) {
    if (a->uid == 0) return ERRP_SET(e, VERR_PERMISSION_DENIED, "owner"), -1;
    a->mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
    return 0;
  }
};

TEST_F(MfileJob, EveryNameGoesThroughThePathFunctions) {
  open_job(4096, 2000,
           {nullptr, deny_secret::open, deny_secret::name, deny_secret::link, deny_secret::attr});
  ASSERT_EQ(mkdir(d("secret").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(d("secret/s"), "S"));
  ASSERT_TRUE(write_file(d("ok"), "K"));
  EXPECT_EQ(run(LIBMFILE_READ_FILES, d(), "secret/s\t1\nok\t1"),
            bytes({0x80, 0, 0, 4, 0xff, 0xff, 0xff, 0xf6}) + bytes({0, 0, 0, 1}) + "K");
  EXPECT_EQ(run(LIBMFILE_DEL_FILES, "", "secret/s"), "-10\t");
  EXPECT_EQ(run(LIBMFILE_DEL_DIRS, "", "secret"), "-10\t");
  EXPECT_EQ(run(LIBMFILE_SYNC_INIT, "", "D\tsecret\nF\tsecret/s"), "-10\t-10\t");
  EXPECT_EQ(run(LIBMFILE_DEL_DIR_DIRS, "", ""), "F\t-10\t$");
  EXPECT_EQ(read_file(d("secret/s")), "S");
  EXPECT_EQ(run(LIBMFILE_WRITE_FILES, "",
                file_line("l", "secret/s", OS_ST_LINK, 0777, "", 1, 1) + "\n" +
                    file_line("secret/w", "", 0, 0600, "w", 1, 1) + "\n" +
                    file_line("root", "", 0, 0600, "r", 1, 0) + "\n" +
                    file_line("suid", "", 0, 04755, "u")),
            "1\t-10\n1\t-10\n1\t-10\n0\t1\n");
  struct stat st {};
  ASSERT_EQ(stat(d("suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(access(d("l").c_str(), F_OK), 0);
  EXPECT_EQ(run(LIBMFILE_HARDLINKS, "", "secret/h\tok\nh\tsecret/s"), "-10\t-10\t");
  EXPECT_EQ(run(LIBMFILE_CREATE_DIRS, "", dir_line("secret/d", 1, 0700)), "-10\t");
}

}  // namespace
