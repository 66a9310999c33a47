// Buffered streams: mode and share parsing, text and binary reading, lines, push-back, position,
// write-out order and partial writes, failures, reopening, sharing between threads, and a
// differential run against an in-memory shadow of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/os/os_flags.h"
#include "libpal/vfile/internal/qvfile_internal.h"
#include "libpal/vfile/qvfile_test_util.h"

namespace {

class QvfileTest : public ::testing::Test {
 protected:
  void SetUp() override { qvtest_start(); }
  qv_test::temp_dir dir_;
};

TEST(QvfileMode, ModeAndShareTable) {
  struct mode_case {
    const char* mode;
    int result;
    uint32_t pf;
    uint32_t sf;
  };
  const mode_case cases[] = {
      {"r", 0, OS_PF_RO, QVF_NO_WRITE},
      {"w", 0, 0x2A, QVF_NO_READ},
      {"a", 0, 0x1A, QVF_NO_READ | QVF_APPEND},
      {"r+b", 0, OS_PF_RW, QVF_BINARY},
      {"rb+", 0, OS_PF_RW, QVF_BINARY},
      {"w+", 0, OS_PF_RW | OS_PF_CREAT | OS_PF_TRUNC, 0},
      {"a+", 0, OS_PF_RW | OS_PF_CREAT | OS_PF_APPEND, QVF_APPEND},
      {"rt+", 0, OS_PF_RW, 0},
      {"rbb+", 0, OS_PF_RO, QVF_NO_WRITE | QVF_BINARY},   // a second "b" ends the mode
      {"rbt+", 0, OS_PF_RO, QVF_NO_WRITE | QVF_BINARY},   // "t" after "b" ends it
      {"r+x+", 0, OS_PF_RW, 0},
      {"x", -1, 0, 0},
      {"", -1, 0, 0},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.mode);
    uint32_t pf = 0;
    uint32_t sf = 0;
    ASSERT_EQ(qvfile_parse_mode(c.mode, &pf, &sf), c.result);
    if (c.result == 0) {
      EXPECT_EQ(pf, c.pf);
      EXPECT_EQ(sf, c.sf);
    }
  }
  struct share_case {
    int share;
    uint32_t access;
    int result;
    uint32_t added;
  };
  const share_case shares[] = {
      {0, OS_PF_RO, 0, 0x700},   {0, OS_PF_WO, 0, 0x100},   {0x10, OS_PF_RO, 0, 0},
      {0x20, OS_PF_WO, 0, 0x100}, {0x30, OS_PF_RW, 0, 0x200}, {0x40, OS_PF_WO, 0, 0x700},
      {0x80, OS_PF_RO, 0, 0x100}, {0x80, OS_PF_RW, 0, 0},     {0x55, OS_PF_RO, -1, 0},
  };
  for (const share_case& c : shares) {
    SCOPED_TRACE(c.share);
    uint32_t pf = c.access;
    errno = 0;
    ASSERT_EQ(qvfile_parse_share(c.share, &pf), c.result);
    if (c.result == 0) {
      EXPECT_EQ(pf & ~c.access, c.added);
    } else {
      EXPECT_EQ(errno, EINVAL);
    }
  }
  qvtest_start();
  EXPECT_EQ(qvopen("/tmp/whatever", "x", 0), nullptr);
  EXPECT_EQ(qvopen("/tmp/whatever", "r", 0x55), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// A stream used before the layer started runs the start the platform registered; with none
// registered the stream layer starts alone.
TEST(QvfileStartDeathTest, UseBeforeStartRunsTheRegisteredStart) {
  EXPECT_EXIT(
      {
        static int calls = 0;
        (void)qvfile_exit();
        qvfile_set_platform_start([] {
          ++calls;
          return qvfile_init();
        });
        qvfile_check_api("qvopen");
        qvfile_check_api("qvopen");  // started: nothing runs again
        const bool ran_once = calls == 1 && qvfile_started();
        (void)qvfile_exit();
        qvfile_set_platform_start(nullptr);
        qvfile_check_api("qvopen");
        std::exit(ran_once && calls == 1 && qvfile_started() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "pl_init must call");
}

TEST_F(QvfileTest, StringStreamBytesEndAndSeek) {
  qvfile_handle* f = qvopen_str("abc");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvgetc(f), 97);
  EXPECT_EQ(qvgetc(f), 98);
  EXPECT_EQ(qvgetc(f), 99);
  EXPECT_EQ(qvgetc(f), -1);
  EXPECT_EQ(qveof(f), 1);
  ASSERT_EQ(qvseek(f, -1, 2), 0);
  EXPECT_EQ(qveof(f), 0);
  EXPECT_EQ(qvgetc(f), 99);
  EXPECT_EQ(qvseek(f, -10, 0), -1);  // before the start
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, TextModeSkipsCarriageReturnsBinaryKeepsThem) {
  const std::string path = dir_.sub("crlf.txt");
  qv_test::write_file(path, "a\r\nb\r");
  qvfile_handle* f = qvopen(path.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  char line[64];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "a\n");
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "b");
  EXPECT_EQ(qvgets(line, sizeof line, f), nullptr);
  ASSERT_EQ(qvseek(f, 0, 0), 0);
  std::string text;
  for (int c; (c = qvgetc(f)) >= 0;) text.push_back(static_cast<char>(c));
  EXPECT_EQ(text, "a\nb");
  EXPECT_EQ(qvclose(f), 0);

  f = qvopen(path.c_str(), "rb", 0);
  ASSERT_NE(f, nullptr);
  char raw[16] = {};
  EXPECT_EQ(qvread(raw, 1, sizeof raw, f), 5u);
  EXPECT_EQ(std::string(raw, 5), "a\r\nb\r");
  ASSERT_EQ(qvseek(f, 1, 0), 0);
  EXPECT_EQ(qvgetc(f), '\r');
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, ByteOrderMarkSkippedInTextModeOnly) {
  const std::string path = dir_.sub("bom.txt");
  qv_test::write_file(path, "\xEF\xBB\xBFxy\n");
  qvfile_handle* f = qvopen(path.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  char line[16];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "xy\n");
  EXPECT_EQ(qvclose(f), 0);
  f = qvopen(path.c_str(), "rb", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvgetc(f), 0xEF);
  EXPECT_EQ(qvclose(f), 0);
  // A short file without a mark is read from its start.
  qv_test::write_file(path, "x");
  f = qvopen(path.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvgetc(f), 'x');
  EXPECT_EQ(qvgetc(f), -1);
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, GetsLimitsAndGetline) {
  qvfile_handle* f = qvopen_str("0123456789\nshort\n");
  ASSERT_NE(f, nullptr);
  char buf[8];
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(qvgets(buf, 0, f), nullptr);
  ASSERT_EQ(qvgets(buf, 1, f), buf);
  EXPECT_STREQ(buf, "");
  ASSERT_NE(qvgets(buf, 5, f), nullptr);
  EXPECT_STREQ(buf, "0123");
  ASSERT_NE(qvgets(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "456789\n");
  EXPECT_EQ(qvclose(f), 0);

  std::string long_line(300, 'q');
  long_line += "\nend";
  f = qvopen_str(long_line.c_str());
  ASSERT_NE(f, nullptr);
  char* line = nullptr;
  size_t cap = 0;
  EXPECT_EQ(qvgetline(&line, &cap, f), 301);
  EXPECT_EQ(std::string(line), long_line.substr(0, 301));
  EXPECT_GT(cap, 301u);
  EXPECT_EQ(qvgetline(&line, &cap, f), 3);
  EXPECT_STREQ(line, "end");
  EXPECT_EQ(qvgetline(&line, &cap, f), -1);
  os_free(line);
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, UngetcHoldsEightBytes) {
  qvfile_handle* f = qvopen_str("abc");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(qvgetc(f), 'a');
  ASSERT_EQ(qvungetc('a', f), 'a');  // the read position is now the buffer's start
  EXPECT_EQ(qvungetc(-1, f), -1);
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qvungetc('0' + i, f), '0' + i);
  }
  EXPECT_EQ(qvungetc('x', f), -1);
  std::string got;
  for (int c; (c = qvgetc(f)) >= 0;) got.push_back(static_cast<char>(c));
  EXPECT_EQ(got, "76543210abc");
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, TellAndSeekAcrossTheReadAhead) {
  const std::string path = dir_.sub("big.bin");
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 251);
  qv_test::write_file(path, data);
  qvfile_handle* f = qvopen(path.c_str(), "rb", 0);
  ASSERT_NE(f, nullptr);
  char head[10];
  ASSERT_EQ(qvread(head, 1, 10, f), 10u);
  EXPECT_EQ(qvtell(f), 10);
  char next[4];
  ASSERT_EQ(qvread(next, 1, 4, f), 4u);
  EXPECT_EQ(std::string(next, 4), data.substr(10, 4));
  ASSERT_EQ(qvseek(f, 100, 1), 0);
  EXPECT_EQ(qvtell(f), 114);
  EXPECT_EQ(qvgetc(f), static_cast<uint8_t>(data[114]));
  ASSERT_EQ(qvseek(f, 0, 2), 0);
  EXPECT_EQ(qvtell(f), static_cast<int64_t>(data.size()));
  EXPECT_EQ(qvsize(f), static_cast<int64_t>(data.size()));
  // A read larger than the buffer goes mostly straight into the caller's memory.
  ASSERT_EQ(qvseek(f, 3, 0), 0);
  std::string all(data.size() - 3, '\0');
  EXPECT_EQ(qvread(all.data(), 1, all.size(), f), all.size());
  EXPECT_EQ(all, data.substr(3));
  EXPECT_EQ(qvread(head, 1, 1, f), 0u);
  EXPECT_EQ(qveof(f), 1);
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, LargeWriteSendsBufferedBytesFirstThenData) {
  rec_state st;
  qvfile_drv drv = rec_drv(&st);
  qvfile_handle* f = qvopen_drv("/rec", "wb", &drv);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvwrite("head:", 1, 5, f), 5);
  EXPECT_EQ(st.writes, 0);
  const std::string big(f->buf_size, 'B');
  EXPECT_EQ(qvwrite(big.data(), 4, big.size() / 4, f), static_cast<int64_t>(big.size() / 4));
  EXPECT_EQ(st.writes, 2);  // the buffered bytes, then the new data, in one pass
  EXPECT_EQ(st.data, "head:" + big);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_TRUE(st.closed);

  // A driver that takes 7 bytes per call still receives every byte in order.
  rec_state cut;
  cut.max_write = 7;
  qvfile_drv cdrv = rec_drv(&cut);
  f = qvopen_drv("/rec", "wb", &cdrv);
  ASSERT_NE(f, nullptr);
  std::string expect;
  for (int i = 0; i < 50; i++) {
    const std::string piece = "line " + std::to_string(i) + "\n";
    EXPECT_EQ(qvputs(piece.c_str(), f), 0);
    expect += piece;
  }
  EXPECT_EQ(qvputs("tail", f), '\n');
  expect += "tail\n";
  EXPECT_EQ(qvprintf(f, "%d-%s", 42, "x"), 4);
  expect += "42-x";
  EXPECT_EQ(qvflush(f), 0);
  EXPECT_EQ(cut.data, expect);
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, FailuresAreReportedAndTheStreamStillFreed) {
  rec_state st;
  st.fail_write = true;
  st.fail_close = true;
  qvfile_drv drv = rec_drv(&st);
  qvfile_handle* f = qvopen_drv("/rec", "wb", &drv);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvputc('x', f), 'x');  // buffered
  EXPECT_EQ(qverror(f), 0);
  EXPECT_EQ(qvflush(f), -1);
  EXPECT_EQ(qverror(f), 1);
  const std::string big(f->buf_size + 1, 'B');
  EXPECT_EQ(qvwrite(big.data(), 1, big.size(), f), 0);
  qvclearerr(f);
  EXPECT_EQ(qverror(f), 0);
  EXPECT_EQ(qvputc('y', f), 'y');
  EXPECT_EQ(qvclose(f), -1);  // the write-out and the close both fail; ASan sees the free
  EXPECT_TRUE(st.closed);

  // Reading a write-only stream and writing a read-only one set the error flag.
  const std::string path = dir_.sub("ro.txt");
  qv_test::write_file(path, "data");
  f = qvopen(path.c_str(), "r", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvputc('x', f), -1);
  EXPECT_EQ(qverror(f), 1);
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_EQ(qv_test::read_file(path), "data");
  f = qvopen(path.c_str(), "a", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvgetc(f), -1);
  EXPECT_EQ(qverror(f), 1);
  EXPECT_EQ(qvclose(f), 0);
  errno = 0;
  EXPECT_EQ(qvopen(dir_.sub("missing/x").c_str(), "r", 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(QvfileTest, WriteAfterReadLandsAtTheLogicalPosition) {
  const std::string path = dir_.sub("rw.bin");
  qv_test::write_file(path, "0123456789");
  qvfile_handle* f = qvopen(path.c_str(), "r+b", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvgetc(f), '0');
  EXPECT_EQ(qvgetc(f), '1');
  EXPECT_EQ(qvputc('X', f), 'X');
  EXPECT_EQ(qvtell(f), 3);
  EXPECT_EQ(qvgetc(f), '3');
  EXPECT_EQ(qvclose(f), 0);
  EXPECT_EQ(qv_test::read_file(path), "01X3456789");

  // Append mode: writes go to the end, reads start where the stream stands.
  f = qvopen(path.c_str(), "a+", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvputs("end", f), '\n');
  ASSERT_EQ(qvseek(f, 0, 0), 0);
  char line[32];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "01X3456789end\n");
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, TextOutputTurnsLineFeedsIntoCrLf) {
  rec_state st;
  qvfile_drv drv = rec_drv(&st);
  qvfile_handle* f = qvopen_drv("/rec", "wb", &drv);
  ASSERT_NE(f, nullptr);
  f->flags |= QVF_TEXT_OUT;
  EXPECT_EQ(qvwrite("a\nb\r\n", 1, 5, f), 5);
  const std::string big(20000, '\n');
  EXPECT_EQ(qvwrite(big.data(), 1, big.size(), f), static_cast<int64_t>(big.size()));
  EXPECT_EQ(qvflush(f), 0);
  std::string expect = "a\r\nb\r\n";
  for (size_t i = 0; i < big.size(); i++) expect += "\r\n";
  EXPECT_EQ(st.data, expect);
  EXPECT_EQ(qvclose(f), 0);
}

TEST_F(QvfileTest, ReopenMovesTheStreamToTheNewPath) {
  const std::string a = dir_.sub("a.txt");
  const std::string b = dir_.sub("b.txt");
  qv_test::write_file(b, "from b\n");
  qvfile_handle* f = qvopen(a.c_str(), "w", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(qvputs("to a", f), '\n');
  ASSERT_EQ(qvreopen(b.c_str(), "r", f), f);
  EXPECT_EQ(qv_test::read_file(a), "to a\n");
  char line[32];
  ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "from b\n");
  EXPECT_EQ(qvputc('x', f), -1);  // now read-only
  // A string stream reopened on a file: its string record is released by its own driver.
  qvfile_handle* s = qvopen_str("text");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(qvreopen(b.c_str(), "rb", s), s);
  EXPECT_EQ(qvgetc(s), 'f');
  EXPECT_EQ(qvclose(s), 0);
  EXPECT_EQ(qvreopen(dir_.sub("missing/x").c_str(), "r", f), nullptr);  // f is closed
}

TEST_F(QvfileTest, SharedStreamKeepsLinesWhole) {
  const std::string path = dir_.sub("mt.log");
  qvfile_handle* f = qvopen(path.c_str(), "w", 0x20);
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([f, t] {
      const std::string line = "thread " + std::to_string(t) + " " + std::string(40 + t, 'a' + t);
      for (int i = 0; i < kLines; i++) (void)qvputs(line.c_str(), f);
    });
  }
  std::thread flusher([] {
    for (int i = 0; i < 200; i++) (void)qvflush(nullptr);
  });
  for (auto& t : ts) t.join();
  flusher.join();
  EXPECT_EQ(qvclose(f), 0);
  const std::string text = qv_test::read_file(path);
  int count[kThreads] = {};
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = text.substr(start, nl - start);
    const int t = line[7] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " " + std::string(40 + t, 'a' + t));
    count[t]++;
    start = nl + 1;
  }
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(count[t], kLines);
}

