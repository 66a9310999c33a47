// Tests of the log call and the context control: the console line built from the display flags, the
// level gate and the crit exit, errno texts, the re-entrancy guard, concurrent writers, the
// recent-lines buffer, log2_ioctl, the settings of the "log" section, and the exit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libconf/conf_log.h"
#include "liblog/internal/log_ctx.h"
#include "liblog/internal/log_sink.h"
#include "liblog/liblog.h"
#include "liblog/log_dvar.h"
#include "liblog/log_hexdump.h"
#include "liblog_sinks/log_sink_ops.h"
#include "libpal/memory/mem_dump.h"
#include "libpal/string/str_vec.h"
#include "libpal/value/dvar.h"
#include "support/alloc_fail.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"

namespace {

// A fresh context per test, so that settings never leak between tests.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { c_ = log_ctx_new(); }
  void TearDown() override { EXPECT_EQ(0, log2_exit(c_)); }

  int emit(int flags, const char* msg) {
    return log2_printf(c_, flags, "t", "dir/sub\\file.cc", 42, "fn", "%s", msg);
  }
  std::string emit_captured(int flags, const char* msg) {
    testing::internal::CaptureStderr();
    emit(flags, msg);
    return testing::internal::GetCapturedStderr();
  }
  void set_flags(uint32_t f) {
    ASSERT_EQ(0, log2_ioctl(c_, LOG_IOC_FLAGS, reinterpret_cast<const void*>(uintptr_t{f}), 0));
  }

  log_ctx* c_ = nullptr;
};

