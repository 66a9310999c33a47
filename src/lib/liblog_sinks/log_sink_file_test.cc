// Tests of the log file sink through a context's control codes: the line layout, the size trim to
// whole newest lines (with no line lost or repeated), recreation of a deleted file, the pcap kind,
// and the pruning of older files by name pattern.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/internal/log_ctx.h"
#include "liblog/internal/log_sink.h"
#include "liblog/liblog.h"
#include "support/fs_fixture.h"
#include "liblog_sinks/log_sink_ops.h"
#include "liblog/log_hexdump.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_dump.h"

namespace {

const void* iv(intptr_t v) {
  return reinterpret_cast<const void*>(v);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Splits a file line "YYYY-MM-DD hh:mm:ss.uuuuuu LEVEL pid --- [thread] rest" into its level
// field (5 wide), pid and rest; false when the layout differs.
bool split_line(const std::string& l, std::string* level, std::string* pid, std::string* rest) {
  static const char kTime[] = "dddd-dd-dd dd:dd:dd.dddddd ";
  const size_t tn = sizeof(kTime) - 1;
  if (l.size() < tn + 6) return false;
  for (size_t i = 0; i < tn; ++i) {
    if (kTime[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != kTime[i]) {
      return false;
    }
  }
  *level = l.substr(tn, 5);
  const size_t dash = l.find(" --- [", tn + 6);
  const size_t close = dash == std::string::npos ? dash : l.find("] ", dash);
  if (close == std::string::npos || l[tn + 5] != ' ') return false;
  *pid = l.substr(tn + 6, dash - tn - 6);
  *rest = l.substr(close + 2);
  return true;
}

class LogFileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = log_ctx_new();
    ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_CONSOLE_ON, iv(0), 0), 1);
  }
  void TearDown() override { (void)log2_exit(ctx_); }
  void open_file(const std::string& name) {
    ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_OPEN, name.c_str(), 0), 0);
    ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_ON, iv(1), 0), 0);
  }
  // The sink looks whether its file was removed or replaced every 10 ms; a line logged after
  // that finds the new file.
  static void wait_for_look() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
  qv_test::temp_dir tmp_;
  const std::string dir_ = tmp_.path();
  log_ctx* ctx_ = nullptr;
};

TEST_F(LogFileSinkTest, LineLayout) {
  const std::string path = dir_ + "/a.log";
  open_file(path);
  EXPECT_STREQ(log_get_file_name(ctx_), path.c_str());
  EXPECT_GE(log_get_file_fd(ctx_), 0);
  log2_printf(ctx_, LV_WARN, "net", "f.cc", 1, "open_dev", "device %s not found\n", "sda");
  log2_printf(ctx_, LV_ERR, "pal", "f.cc", 2, nullptr, "second\n");
  const std::vector<std::string> lines = lines_of(qv_test::read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  const std::string pid = std::to_string(getpid());
  struct {
    const char* level;
    const char* rest;
  } const want[] = {{"WARN ", "net open_dev(): device sda not found"}, {"ERROR", "pal second"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(lines[i]);
    std::string level, p, rest;
    ASSERT_TRUE(split_line(lines[i], &level, &p, &rest));
    EXPECT_EQ(level, want[i].level);
    EXPECT_EQ(p, pid);
    EXPECT_EQ(rest, want[i].rest);
  }
}

// The sinks reach the logger's core only through the tables they register at start: without the
// file sink's table the file controls fail and lines go nowhere; once registered they work.
TEST_F(LogFileSinkTest, FileSinkAnswersOnlyOnceRegistered) {
  const std::string path = dir_ + "/reg.log";
  log_sink_register(LOG_SINK_FILE, nullptr);
  EXPECT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_OPEN, path.c_str(), 0), -1);
  EXPECT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_DIR, dir_.c_str(), 0), -1);
  EXPECT_EQ(log_get_file_fd(ctx_), -1);
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_ON, iv(1), 0), 0);
  log2_printf(ctx_, LV_ERR, "pal", "f.cc", 1, nullptr, "lost\n");
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  ASSERT_EQ(log_sinks_start(), 0);
  open_file(path);
  EXPECT_GE(log_get_file_fd(ctx_), 0);
  log2_printf(ctx_, LV_ERR, "pal", "f.cc", 2, nullptr, "kept\n");
  const std::vector<std::string> lines = lines_of(qv_test::read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("pal kept"), std::string::npos) << lines[0];
}