// Random reads, writes, seeks, tells and flushes on a binary read-write file, checked against a
// std::string shadow; small and default buffers.
TEST_F(QvfileTest, DifferentialAgainstShadow) {
  const uint64_t saved = qvfile_get_rw_bsize();
  for (const int64_t bsize : {int64_t{0}, int64_t{16}, int64_t{4096}, int64_t{262144}}) {
    SCOPED_TRACE(bsize);
    ASSERT_EQ(qvfile_set_rw_bsize(bsize), 0);
    const std::string path = dir_.sub("diff" + std::to_string(bsize));
    qvfile_handle* f = qvopen(path.c_str(), "w+b", 0);
    ASSERT_NE(f, nullptr);
    std::string shadow;
    size_t pos = 0;
    std::mt19937 rng(static_cast<uint32_t>(bsize) + 1);
    for (int step = 0; step < 3000; step++) {
      const int op = static_cast<int>(rng() % 6);
      if (op <= 1) {
        const size_t n = rng() % (op == 0 ? 40 : 9000);
        std::string d(n, '\0');
        for (char& c : d) c = static_cast<char>(rng());
        ASSERT_EQ(qvwrite(d.data(), 1, n, f), static_cast<int64_t>(n));
        if (shadow.size() < pos + n) shadow.resize(pos + n);
        shadow.replace(pos, n, d);
        pos += n;
      } else if (op == 2) {
        const size_t n = rng() % 5000;
        std::string got(n, '\0');
        const size_t r = qvread(got.data(), 1, n, f);
        const size_t want = pos < shadow.size() ? std::min(n, shadow.size() - pos) : 0;
        ASSERT_EQ(r, want) << "step " << step;
        if (r > 0) {
          ASSERT_EQ(got.substr(0, r), shadow.substr(pos, r)) << "step " << step;
        }
        pos += r;
      } else if (op == 3) {
        const int whence = static_cast<int>(rng() % 3);
        const int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<int64_t>(pos)
                                                           : static_cast<int64_t>(shadow.size());
        int64_t target = static_cast<int64_t>(rng() % (shadow.size() + 10));
        ASSERT_EQ(qvseek(f, target - base, whence), 0);
        pos = static_cast<size_t>(target);
      } else if (op == 4) {
        ASSERT_EQ(qvtell(f), static_cast<int64_t>(pos)) << "step " << step;
      } else {
        ASSERT_EQ(qvflush(f), 0);
      }
    }
    ASSERT_EQ(qvclose(f), 0);
    EXPECT_EQ(qv_test::read_file(path), shadow);
  }
  ASSERT_EQ(qvfile_set_rw_bsize(static_cast<int64_t>(saved)), 0);
  EXPECT_EQ(qvfile_set_rw_bsize(-1), -1);
}

TEST_F(QvfileTest, BadHandleStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  qvfile_handle fake{};
  EXPECT_DEATH((void)qvgetc(&fake), "");
  EXPECT_DEATH((void)qvgetc(nullptr), "");
}

}  // namespace
