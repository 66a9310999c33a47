// Tests of the stand-alone file logger: appends, the time prefix, the size trim to whole newest
// lines, concurrent writers, and NULL handling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log_simple.h"
#include "support/fs_fixture.h"

namespace {

class LogSimpleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qv_test::write_file(path_, "")); }
  std::string contents() const { return qv_test::read_file(path_); }

  qv_test::temp_dir dir_;
  const std::string path_ = dir_.sub("simple.log");
};

TEST_F(LogSimpleTest, TrimKeepsWholeNewestLines) {
  struct row {
    std::vector<std::string> writes;
    std::string want;
  };
  const std::vector<row> rows = {
      // 120 bytes: the last 50 start inside the B line; what follows its newline stays.
      {{std::string(59, 'A') + "\n", std::string(29, 'B') + "\n" + std::string(29, 'C') + "\n"},
       std::string(29, 'C') + "\n"},
      // Below the limit nothing is dropped.
      {{"one\n", "two\n"}, "one\ntwo\n"},
      // No line end among the newest half: all of it but its first byte.
      {{std::string(100, 'x')}, std::string(49, 'x')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    ASSERT_EQ(0, truncate(path_.c_str(), 0));
    const log_simple_opt opt{100, 0};
    log_simple* ls = log_simple_open(path_.c_str(), &opt);
    ASSERT_NE(nullptr, ls);
    for (const std::string& w : r.writes) EXPECT_EQ(0, log_simple_write(ls, w.data(), w.size()));
    EXPECT_EQ(r.want, contents());
    EXPECT_EQ(0, log_simple_close(ls));
  }
}

TEST_F(LogSimpleTest, TimePrefixAndAppend) {
  const log_simple_opt opt{0, LOG_SIMPLE_TIME};
  log_simple* ls = log_simple_open(path_.c_str(), &opt);
  ASSERT_NE(nullptr, ls);
  EXPECT_EQ(0, log_simple_printf(ls, "login %s ok\n", "ann"));
  EXPECT_EQ(0, log_simple_close(ls));
  ls = log_simple_open(path_.c_str(), nullptr);  // appends to what is there
  ASSERT_NE(nullptr, ls);
  EXPECT_EQ(0, log_simple_write(ls, "raw\n", 4));
  EXPECT_EQ(0, log_simple_close(ls));

  const std::string text = contents();
  const std::string pattern = "####-##-## ##:##:## login ann ok\nraw\n";
  ASSERT_EQ(pattern.size(), text.size()) << text;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '#') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
    } else {
      EXPECT_EQ(pattern[i], text[i]) << text;
    }
  }
}

TEST_F(LogSimpleTest, ConcurrentWritersAndLimits) {
  const log_simple_opt opt{0, 0};
  log_simple* ls = log_simple_open(path_.c_str(), &opt);
  ASSERT_NE(nullptr, ls);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([ls, t] {
      for (int i = 0; i < 100; ++i) log_simple_printf(ls, "%d-%s\n", t, std::string(30, 'a' + t).c_str());
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(0, log_simple_printf(ls, "%s", std::string(5000, 'z').c_str()));
  EXPECT_EQ(0, log_simple_close(ls));

  std::istringstream in(contents());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line[0] == 'z') {
      EXPECT_EQ(4095u, line.size());  // formatted writes are cut at 4096 bytes
      continue;
    }
    const int t = line[0] - '0';
    EXPECT_EQ(std::to_string(t) + "-" + std::string(30, 'a' + t), line);
    ++lines;
  }
  EXPECT_EQ(400, lines);

  EXPECT_EQ(nullptr, log_simple_open("/nonexistent-dir/x.log", nullptr));
  EXPECT_EQ(nullptr, log_simple_open(nullptr, nullptr));
  EXPECT_EQ(-1, log_simple_write(nullptr, "x", 1));
  EXPECT_EQ(-1, log_simple_close(nullptr));
}

}  // namespace