// out equals pattern, where each "#" of the pattern stands for one decimal digit.
bool matches(const std::string& out, const std::string& pattern) {
  if (out.size() != pattern.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(out[i])) : out[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

const void* ival(int v) { return reinterpret_cast<const void*>(intptr_t{v}); }

TEST_F(LogTest, ConsoleLineFollowsDisplayFlags) {
  const std::string tid = std::to_string(os_gettid());
  char label[256];
  os_thread_name_get(label, sizeof(label));
  struct row {
    uint32_t flags;
    int level;
    std::string re;
  };
  const std::vector<row> rows = {
      {LOG_D_DEFAULT, LV_DBG, "\33[36m##:##:## [" + tid + "] fn(): hello\n\33[0m"},
      {0, LV_ERR, "hello\n"},
      {LOG_D_COLOUR, LV_INFO, "hello\n"},  // info is written plain
      {LOG_D_COLOUR, LV_CRIT | LOG_F_NOEXIT, "\33[01;07;31mhello\n\33[0m"},
      {LOG_D_TIME_MS, LV_ERR, "##:##:##.### hello\n"},
      {LOG_D_FILE, LV_ERR, "[dir/sub\\file.cc:42] hello\n"},
      {LOG_D_FILE | LOG_D_FILE_BASE, LV_ERR, "[file.cc:42] hello\n"},
      {LOG_D_TID_NAME, LV_ERR, "[" + std::string(label) + "] hello\n"},
      {LOG_D_TIME | LOG_D_TID | LOG_D_TID_NAME | LOG_D_FILE | LOG_D_FILE_BASE | LOG_D_FUNC, LV_ERR,
       "##:##:## [" + tid + "] [" + label + "] [file.cc:42] fn(): hello\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << "flags=0x" << std::hex << r.flags << " level=" << r.level);
    set_flags(r.flags);
    const std::string out = emit_captured(r.level, "hello");
    EXPECT_TRUE(matches(out, r.re)) << out;
  }
}

TEST_F(LogTest, LevelGateAndResult) {
  set_flags(0);
  errno = EBADF;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, emit(LV_VERB, "dropped"));    // default level 7
  EXPECT_EQ(5, emit(LV_DBG, "kept!"));       // the message length
  EXPECT_EQ(0, log2_printf(c_, LV_ERR, "t", nullptr, 0, nullptr, "%s", ""));
  EXPECT_EQ("kept!\n\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(nullptr, std::strstr(log_get_recent_lines(c_), "dropped"));
}

std::vector<std::string> g_lines;
void line_cb(int, const char*, const char* text, int len) {
  g_lines.emplace_back(text, static_cast<size_t>(len));
}
std::vector<std::string> g_records;
void record_msg(int, const char*, const char*, int, const char*, const char* msg) {
  g_records.emplace_back(msg);
}
constexpr log_sink_ops kRecordCapture = {.name = "capture", .record = record_msg};

// The line the callbacks and the console get holds the prefixes and is cut to the line buffer;
// the log file's text starts at the function part and is never cut; the binary record's message
// (with the errno text, but a ready text without it) is cut to the message buffer. All against a
// plain oracle, for formatted and ready texts, with and without the errno text, on both sides of
// the cut.
TEST_F(LogTest, LineIsCutFileTextIsNot) {
  const qv_test::temp_dir d;
  const std::string path = d.path() + "/t.log";
  ASSERT_EQ(0, log2_ioctl(c_, LOG_IOC_FILE_OPEN, path.c_str(), 0));
  ASSERT_EQ(0, log2_ioctl(c_, LOG_IOC_FILE_ON, ival(1), 0));
  ASSERT_EQ(1, log_set_console(c_, 0));
  g_lines.clear();
  ASSERT_EQ(0, log2_ioctl(c_, LOG_IOC_USER_FN_HIGH, reinterpret_cast<const void*>(&line_cb), 0));
  ASSERT_EQ(0, log2_ioctl(c_, LOG_IOC_USER_FN_LOW, reinterpret_cast<const void*>(&line_cb), 0));
  g_records.clear();
  log_sink_register(LOG_SINK_RECORD, &kRecordCapture);
  struct restore_sinks {
    ~restore_sinks() { (void)log_sinks_start(); }
  } restore;
  char label[256];
  os_thread_name_get(label, sizeof(label));
  const std::string etext = "No such file or directory\n";
  const size_t cap = LOG_LINE_SIZE - 1;  // longest line, and longest message kept in the line

  std::vector<std::string> want_file;
  size_t calls = 0;
  for (const uint32_t flags : {LOG_D_TID | LOG_D_TID_NAME | LOG_D_FILE | LOG_D_FUNC, 0u}) {
    set_flags(flags);
    const std::string func = flags ? "fn(): " : "";
    const std::string head =
        flags ? "[" + std::to_string(os_gettid()) + "] [" + label + "] [dir/sub\\file.cc:42] " + func
              : "";
    for (const size_t len : {size_t{0}, size_t{5}, cap - head.size() - 1, cap - head.size(), cap,
                             cap + 1, size_t{10000}}) {
      for (const bool with_errno : {false, true}) {
        for (const bool ready : {false, true}) {
          SCOPED_TRACE(testing::Message() << "flags=" << flags << " len=" << len
                                          << " errno=" << with_errno << " ready=" << ready);
          const std::string msg(len, static_cast<char>('a' + calls++ % 26));
          const int lv = LV_ERR | (with_errno ? LOG_F_ERRNO : 0);
          errno = ENOENT;
          if (ready) {
            EXPECT_EQ(0, log2_print_str(c_, lv, "t", "dir/sub\\file.cc", 42, "fn", msg.c_str()));
          } else {
            EXPECT_EQ(static_cast<int>(len),
                      log2_printf(c_, lv, "t", "dir/sub\\file.cc", 42, "fn", "%s", msg.c_str()));
          }
          const std::string tail = with_errno ? etext : "";
          std::string line = (head + msg.substr(0, cap) + tail).substr(0, cap);
          if (line.empty() || line.back() != '\n') {
            if (line.size() < cap) {
              line += '\n';
            } else {
              line.back() = '\n';
            }
          }
          ASSERT_EQ(calls, g_lines.size());
          EXPECT_EQ(line, g_lines.back());
          ASSERT_EQ(calls, g_records.size());
          EXPECT_EQ(ready ? msg.substr(0, cap) : (msg.substr(0, cap) + tail).substr(0, cap),
                    g_records.back());
          std::string file = func + msg + tail;
          if (file.empty() || file.back() != '\n') file += '\n';
          want_file.push_back(file);
        }
      }
    }
  }

  // Each record of the file is its prefix, ending with the thread label and the tag, then the
  // file text.
  const std::string file = qv_test::read_file(path);
  const std::string mark = std::string(" --- [") + label + "] t ";
  size_t at = 0;
  for (size_t i = 0; i < want_file.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "record " << i);
    const size_t m = file.find(mark, at);
    ASSERT_NE(std::string::npos, m);
    const size_t from = m + mark.size();
    EXPECT_EQ(want_file[i], file.substr(from, want_file[i].size()));
    at = from + want_file[i].size();
  }
  EXPECT_EQ(file.size(), at);
}

TEST_F(LogTest, ErrnoTextAndFallbacks) {
  set_flags(0);
  errno = ENOENT;
  EXPECT_EQ("open x: No such file or directory\n", emit_captured(LV_ERR | LOG_F_ERRNO, "open x: "));
  EXPECT_EQ(ENOENT, errno);

  // A format that fails still writes a line, with the fixed message, and gives -1.
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, log2_printf(c_, LV_ERR, "t", nullptr, 0, nullptr, "%ls", L"\u00e9\u00e9"));
  EXPECT_EQ("!!! vasprintf faild not msg !!!\n", testing::internal::GetCapturedStderr());

  // A message longer than the line buffer is cut and still ends the line.
  const std::string big(10000, 'x');
  testing::internal::CaptureStderr();
  EXPECT_EQ(10000, emit(LV_ERR, big.c_str()));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LOG_LINE_SIZE - 1, out.size());
  EXPECT_EQ('\n', out.back());

  // A ready text is written as it is.
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, log2_print_str(c_, LV_ERR, "t", nullptr, 0, nullptr, "100%s done"));
  EXPECT_EQ("100%s done\n", testing::internal::GetCapturedStderr());
}

