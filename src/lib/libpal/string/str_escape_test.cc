// Percent escapes, backslash escapes and command-line words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_escape_uri.h"

namespace {

TEST(StrEscapeUri, ArgumentSet) {
  char out[64];
  ASSERT_EQ(0, str_escape_url_args("a b&c=d", out, sizeof out));
  EXPECT_STREQ("a%20b%26c%3Dd", out);
  ASSERT_EQ(0, str_escape_url_args("/x:y@,", out, sizeof out));
  EXPECT_STREQ("/x:y@,", out);
  ASSERT_EQ(0, str_escape_url_args("\xC3#%+;?\x7F\x01", out, sizeof out));
  EXPECT_STREQ("%C3%23%25%2B%3B%3F%7F%01", out);
  EXPECT_EQ(-1, str_escape_url_args("a b", out, 5));  // needs 6
  EXPECT_STREQ("", out);
  EXPECT_EQ(6u, str_escape_uri_imp(nullptr, "a b", 3, STR_ESC_SET_ARGS));
  char* dup = str_escape_uri_dup("x y");
  EXPECT_STREQ("x%20y", dup);
  os_free(dup);
}

TEST(StrEscapeUri, Unescape) {
  struct Case {
    const char* in;
    const char* args;
    const char* uri;
  } cases[] = {
      {"a%20b%2fc", "a b/c", "a b/c"},
      {"100%", "100", "100"},
      {"%zz", "zz", "zz"},
      {"%4z", "", ""},
      {"a+b", "a+b", "a+b"},
      {"x%3Fy", "x?y", "x?"},
      {"/a%20b?c%20d", "/a b?c d", "/a b?"},
      {"%%41", "%41", "%41"},  // "%" before a non-hex byte is dropped
      {"%4", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[32];
    ASSERT_EQ(0, str_unescape_url_args(c.in, out, sizeof out));
    EXPECT_STREQ(c.args, out);
    ASSERT_EQ(0, str_unescape_uri(c.in, out, sizeof out));
    EXPECT_STREQ(c.uri, out);
  }
  char small[3];
  EXPECT_EQ(-1, str_unescape_url_args("abc", small, sizeof small));
}

TEST(StrEscapeUri, RoundTripEveryByte) {
  std::string all;
  for (int c = 1; c < 256; c++) all += static_cast<char>(c);
  static char esc[1024], back[1024];
  ASSERT_EQ(0, str_escape_url_args(all.c_str(), esc, sizeof esc));
  ASSERT_EQ(0, str_unescape_url_args(esc, back, sizeof back));
  EXPECT_EQ(all, back);
}

TEST(StrBackslash, Decoding) {
  char buf[16];
  size_t len = 0;
  str_unescape_cstr_buf("a\\tb\\x41\\101\\q", buf, sizeof buf, &len);
  EXPECT_STREQ("a\tbAAq", buf);
  EXPECT_EQ(7u, len);
  char small[6];  // needs 7
  str_unescape_cstr_buf("a\\tb\\x41\\101\\q", small, sizeof small, &len);
  EXPECT_STREQ("", small);
  EXPECT_EQ(1u, len);

  const char* cur = "\\x141\\0\\";
  EXPECT_EQ(0x141, str_unescape_get_chr(&cur));  // callers keep the low 8 bits
  EXPECT_EQ(0, str_unescape_get_chr(&cur));
  EXPECT_EQ(-1, str_unescape_get_chr(&cur));  // a trailing backslash ends the text
  const char* q = "\\\"\\'\\?\\\\\\e\\x";
  std::string got;
  for (int v; (v = str_unescape_get_chr(&q)) >= 0;) got += static_cast<char>(v);
  EXPECT_EQ(std::string("\"'?\\\x1b\0", 6), got);

  EXPECT_EQ(nullptr, str_unescape_cstr_dup("", &len));
  char* d = str_unescape_cstr_dup("x\\ny", &len);
  EXPECT_STREQ("x\ny", d);
  EXPECT_EQ(4u, len);
  os_free(d);
  char in[] = "\\101\\x42\\143";
  EXPECT_STREQ("ABc", str_unescape_cstr_inplace(in, &len));
}

TEST(StrCmdLine, SplitArgs) {
  int count = 0;
  char** argv = str_split_args("prog \"a b\" c\\\"d 'e f' g\\\\h", &count);
  ASSERT_NE(nullptr, argv);
  ASSERT_EQ(6, count);
  EXPECT_STREQ("prog", argv[0]);
  EXPECT_STREQ("a b", argv[1]);
  EXPECT_STREQ("c\"d", argv[2]);
  EXPECT_STREQ("e f", argv[3]);
  EXPECT_STREQ("g\\\\h", argv[4]);
  EXPECT_EQ(nullptr, argv[5]);
  os_free(argv);

  struct Case {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {" x", {"", "x"}},                             // a leading blank: empty first word
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},           // 2n backslashes + quote: n, quote toggles
      {"p \"a\"\"b\"", {"p", "a\"b"}},               // a doubled quote inside quotes is literal
      {"\"my prog\" \\x", {"my prog", "\\x"}},       // first word: quotes dropped
      {"p\t a  \t", {"p", "a"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char** v = str_split_args(c.line, &count);
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(static_cast<int>(c.words.size()) + 1, count);
    for (size_t i = 0; i < c.words.size(); i++) EXPECT_EQ(c.words[i], v[i]);
    EXPECT_EQ(nullptr, v[c.words.size()]);
    os_free(v);
  }
}

TEST(StrCmdLine, Words) {
  char out[32];
  const char* args[] = {"ls", "my dir"};
  ASSERT_EQ(0, str_join_args(2, args, out, sizeof out));
  EXPECT_STREQ("ls \"my dir\" ", out);
  EXPECT_STREQ("ls", str_get_first_word("ls -l x", out, sizeof out));
  EXPECT_STREQ("dir -l x", str_replace_first_word("ls -l x", "dir", out, sizeof out));
  char a[] = "\"a b\" c";
  char* end = str_cut_first_word(a);
  ASSERT_NE(nullptr, end);
  EXPECT_STREQ("\"a b\"", a);
  char b[] = "\"a b c";
  EXPECT_EQ(nullptr, str_cut_first_word(b));
  char pre[16] = "world";
  ASSERT_EQ(0, str_prepend(pre, sizeof pre, "hello "));
  EXPECT_STREQ("hello world", pre);
  static char url[8192] = "/a b;c";
  EXPECT_STREQ("\"/a b;c\"", str_dquote_url(url));
}

}  // namespace
