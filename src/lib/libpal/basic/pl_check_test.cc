#include "libpal/basic/pl_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

int soft_text(const int* p) {
  PL_CHK_ASSERT_T("test", p != nullptr, "p!=NULL", -7);
  return *p;
}

void soft_text_void(int* out) {
  PL_CHK_ASSERT_VOID_T("test", out != nullptr, "out");
  *out = 1;
}

int hard_text(const int* p) {
  PL_ASSERT_T("test", p != nullptr, "p!=NULL");
  return *p;
}

// The text forms log the given text, byte for byte, in place of the expression.
TEST(PlCheck, TextFormsLogTheGivenText) {
  const int one = 1;
  {
    log_capture cap;
    EXPECT_EQ(soft_text(&one), 1);
    int v = 0;
    soft_text_void(&v);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(log_capture::lines().empty());
  }
  log_capture cap;
  EXPECT_EQ(soft_text(nullptr), -7);
  soft_text_void(nullptr);
  // Each failed check's line, then its call stack.
  const std::vector<std::string> lines = log_capture::lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "expr[p!=NULL]: chk_assert failed\n");
  EXPECT_EQ(lines[2], "expr[out]: chk_assert failed\n");
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(lines[i].substr(0, 1), "[");
    EXPECT_NE(lines[i].find(" [0x"), std::string::npos) << lines[i];
  }
}

// The stack of a failed check names the frames from the caller of pl_dump_stack outwards: the
// first frame's module is this program and its offset is where addr2line, reading the program
// on its own, finds the calling function; the frames go on out to the C library's start.
__attribute__((noinline)) void dump_here() {
  pl_dump_stack();
  asm volatile("");  // the call stays a call, not a jump
}

TEST(PlCheck, DumpStackNamesTheCaller) {
  log_capture cap;
  dump_here();
  const std::vector<std::string> lines = log_capture::lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& text = lines[0];
  ASSERT_GT(text.size(), 3u);
  EXPECT_EQ(text.substr(0, 1), "[");
  EXPECT_EQ(text.substr(text.size() - 2), "]\n");
  std::vector<std::string> frames;
  for (size_t at = 1; at < text.size() - 2;) {
    const size_t end = text.find('\n', at);
    frames.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(frames.size(), 3u) << text;
  // "program(+0xoff) [0xaddr]": the program exports no symbols.
  const size_t open = frames[0].find("(+0x");
  ASSERT_NE(open, std::string::npos) << text;
  const std::string module = frames[0].substr(0, open);
  char real[PATH_MAX], self[PATH_MAX];
  ASSERT_NE(realpath(module.c_str(), real), nullptr) << module;
  ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
  EXPECT_STREQ(real, self);
  const uint64_t off = std::stoull(frames[0].substr(open + 2), nullptr, 16);
  // The return address lies after the call: the call's own byte is one before it.
  char at[32];
  snprintf(at, sizeof at, "0x%llx", static_cast<unsigned long long>(off - 1));
  const std::string tool = getenv("QV_EMULATOR") != nullptr ? "powerpc64le-linux-gnu-addr2line"
                                                            : "addr2line";
  int st = -1;
  const std::string where = qv_test::run_capture({tool, "-f", "-C", "-e", real, at}, &st);
  EXPECT_EQ(0, st) << where;
  EXPECT_NE(where.substr(0, where.find('\n')).find("dump_here()"), std::string::npos)
      << where << text;
  EXPECT_NE(text.find("libc.so"), std::string::npos) << text;
}

TEST(PlCheckDeathTest, HardTextFormStopsWithTheText) {
  const int one = 1;
  EXPECT_EQ(hard_text(&one), 1);
  EXPECT_DEATH(hard_text(nullptr), "expr\\[p!=NULL\\]: assert failed");
}

}  // namespace