TEST_F(LogTest, HexDumps) {
  set_flags(0);
  const unsigned char bytes[40] = {0x41, 0x42, 0x00, 0x7f, 0xff};
  char* dump = mem_hex_dump(bytes, sizeof(bytes));
  ASSERT_NE(nullptr, dump);
  const std::string want = dump;
  os_free(dump);

  errno = EPERM;
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, log2_hexdump(c_, LV_ERR, "t", nullptr, 0, nullptr, bytes, sizeof(bytes), "pkt %d:\n", 7));
  EXPECT_EQ(0, log2_hexdump_str(c_, LV_VERB, "t", nullptr, 0, nullptr, bytes, 40, "filtered\n"));
  EXPECT_EQ(0, log2_hexdump_lines(c_, LV_ERR, "t", nullptr, 0, nullptr, bytes, sizeof(bytes)));
  EXPECT_EQ(0, log2_hexdump_str(c_, LV_ERR, "t", nullptr, 0, nullptr, "AB", -1, "s:"));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(EPERM, errno);

  dump = mem_hex_dump("AB", 2);
  ASSERT_NE(nullptr, dump);
  EXPECT_EQ("pkt 7:\n" + want + want + "s:" + dump, out);
  os_free(dump);
}

struct seen_line {
  int level;
  std::string tag;
  std::string text;
  int nested_result;
};
std::vector<seen_line> g_seen;
log_ctx* g_cb_ctx = nullptr;

void record_cb(int level, const char* tag, const char* text, int len) {
  // A log call from inside a log call on the same thread is dropped.
  const int nested = log2_printf(g_cb_ctx, LV_ERR, "t", nullptr, 0, nullptr, "nested\n");
  g_seen.push_back({level, tag, std::string(text, static_cast<size_t>(len)), nested});
}