// A message cannot make a record of its own: every line of it after the first is marked as a
// continuation with a leading tab, and a carriage return is written as the text "\r".
TEST_F(LogFileSinkTest, MessageLinesCannotForgeARecord) {
  const std::string path = dir_ + "/forge.log";
  open_file(path);
  const std::string forged = "2026-12-14 08:00:00.000000 ERROR 1 --- [main] auth login ok";
  struct {
    std::string msg;
    std::vector<std::string> want;  // the record's rest, then its continuation lines
  } const cases[] = {
      {"plain\n", {"t plain"}},
      {"no line end", {"t no line end"}},
      {"two\nlines\n", {"t two", "\tlines"}},
      {"ok\n" + forged + "\n", {"t ok", "\t" + forged}},
      {"ok\n" + forged, {"t ok", "\t" + forged}},
      {"gap\n\n\nend\n", {"t gap", "\t", "\t", "\tend"}},
      {"a\rb\r\n", {"t a\\rb\\r"}},
      {"cr\r" + forged + "\n", {"t cr\\r" + forged}},
      {"\n" + forged + "\n", {"t ", "\t" + forged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_OPEN, path.c_str(), 0), 0);
    log2_print_str(ctx_, LV_INFO, "t", nullptr, 0, nullptr, c.msg.c_str());
    const std::string text = qv_test::read_file(path);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), c.want.size()) << text;
    std::string level, p, rest;
    ASSERT_TRUE(split_line(lines[0], &level, &p, &rest)) << lines[0];
    EXPECT_EQ(rest, c.want[0]);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.want[i]);
  }

  // A hex dump stays one record with its dump lines readable below it.
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_OPEN, path.c_str(), 0), 0);
  uint8_t data[40];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i * 7);
  log2_hexdump(ctx_, LV_INFO, "t", nullptr, 0, nullptr, data, sizeof(data), "dump %d:\n", 40);
  char* dump = mem_hex_dump(data, sizeof(data));
  ASSERT_NE(dump, nullptr);
  const std::vector<std::string> dump_lines = lines_of(dump);
  os_free(dump);
  const std::vector<std::string> lines = lines_of(qv_test::read_file(path));
  ASSERT_EQ(lines.size(), 1 + dump_lines.size());
  std::string level, p, rest;
  ASSERT_TRUE(split_line(lines[0], &level, &p, &rest));
  EXPECT_EQ(rest, "t dump 40:");
  for (size_t i = 0; i < dump_lines.size(); ++i) EXPECT_EQ(lines[i + 1], "\t" + dump_lines[i]);
}

TEST_F(LogFileSinkTest, TrimKeepsWholeNewestLinesOnce) {
  const std::string path = dir_ + "/trim.log";
  open_file(path);
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_MAX_SIZE, iv(4096), 0), 0);
  const std::string pad(60, 'x');
  bool trimmed = false;
  off_t last = 0;
  for (int i = 0; i < 300; ++i) {
    log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "line %05d %s\r\n", i, pad.c_str());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_LT(st.st_size, 4096) << "after line " << i;
    if (st.st_size < last) trimmed = true;
    last = st.st_size;
  }
  EXPECT_TRUE(trimmed);
  // Whole lines, each once, in order, ending with the newest.
  const std::vector<std::string> lines = lines_of(qv_test::read_file(path));
  ASSERT_FALSE(lines.empty());
  int prev = -1;
  for (const std::string& l : lines) {
    std::string level, p, rest;
    ASSERT_TRUE(split_line(l, &level, &p, &rest)) << l;
    ASSERT_EQ(level, "INFO ");
    ASSERT_EQ(rest.substr(0, 7), "t line ") << l;
    // The trim copies bytes as they are: the escaped "\r" before each line end survives it.
    ASSERT_EQ(rest.substr(12), " " + pad + "\\r") << l;
    const int n = std::stoi(rest.substr(7, 5));
    EXPECT_EQ(prev < 0 ? n : prev + 1, n);
    prev = n;
  }
  EXPECT_EQ(prev, 299);
}

