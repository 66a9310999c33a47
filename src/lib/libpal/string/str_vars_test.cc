// Typed separated values, variable expansion and sizes with unit suffixes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "libpal/env/env_var.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tsv.h"
#include "libpal/string/str_var.h"

namespace {

std::string take_text(char* heap) {
  std::string s = heap ? heap : "<null>";
  os_free(heap);
  return s;
}

TEST(StrTsv, Print) {
  char out[64];
  EXPECT_EQ(3, str_sprintf_sep_val(out, sizeof out, "\t", "u32|str|x64", uint64_t{7}, "ab",
                                   uint64_t{255}));
  EXPECT_STREQ("7\tab\tff", out);
  EXPECT_EQ(2, str_sprintf_sep_val(out, sizeof out, ", ", "int|u64", uint64_t{0xFFFFFFFF},
                                   uint64_t{18446744073709551615ULL}));
  EXPECT_STREQ("-1, 18446744073709551615", out);
  errno = 0;
  EXPECT_EQ(-1, str_sprintf_sep_val(out, sizeof out, "|", "u32|estr", uint64_t{1}, "x"));
  EXPECT_STREQ("1", out);
  EXPECT_EQ(EINVAL, errno);
}

TEST(StrTsv, Scan) {
  int i = 0;
  char* s1 = nullptr;
  char* s2 = nullptr;
  char t1[] = "1\t\tz";
  EXPECT_EQ(3, str_scanf_sep_val(t1, "\t", 0, "int|str|str", &i, &s1, &s2));
  EXPECT_EQ(1, i);
  EXPECT_STREQ("", s1);
  EXPECT_STREQ("z", s2);
  char t2[] = "1\t\tz";
  EXPECT_EQ(2, str_scanf_sep_val(t2, "\t", 0, "int|str", &i, &s1));
  uint64_t a = 9, b = 9;
  char t3[] = "5";
  EXPECT_EQ(1, str_scanf_sep_val(t3, "\t", 0, "u64|u64", &a, &b));
  EXPECT_EQ(5u, a);
  EXPECT_EQ(9u, b);

  uint64_t x = 0;
  uint32_t y = 0;
  char* e = nullptr;
  const char* text = "ff|10|a\\tb";
  EXPECT_EQ(3, str_scanf_sep_val_dup(text, "|", 1, "x64|u32|estr", &x, sizeof x, &y, sizeof y,
                                     &e, sizeof e));
  EXPECT_EQ(255u, x);
  EXPECT_EQ(10u, y);
  EXPECT_STREQ("a\tb", e);
  os_free(e);
  EXPECT_STREQ("ff|10|a\\tb", text);

  int64_t wide = 0;
  char t4[] = "3";
  EXPECT_EQ(-1, str_scanf_sep_val(t4, "|", 1, "int", &wide, sizeof wide));
  char t5[] = "3";
  EXPECT_EQ(-1, str_scanf_sep_val(t5, "|", 0, "int", nullptr));
  char t6[] = "3";
  EXPECT_EQ(-1, str_scanf_sep_val(t6, "|", 0, "bogus", &i));
}

char* fake_get(const char* name, void* user) {
  (void)user;
  if (strcmp(name, "HOME") == 0) return os_strdup("/root");
  if (strcmp(name, "HOME.log") == 0) return os_strdup("H");
  if (strcmp(name, "TEMP") == 0) return os_strdup("C:\\t");
  return nullptr;
}

TEST(StrVar, DollarExpansion) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"${HOME}/x", "/root/x"},   {"$HOME.log", "H"},   {"${NOPE}", "${NOPE}"},
      {"a$", "a"},                {"${abc", "${abc"},  {"$HOME/x", "/root/x"},
      {"$$HOME", "/root"},        {"$/", "/"},         {"${}z", "z"},
      {"x-$HOME-y", "x-/root-y"}, {"$HOME$HOME", "/root/root"}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, take_text(str_expand_vars_imp(c.in, fake_get, nullptr)));
  }
  EXPECT_EQ("log_?*_?*.txt", take_text(str_expand_vars_wild("log_${DATE}_${PID}.txt")));
  EXPECT_EQ("log_?*", take_text(str_expand_vars_wild("log_$PID.txt")));  // dots belong to the name
  ASSERT_EQ(0, os_setenv("QV_TEXTA_T", "v", 1));
  char out[16];
  EXPECT_STREQ("[v]", str_expand_vars_buf("[${QV_TEXTA_T}]", out, sizeof out));
  EXPECT_STREQ("", str_expand_vars_buf("0123456789abcdef${QV_TEXTA_T}", out, sizeof out));
  os_unsetenv("QV_TEXTA_T");
}

TEST(StrVar, PercentExpansion) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"%TEMP%\\x", "C:\\t\\x"}, {"%%", ""}, {"50%", "50%"}, {"%NOPE%", "%NOPE%"},
               {"a%TEMP", "a%TEMP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, take_text(str_expand_pct_vars_imp(c.in, fake_get, nullptr)));
  }
}

TEST(StrSize, Parse) {
  struct Case {
    const char* in;
    uint64_t want;
  } cases[] = {
      {"4k", 4096},           {"4kB", 4000},         {"4KB", 4000},        {"1.5M", 1572864},
      {"2b", 1024},           {"10", 10},            {"0x10", 16},         {"1kk", 1048576},
      {"-1", 0},              {" 5", 0},             {"5 ", 5},            {"1KiB", 0},
      {"1x", 0},              {"", 0},               {"k", 0},             {"3w", 6},
      {"1P", 1ULL << 50},     {"16383P", 16383ULL << 50}, {"16384P", 0}, {"1e30", 0},
      {"1e400", 0},           {"2GD", 2000000000},   {"1Mb", 1000000},     {"+1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, str_parse_size(c.in));
  }
  EXPECT_EQ(0u, str_parse_size(nullptr));
  EXPECT_EQ(0u, str_parse_size(std::string(300, '1').c_str()));
}

TEST(StrSize, Format) {
  struct Case {
    uint64_t count, unit;
    const char* want;
  } cases[] = {
      {0, 0, "0"},          {512, 0, "512"},       {1536, 0, "1.5K"},     {2048, 0, "2K"},
      {1048064, 0, "1023.5K"}, {1048535, 0, "1024K"}, {1073741824, 0, "1G"}, {1500, 1000, "2"},
      {1499, 1000, "1"},    {UINT64_MAX, 0, "16E"}, {UINT64_MAX, 1, "18446744073709551615"},
      {UINT64_MAX, 2, "9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char out[32];
    EXPECT_STREQ(c.want, str_fmt_size(c.count, c.unit, out, sizeof out));
  }
  char t[16] = "1536";
  EXPECT_STREQ("1.5K", str_size_normalize(t, sizeof t));
  char o[16];
  EXPECT_STREQ("4K", str_size_fmt_buf("4k", o, sizeof o));
}

TEST(StrSize, StaticBufferIsPerThread) {
  const char* mine = str_fmt_size_static(2048, 0);
  std::string other;
  std::thread th([&] { other = str_fmt_size_static(1536, 0); });
  th.join();
  EXPECT_STREQ("2K", mine);
  EXPECT_EQ("1.5K", other);
}

}  // namespace