TEST_F(LogTest, UserCallbacksAndNestedCalls) {
  set_flags(0);
  g_seen.clear();
  g_cb_ctx = c_;
  ASSERT_EQ(0, log2_ioctl(c_, LOG_IOC_USER_FN_HIGH, reinterpret_cast<const void*>(&record_cb), 0));
  testing::internal::CaptureStderr();
  emit(LV_WARN, "only one callback set\n");
  ASSERT_EQ(0, log2_ioctl(c_, LOG_IOC_USER_FN_LOW, reinterpret_cast<const void*>(&record_cb), 0));
  log2_printf(c_, LV_WARN, "", nullptr, 0, nullptr, "w\n");
  log2_printf(c_, LV_INFO, "net", nullptr, 0, nullptr, "i\n");
  EXPECT_EQ("only one callback set\nw\ni\n", testing::internal::GetCapturedStderr());
  ASSERT_EQ(2u, g_seen.size());
  EXPECT_EQ(LV_WARN, g_seen[0].level);
  EXPECT_EQ("tag", g_seen[0].tag);  // an empty tag reads "tag"
  EXPECT_EQ("w\n", g_seen[0].text);
  EXPECT_EQ(0, g_seen[0].nested_result);
  EXPECT_EQ("net", g_seen[1].tag);
  EXPECT_EQ(0, log_is_busy(c_));
}

int g_hook_calls = 0;
int count_hook(int, const char*, const char*, int, const char*, int, const char*, va_list) {
  ++g_hook_calls;
  return 7;
}

TEST_F(LogTest, ExternalHookTakesEveryCall) {
  set_flags(0);
  g_hook_calls = 0;
  ASSERT_EQ(0, log_set_hook(c_, count_hook));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, emit(LV_VERB, "filtered level still reaches the hook\n"));
  EXPECT_EQ(0, emit(LV_ERR, "e\n"));
  ASSERT_EQ(0, log_set_hook(c_, nullptr));
  EXPECT_EQ(2, emit(LV_ERR, "e\n"));
  EXPECT_EQ("e\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(2, g_hook_calls);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  set_flags(0);
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([this, t] {
      const std::string body(40 + t * 13, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        log2_printf(c_, LV_ERR, "t", nullptr, 0, nullptr, "<%d:%s>\n", t, body.c_str());
      }
    });
  }
  for (auto& th : ts) th.join();
  const std::string out = testing::internal::GetCapturedStderr();
  std::vector<int> count(kThreads);
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(std::string::npos, nl);
    const std::string ln = out.substr(pos, nl - pos);
    const int t = ln.size() > 2 ? ln[1] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << ln;
    EXPECT_EQ("<" + std::to_string(t) + ":" + std::string(40 + t * 13, static_cast<char>('a' + t)) + ">", ln);
    ++count[t];
    pos = nl + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines, count[t]);
}

TEST_F(LogTest, RecentLinesKeepWholeNewestLines) {
  ASSERT_EQ(1, log2_ioctl(c_, LOG_IOC_CONSOLE_ON, ival(0), 0));
  set_flags(0);
  for (int i = 0; i < 10; ++i) {
    std::string ln(199, static_cast<char>('0' + i));
    emit(LV_ERR, (ln + "\n").c_str());
  }
  std::string recent = log_get_recent_lines(c_);
  EXPECT_EQ(std::string(199, '9') + "\n", recent.substr(recent.size() - 200));
  EXPECT_EQ(0u, recent.size() % 200);  // whole lines only
  EXPECT_EQ(1000u, recent.size());

  emit(LV_ERR, std::string(2000, 'z').c_str());  // too long for the buffer: not stored
  EXPECT_EQ(recent, log_get_recent_lines(c_));

  // Random line lengths: the buffer always ends with the newest line and holds whole lines that
  // are the newest ones, in order.
  std::mt19937 rng(7);
  std::string all = recent;
  for (int i = 0; i < 500; ++i) {
    const size_t n = 1 + rng() % 700;
    std::string ln(n - 1, static_cast<char>('a' + i % 26));
    ln += '\n';
    emit(LV_ERR, ln.c_str());
    all += ln;
    const std::string r = log_get_recent_lines(c_);
    ASSERT_LT(r.size(), LOG_RECENT_SIZE);
    ASSERT_GE(r.size(), ln.size());
    ASSERT_EQ(ln, r.substr(r.size() - ln.size()));
    ASSERT_EQ(all.substr(all.size() - r.size()), r);
    ASSERT_TRUE(r.size() == all.size() || all[all.size() - r.size() - 1] == '\n');
  }
}