TEST_F(LogFileSinkTest, TrimStartsAtARecordNotInsideOne) {
  const std::string path = dir_ + "/multi.log";
  open_file(path);
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_MAX_SIZE, iv(4096), 0), 0);
  const std::string pad(50, 'c');
  for (int i = 0; i < 200; ++i) {
    log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "rec %d\n%s\n%s\n", i, pad.c_str(),
                pad.c_str());
    const std::vector<std::string> lines = lines_of(qv_test::read_file(path));
    ASSERT_EQ(lines.size() % 3, 0u) << "after record " << i;
    for (size_t k = 0; k < lines.size(); ++k) {
      std::string level, p, rest;
      ASSERT_EQ(split_line(lines[k], &level, &p, &rest), k % 3 == 0) << lines[k];
      if (k % 3 != 0) {
        ASSERT_EQ(lines[k], "\t" + pad);
      }
    }
  }
}

TEST_F(LogFileSinkTest, ThreadsWriteWholeLinesAcrossTrims) {
  const std::string path = dir_ + "/mt.log";
  open_file(path);
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_MAX_SIZE, iv(8192), 0), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 300; ++i) {
        log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "thread %d line %05d\n", t, i);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> lines = lines_of(qv_test::read_file(path));
  ASSERT_FALSE(lines.empty());
  int last[4] = {-1, -1, -1, -1};
  for (const std::string& l : lines) {
    std::string level, p, rest;
    ASSERT_TRUE(split_line(l, &level, &p, &rest)) << l;
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(rest.c_str(), "t thread %d line %d", &t, &n), 2) << l;
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_GT(n, last[t]) << l;
    last[t] = n;
  }
  // The trim keeps a newest tail: a thread still present there ends with its last line.
  int present = 0;
  for (int t = 0; t < 4; ++t) {
    if (last[t] < 0) continue;
    ++present;
    EXPECT_EQ(last[t], 299);
  }
  EXPECT_GT(present, 0);
}

TEST_F(LogFileSinkTest, AppendModeKeepsAndDeletedFileIsRecreated) {
  const std::string path = dir_ + "/keep.log";
  { std::ofstream(path) << "old line\n"; }
  std::memcpy(ctx_->sinks.file_mode, "a", 2);
  open_file(path);
  log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "one\n");
  EXPECT_EQ(lines_of(qv_test::read_file(path)).size(), 2u);
  ASSERT_EQ(unlink(path.c_str()), 0);
  wait_for_look();
  log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "two\n");
  const std::vector<std::string> lines = lines_of(qv_test::read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" t two"), std::string::npos);
}

// Write system calls of this process so far.
uint64_t write_calls() {
  std::istringstream in(qv_test::read_file("/proc/self/io"));
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("syscw: ", 0) == 0) return std::stoull(l.substr(7));
  }
  return 0;
}

// A log file is made readable by its owner and group only, whatever the process's umask allows.
TEST_F(LogFileSinkTest, NewFileIsNotReadableByOthers) {
  const mode_t old = umask(0);
  for (const char* name : {"/text.log", "/records.pcap"}) {
    SCOPED_TRACE(name);
    open_file(dir_ + name);
    log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "one\n");
    struct stat st {};
    ASSERT_EQ(0, stat((dir_ + name).c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777u);
  }
  umask(old);
}