TEST_F(LogTest, IoctlCodes) {
  const int before = log_get_level(c_);
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, log2_ioctl(c_, LOG_IOC_LEVEL_NAME, "xyz", 0));
  EXPECT_EQ(-1, log2_ioctl(c_, LOG_IOC_CONSOLE_LEVEL, "debug", 0));
  EXPECT_EQ(-1, log2_ioctl(c_, 99, nullptr, 0));
  EXPECT_EQ(-1, log_set_level_name(c_, "xyz"));
  EXPECT_EQ(
      "error: invalid level [xyz]\nerror: invalid level [debug]\nInvalid command code=99\n"
      "error: invalid level [xyz]\n",
      testing::internal::GetCapturedStderr());
  EXPECT_EQ(before, log_get_level(c_));  // an unknown name leaves the level

  EXPECT_EQ(0, log2_ioctl(c_, LOG_IOC_LEVEL_NAME, "warn", 0));
  int32_t got = 0;
  EXPECT_EQ(-1, log2_ioctl(c_, LOG_IOC_GET_LEVEL, &got, 2));
  EXPECT_EQ(0, log2_ioctl(c_, LOG_IOC_GET_LEVEL, &got, 4));
  EXPECT_EQ(LV_WARN, got);
  EXPECT_STREQ("warn", log_get_level_name(c_));

  // No level setting silences crit.
  EXPECT_EQ(0, log2_ioctl(c_, LOG_IOC_LEVEL, ival(-1), 0));
  EXPECT_EQ(LV_CRIT, log_get_level(c_));
  EXPECT_EQ(LV_CRIT, log_set_level(c_, 0));
  set_flags(0);
  EXPECT_EQ("c\n", emit_captured(LV_CRIT | LOG_F_NOEXIT, "c\n"));

  EXPECT_EQ(1, log2_ioctl(c_, LOG_IOC_CONSOLE_ON, ival(0), 0));
  EXPECT_EQ(0, log_set_console(c_, 1));
  EXPECT_EQ(0, log2_ioctl(c_, LOG_IOC_FLAGS_TAGS, "time_ms|file", 0));
  log_info info;
  ASSERT_EQ(0, log_get_info(c_, &info));
  EXPECT_EQ(0x78u, info.flags);
  EXPECT_EQ(0x200000, info.file_max_size);
  EXPECT_EQ(0, log2_ioctl(c_, LOG_IOC_FILE_MAX_SIZE, ival(10), 0));
  ASSERT_EQ(0, log_get_info(c_, &info));
  EXPECT_EQ(1024, info.file_max_size);
  EXPECT_STREQ("", log_get_file_name(c_));

  log_set_level(c_, LV_INFO);
  char* text = log_get_info_text(c_);
  ASSERT_NE(nullptr, text);
  EXPECT_TRUE(std::strstr(text, "log_level=info\nlog_shell_enale_out=1\nlog_file_enale_out=0\n"
                                "log_file_name=''\nlog_file_max_size=1024\n"))
      << text;
  os_free(text);
}

TEST(LogLevels, NamesPrefixesAndTags) {
  const char* names[] = {"crit", "err", "warn", "noti", "info", "dbg", "verb"};
  const char* prefixes[] = {"CRIT", "ERROR", "WARN", "NOTI", "INFO", "DEBUG", "VERB"};
  const char* sev[] = {"error", "error", "warning", "warning", "info", "debug", "debug"};
  for (int lv = LV_CRIT; lv <= LV_VERB; ++lv) {
    SCOPED_TRACE(lv);
    EXPECT_STREQ(names[lv - 2], log_level_name(lv));
    EXPECT_STREQ(prefixes[lv - 2], log_level_prefix(lv));
    EXPECT_STREQ(sev[lv - 2], log_level_2_severity(lv));
    EXPECT_EQ(lv, log_level_from_name(names[lv - 2]));
    EXPECT_EQ(lv, log_prefix_to_level(prefixes[lv - 2]));
  }
  EXPECT_STREQ("unkown(9)", log_level_name(9));
  EXPECT_STREQ("unkown(1)", log_level_prefix(1));
  EXPECT_EQ(-1, log_level_from_name(nullptr));
  EXPECT_STREQ("verb|dbg|info|noti|warn|err|crit", log_level_names());
  EXPECT_STREQ("log.verb=8\nlog.dbg=7\nlog.info=6\nlog.noti=5\nlog.warn=4\nlog.err=3\nlog.crit=2",
               log_levels_text());

  struct row {
    const char* tags;
    uint32_t flags;
    const char* err;
  };
  const row rows[] = {
      {"time|tid|func", 0x27, ""},
      {"time_ms|file|no_colour", 0x58, ""},
      {"time|time_ms", 0x60, ""},
      {"tid_name", 0xa0, ""},
      {"", 0x20, ""},
      {"bogus", 0x20, "Invalid tags: [bogus]\n"},
      {"tid|a\nb", 0x21, "Invalid tags: [a\\x0ab]\n"},
      {"prefix", 0x20, "Invalid tags: [prefix]\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.tags);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.flags, log_flags_from_tags(r.tags));
    EXPECT_EQ(r.err, testing::internal::GetCapturedStderr());
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, log_prefix_to_level("warn"));
  EXPECT_EQ("error: invalid prefix [warn]\n", testing::internal::GetCapturedStderr());
}

TEST(LogLevels, PickForRequests) {
  struct row {
    int timed, failed;
    int64_t took;
    int want;
  };
  const row rows[] = {
      {1, 0, 3000, LV_WARN}, {1, 0, 2500, LV_VERB}, {1, 1, 0, LV_ERR},
      {0, 0, 5000, LV_DBG},  {0, 1, 0, LV_ERR},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.timed << r.failed << " " << r.took);
    const int64_t now = static_cast<int64_t>(os_clock_ms());
    int64_t start = now - r.took;
    EXPECT_EQ(r.want, log_level_pick_timed(r.timed, r.failed, &start, LV_VERB, LV_DBG));
    if (r.timed) {
      // The time taken, as the call saw it: at least r.took, at most what has passed since.
      EXPECT_GE(start, r.took);
      EXPECT_LE(start, static_cast<int64_t>(os_clock_ms()) - now + r.took);
    }
  }
  EXPECT_EQ(LV_ERR, log_level_pick(1, 1, LV_VERB, LV_DBG));
  EXPECT_EQ(LV_VERB, log_level_pick(1, 0, LV_VERB, LV_DBG));
  EXPECT_EQ(LV_DBG, log_level_pick(0, 0, LV_VERB, LV_DBG));
}

// Settings of a "log" section, read through a map.
const char* map_get(void* conf, const char* section, const char* key) {
  auto* m = static_cast<std::map<std::string, std::string>*>(conf);
  auto it = m->find(std::string(section) + ":" + key);
  return it == m->end() ? nullptr : it->second.c_str();
}