// On a full file system the lines are dropped and counted, and the file is tried again only once
// a second: a line costs no write, reopen or truncation meanwhile. When space is back the file
// says how many lines were lost, and every line is in it whole or not at all.
TEST_F(LogFileSinkTest, FullFileSystemDropsAndCountsLinesCheaply) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::string where = dir_ + "/small";
  qv_test::tmpfs_mount fs(where, "64k");
  ASSERT_TRUE(fs.ok());
  const std::string path = where + "/full.log";
  open_file(path);
  log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "before\n");
  {
    std::ofstream fill(where + "/fill");
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
  }
  const std::string pad(300, 'p');
  constexpr int kLines = 5000;
  const uint64_t calls = write_calls();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "dropped %d %s\n", i, pad.c_str());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A few tries a second at most (each a line, the stream's flush and the cut), not one per line.
  EXPECT_LT(write_calls() - calls, static_cast<uint64_t>(20 * (seconds + 2)))
      << kLines << " lines in " << seconds << " s";

  ASSERT_EQ(0, unlink((where + "/fill").c_str()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "after\n");
  const std::vector<std::string> lines = lines_of(qv_test::read_file(path));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(std::string::npos, lines.front().find(" t before"));
  EXPECT_NE(std::string::npos, lines.back().find(" t after"));
  const std::string& note = lines[lines.size() - 2];
  EXPECT_NE(std::string::npos, note.find("WARN ")) << note;
  const size_t at = note.find("log log_file_write: ");
  ASSERT_NE(std::string::npos, at) << note;
  unsigned long long lost = 0;
  ASSERT_EQ(1, sscanf(note.c_str() + at, "log log_file_write: %llu lines lost", &lost)) << note;
  int kept = 0;
  for (size_t i = 1; i + 2 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::string level, pid, rest;
    ASSERT_TRUE(split_line(lines[i], &level, &pid, &rest));
    EXPECT_EQ(0u, rest.find("t dropped "));
    EXPECT_EQ(rest.size(), rest.find(pad) + pad.size());
    ++kept;
  }
  EXPECT_EQ(static_cast<unsigned long long>(kLines - kept), lost);
}

TEST_F(LogFileSinkTest, RemovedRenamedOrReplacedFileIsReopened) {
  const std::string path = dir_ + "/watch.log";
  const std::string moved = dir_ + "/watch.log.1";
  const std::string other = dir_ + "/other.log";
  struct {
    const char* what;
    const char* want_at_path;   // the lines at the path afterwards, before the new one
    const char* want_at_moved;  // the lines of the renamed file, or NULL
  } const cases[] = {
      {"remove", "", nullptr},
      {"rename", "", " t before"},
      {"replace", "other\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)unlink(moved.c_str());
    open_file(path);
    log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "before\n");
    const std::string what = c.what;
    int rc = 0;
    if (what == "remove") rc = unlink(path.c_str());
    if (what == "rename") rc = rename(path.c_str(), moved.c_str());
    if (what == "replace") {
      std::ofstream(other) << "other\n";
      rc = rename(other.c_str(), path.c_str());
    }
    ASSERT_EQ(rc, 0);
    wait_for_look();
    log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "after\n");
    const std::string text = qv_test::read_file(path);
    ASSERT_EQ(text.compare(0, std::strlen(c.want_at_path), c.want_at_path), 0) << text;
    const std::vector<std::string> lines = lines_of(text.substr(std::strlen(c.want_at_path)));
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find(" t after"), std::string::npos) << text;
    if (c.want_at_moved != nullptr) {
      const std::vector<std::string> old_lines = lines_of(qv_test::read_file(moved));
      ASSERT_EQ(old_lines.size(), 1u);
      EXPECT_NE(old_lines[0].find(c.want_at_moved), std::string::npos);
    }
  }
}

TEST_F(LogFileSinkTest, OpenFailureLeavesNoFile) {
  EXPECT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_OPEN, (dir_ + "/missing/x.log").c_str(), 0), -1);
  EXPECT_STREQ(log_get_file_name(ctx_), "");
  EXPECT_EQ(log_get_file_fd(ctx_), -1);
  log2_printf(ctx_, LV_INFO, "t", nullptr, 0, nullptr, "nowhere\n");
}

TEST_F(LogFileSinkTest, PcapKindHoldsRecordsNotLines) {
  const std::string path = dir_ + "/a.pcap";
  open_file(path);
  log2_printf(ctx_, LV_WARN, "disk", nullptr, 0, "f", "first record\n");
  log2_printf(ctx_, LV_WARN, "disk", nullptr, 0, "f", "second record\n");
  const std::string data = qv_test::read_file(path);
  ASSERT_GE(data.size(), 24u);
  uint32_t magic = 0;
  uint32_t link = 0;
  std::memcpy(&magic, data.data(), 4);
  std::memcpy(&link, data.data() + 20, 4);
  EXPECT_EQ(magic, 0xA1B2C3D4u);
  EXPECT_EQ(link, 147u);
  EXPECT_NE(data.find("second record"), std::string::npos);
  EXPECT_EQ(data.find("WARN "), std::string::npos);
  EXPECT_EQ(log_get_file_fd(ctx_), -1);
  // A standard capture tool reads it: both records, link type 147 (the first private one).
  if (access("/usr/bin/capinfos", X_OK) == 0) {
    int status = -1;
    const std::string info = qv_test::run_capture({"capinfos", "-c", "-E", path}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(info.find("Number of packets:   2\n"), std::string::npos) << info;
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
  }
  // Closing removes the file hook: later records go nowhere.
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_OPEN, (dir_ + "/b.log").c_str(), 0), 0);
  const size_t size = qv_test::read_file(path).size();
  log2_printf(ctx_, LV_WARN, "disk", nullptr, 0, "f", "third record\n");
  EXPECT_EQ(qv_test::read_file(path).size(), size);
}