TEST_F(LogTest, SectionSettings) {
  std::map<std::string, std::string> conf = {
      {"log:debug", "1"},         {"log:level", "verb"},           {"log:flags", "tid|no_colour"},
      {"log:key", "s3cret-key"},  {"log:file_mode", "x"},          {"log_b:level", "debug"},
      {"log:max_num_file", "3"},  {"log:file", ""},
  };
  testing::internal::CaptureStderr();
  log2_init_apply(c_, nullptr, map_get, &conf);
  std::string err = testing::internal::GetCapturedStderr();
  g_log_dbg.store(false);
  EXPECT_EQ(LV_VERB, log_get_level(c_));
  log_info info;
  ASSERT_EQ(0, log_get_info(c_, &info));
  EXPECT_EQ(LOG_D_TID, info.flags);
  EXPECT_EQ(0, info.file_on);  // empty values are skipped
  EXPECT_NE(std::string::npos, err.find("log.level=verb\n"));
  EXPECT_NE(std::string::npos, err.find("log.key=***\n"));
  EXPECT_NE(std::string::npos, err.find("mode x err\n"));
  EXPECT_EQ(std::string::npos, err.find("s3cret"));

  // A named section; an unknown level name (a typo) is refused and the level stays.
  testing::internal::CaptureStderr();
  log2_init_apply(c_, "b", map_get, &conf);
  EXPECT_EQ("error: invalid level [debug]\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(LV_VERB, log_get_level(c_));

  // "file_size": below 2048 refused with a warning line through the log; else applied.
  std::map<std::string, std::string> small = {{"log:file_size", "1k"}};
  std::map<std::string, std::string> big = {{"log:file_size", "4M"}};
  ASSERT_EQ(0, log2_ioctl(c_, LOG_IOC_FLAGS, nullptr, 0));
  testing::internal::CaptureStderr();
  log2_init_apply(c_, nullptr, map_get, &small);
  EXPECT_EQ("log2_ioctl log.file_size=1024 (must>=2048 error)\n",
            testing::internal::GetCapturedStderr());
  ASSERT_EQ(0, log_get_info(c_, &info));
  EXPECT_EQ(0x200000, info.file_max_size);
  log2_init_apply(c_, nullptr, map_get, &big);
  ASSERT_EQ(0, log_get_info(c_, &info));
  EXPECT_EQ(4194304, info.file_max_size);
}

// The "log" section read from a real ini file and from ini text (in children: the settings are
// process-wide).
TEST(LogConf, SectionFromIniFileAndText) {
  const qv_test::temp_dir d;
  const std::string ini = d.sub("log.ini");
  const char* path = ini.c_str();
  ASSERT_TRUE(
      qv_test::write_file(ini, "[qvsd]\nport=1\n[log]\nlevel = noti\n[log_b]\nlevel = warn\n"));
  EXPECT_EXIT(
      {
        (void)log2_init(path, nullptr);
        bool ok = log_get_level(nullptr) == LV_NOTI;
        (void)log2_init_str("[log]\nlevel=err\n", nullptr);
        ok = ok && log_get_level(nullptr) == LV_ERR;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        (void)log2_init_imp("ini_file", path, "b", 1);
        std::exit(log_get_level(nullptr) == LV_WARN ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Destination URLs are echoed by the settings diagnostics with their cipher key masked (in a
// child: opening the collector sets process-wide hooks).
TEST(LogConf, DiagnosticsMaskDestinationKeys) {
  QV_SKIP_FORK_THEN_THREAD_UNDER_EMULATOR();
  auto run = [] {
    std::map<std::string, std::string> conf = {
        {"log:bsvlog", "udps://127.0.0.1:9?key=00112233445566778899aabbccddeeff"}};
    g_log_dbg.store(true);
    log2_init_apply(log_get_ctx(nullptr), nullptr, map_get, &conf);
    std::exit(0);
  };
  // The whole echoed line: the key's value is replaced, nothing of it follows.
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "log\\.bsvlog=udps://127\\.0\\.0\\.1:9/\\?key=_\n");
}

// A control call holds the log lock; a line that the sink (or a module it calls) logs meanwhile is
// dropped, never waited for (in a child, with an alarm as the hang detector).
TEST(LogConf, ControlCallsNeverWaitOnTheirOwnLock) {
  auto run = [] {
    alarm(20);
    (void)log_set_level(nullptr, LV_VERB);
    (void)log2_ioctl(nullptr, LOG_IOC_FILE_DIR, "/proc/qv_no_such/dir", 0);
    (void)log2_ioctl(nullptr, LOG_IOC_SYSLOG_OPEN, "udp://127.0.0.1:99999", 0);
    std::exit(0);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

TEST(LogDvar, LevelVariable) {
  dvar_mgr* m = dvar_mgr_new();
  ASSERT_NE(nullptr, m);
  ASSERT_EQ(0, log_add_level_dvar(m));
  const int before = log_get_level(nullptr);
  char err[DVAR_ERR_SIZE] = "";
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, dvar_mgr_set(m, "log.level", "xyz", err));
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ("invalid param [xyz]\n", err);
  EXPECT_EQ(before, log_get_level(nullptr));
  EXPECT_EQ(0, dvar_mgr_set(m, "log.level", "warn", err));
  EXPECT_EQ(LV_WARN, log_get_level(nullptr));
  str_vector* names = dvar_mgr_get_range(m, "log.level");
  EXPECT_NE(nullptr, names);
  str_vector_free(names);
  char* dump = dvar_mgr_dump(m);
  ASSERT_NE(nullptr, dump);
  EXPECT_STREQ("log.level=warn\n", dump);
  os_free(dump);
  log_set_level(nullptr, before);
  dvar_mgr_free(m);
}

TEST(LogEnv, LevelFromEnvironmentWins) {
  struct row {
    const char* env;
    int level;
    int from_env;
    const char* err;
  };
  const row rows[] = {
      {"warn", LV_WARN, 1, ""},
      {"verb", LV_VERB, 1, ""},
      {"8", LV_DBG, 0, "error: invalid level [8]\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.env);
    setenv("QV_LOG_LEVEL", r.env, 1);
    testing::internal::CaptureStderr();
    log_ctx* c = log_ctx_new();
    EXPECT_EQ(r.err, testing::internal::GetCapturedStderr());
    unsetenv("QV_LOG_LEVEL");
    EXPECT_EQ(r.level, log_get_level(c));
    EXPECT_EQ(r.from_env, c->level_from_env);
    std::map<std::string, std::string> conf = {{"log:level", "err"}};
    log2_init_apply(c, nullptr, map_get, &conf);
    EXPECT_EQ(r.from_env ? r.level : LV_ERR, log_get_level(c));
    EXPECT_EQ(0, log2_exit(c));
  }
}

TEST(LogTid, ReadAgainAfterFork) {
  ASSERT_EQ(os_gettid(), log_tid());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(log_tid() == os_gettid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class LogDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogDeath, CritEndsTheProcessUnlessTold) {
  EXPECT_EXIT(
      {
        log_ctx* c = log_ctx_new();
        (void)log2_ioctl(c, LOG_IOC_FLAGS, nullptr, 0);
        log2_printf(c, LV_CRIT, "t", nullptr, 0, nullptr, "fatal %d\n", 1);
        std::exit(5);
      },
      testing::ExitedWithCode(1), "fatal 1\n");
  EXPECT_EXIT(
      {
        log_ctx* c = log_ctx_new();
        (void)log2_ioctl(c, LOG_IOC_FLAGS, nullptr, 0);
        log2_printf(c, LV_CRIT | LOG_F_NOEXIT, "t", nullptr, 0, nullptr, "goes on\n");
        log2_printf(c, LV_CRIT | LOG_F_BSV_ONLY, "t", nullptr, 0, nullptr, "no text\n");
        std::exit(std::strlen(log_get_recent_lines(c)) == 8 ? 5 : 6);
      },
      testing::ExitedWithCode(5), "^goes on\n$");
}

TEST_F(LogDeath, ExitClosesTheProcessWideContext) {
  EXPECT_EXIT(
      {
        log_ctx* c = log_get_ctx(nullptr);
        int ok = LOGE("t", "before\n") > 0;
        ok &= log2_exit(nullptr) == 0;
        ok &= LOGE("t", "after\n") == -1;
        ok &= log2_printf(nullptr, LV_VERB, "t", nullptr, 0, nullptr, "x") <= 0;
        ok &= log2_exit(nullptr) == 0;
        ok &= log_get_ctx(nullptr) == c;  // the record stays for late callers
        std::exit(ok ? 5 : 6);
      },
      testing::ExitedWithCode(5), "before\n");
}

}  // namespace

namespace {

// Every allocation of the set-up from ini text and from an ini file fails in turn: the set-up
// gives its context or NULL, throws nothing and keeps nothing (in a child: the set-up changes the
// process-wide context).
TEST(LogConfNoMemory, SetUpFailsCleanlyAtEveryAllocation) {
  qv_test::temp_dir t;
  const std::string text = "[log]\nlevel = info\nflags = tid\nsyslog = udp://127.0.0.1:9?key=k1\n"
                           "file_dir = " + t.path() + "\nfile = walk.log\nmax_num_file = 2\n"
                           "file_size = 1M\n";
  const std::string path = t.sub("log.ini");
  ASSERT_TRUE(qv_test::write_file(path, text));
  auto run = [&] {
    const uint64_t text_steps =
        alloc_fail_walk([&] { return log2_init_str(text.c_str(), nullptr) != nullptr; });
    const uint64_t file_steps = alloc_fail_walk(
        [&] { return log2_init_imp("ini_file", path.c_str(), nullptr, 1) != nullptr; });
    std::exit(!testing::Test::HasFailure() && text_steps > 0 && file_steps > 0 ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