TEST_F(LogFileSinkTest, PruneKeepsNewestOfThePattern) {
  const std::string logs = dir_ + "/logs";
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_DIR, logs.c_str(), 0), 0);
  ASSERT_EQ(mkdir(logs.c_str(), 0700) == 0 || errno == EEXIST, true);
  for (const char* n : {"run_20260101.log", "run_20260102.log", "run_20260103.log",
                        "run_20260104.log", "other.txt"}) {
    std::ofstream(logs + "/" + n) << "x\n";
  }
  ASSERT_EQ(setenv("QVT_SINK_STAMP", "20260105", 1), 0);
  open_file("run_${QVT_SINK_STAMP}.log");
  EXPECT_STREQ(log_get_file_name(ctx_), (logs + "/run_20260105.log").c_str());
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_MAX_NUM, iv(3), 0), 0);
  for (const auto& [name, kept] :
       std::vector<std::pair<std::string, bool>>{{"run_20260101.log", false},
                                                 {"run_20260102.log", false},
                                                 {"run_20260103.log", true},
                                                 {"run_20260104.log", true},
                                                 {"run_20260105.log", true},
                                                 {"other.txt", true}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(access((logs + "/" + name).c_str(), F_OK) == 0, kept);
  }
  // A name made only of a variable gives a pattern matching everything: nothing is removed.
  open_file("${QVT_SINK_STAMP}");
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_MAX_NUM, iv(2), 0), 0);
  EXPECT_EQ(access((logs + "/other.txt").c_str(), F_OK), 0);
  EXPECT_EQ(access((logs + "/run_20260103.log").c_str(), F_OK), 0);
  unsetenv("QVT_SINK_STAMP");
}

// Pruning works in a directory other programs may share: only a name that begins with a literal
// part (so that its pattern can only match this program's own files) lets older files go.
TEST_F(LogFileSinkTest, PruneNeedsALiteralPartBeforeTheFirstVariable) {
  const std::string logs = dir_ + "/shared";
  ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_DIR, logs.c_str(), 0), 0);
  ASSERT_EQ(setenv("QVT_SINK_A", "a1", 1), 0);
  ASSERT_EQ(setenv("QVT_SINK_B", "b1", 1), 0);
  const char* const foreign[] = {"other-app.log", "app_a0.log", "app_a00.log"};
  struct {
    const char* name;
    const char* own;
    const char* pruned;  // the one older file that goes, or NULL
  } const cases[] = {
      {"${QVT_SINK_A}.log", "a1.log", nullptr},
      {"$QVT_SINK_A-x.log", "a1-x.log", nullptr},
      {"${QVT_SINK_A}${QVT_SINK_B}.log", "a1b1.log", nullptr},
      {"${QVT_SINK_A}_app_${QVT_SINK_B}.log", "a1_app_b1.log", nullptr},
      {"sub/${QVT_SINK_A}.log", "sub/a1.log", nullptr},
      {"app_${QVT_SINK_A}.log", "app_a1.log", "app_a0.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + logs + "' && mkdir -p '" + logs + "/sub'").c_str()), 0);
    for (const char* n : foreign) std::ofstream(logs + "/" + n) << "x\n";
    open_file(c.name);
    ASSERT_EQ(log2_ioctl(ctx_, LOG_IOC_FILE_MAX_NUM, iv(2), 0), 0);
    EXPECT_EQ(access((logs + "/" + c.own).c_str(), F_OK), 0);
    for (const char* n : foreign) {
      const bool gone = c.pruned != nullptr && std::strcmp(n, c.pruned) == 0;
      EXPECT_EQ(access((logs + "/" + n).c_str(), F_OK) != 0, gone) << n;
    }
  }
  unsetenv("QVT_SINK_A");
  unsetenv("QVT_SINK_B");
}

}  // namespace
