// Text tools and key=value lists: fields and tokens, comparisons, word lists, trims and edits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_tool.h"

namespace {

std::string take(char* heap) {
  std::string s = heap ? heap : "<null>";
  os_free(heap);
  return s;
}

TEST(StrTool, FieldsCountEmptyPiecesTokensSkipThem) {
  char out[16];
  ASSERT_NE(nullptr, str_get_field("a,,b", ",", 1, out, sizeof out));
  EXPECT_STREQ("", out);
  ASSERT_NE(nullptr, str_get_field("a,,b", ",", 2, out, sizeof out));
  EXPECT_STREQ("b", out);
  EXPECT_EQ(nullptr, str_get_field("a,,b", ",", 3, out, sizeof out));
  EXPECT_EQ(nullptr, str_get_field("abcdef", ",", 0, out, 6));  // needs length + 1
  char text[] = "a,,b";
  EXPECT_STREQ("b", str_get_nth_token(text, ",", 1));
  EXPECT_EQ("b", take(str_get_nth_token_dup("a,,b", ",", 1)));
  EXPECT_EQ("<null>", take(str_get_nth_token_dup("a,,b", ",", 2)));
}

TEST(StrTool, KeyAndValue) {
  char k[8], v[8];
  ASSERT_EQ(0, str_get_key_and_val("k=", "=", k, sizeof k, v, sizeof v));
  EXPECT_STREQ("k", k);
  EXPECT_STREQ("", v);
  ASSERT_EQ(0, str_get_key_and_val("a=b=c", "=", k, sizeof k, v, sizeof v));
  EXPECT_STREQ("b", v);
  EXPECT_EQ(-1, str_get_key_and_val("k", "=", k, sizeof k, v, sizeof v));
}

TEST(StrTool, CtokAndSepStr) {
  char out[4];
  const char* end = str_ctok("ab&cd", "&", out, sizeof out);
  ASSERT_NE(nullptr, end);
  EXPECT_STREQ("ab", out);
  EXPECT_EQ('&', *end);
  EXPECT_EQ(nullptr, str_ctok("abcd&x", "&", out, sizeof out));  // does not fit

  char text[] = "a::b::c";
  char* cur = text;
  EXPECT_STREQ("a", str_sep_str(&cur, "::"));
  EXPECT_STREQ("b", str_sep_str(&cur, "::"));
  EXPECT_STREQ("c", str_sep_str(&cur, "::"));
  EXPECT_EQ(nullptr, cur);
  EXPECT_EQ(nullptr, str_sep_str(&cur, "::"));
}

TEST(StrTool, SubstringsAndLines) {
  char buf[4];
  EXPECT_STREQ("bcd", str_substr_buf("abcdef", 1, 10, buf, sizeof buf));
  EXPECT_STREQ("", str_substr_buf("ab", 2, 1, buf, sizeof buf));
  EXPECT_EQ("cd", take(str_substr("abcd", 2, 5)));
  EXPECT_EQ("<null>", take(str_substr("abcd", 4, 1)));
  char sb[8];
  EXPECT_STREQ("/a/b", str_get_sep_max_substr_buf("/a/b/c", '/', sb, sizeof sb));
  EXPECT_STREQ("/a/b/c", str_get_sep_max_substr_buf("/a/b/c/d", '/', sb, sizeof sb));  // cut at 7

  const char* out = "NAME  SIZE\nsda   100 \nsdb   200\n";
  EXPECT_EQ("200", take(str_lines_find_col(out, " ", "sdb", 0, 1)));
  EXPECT_EQ("<null>", take(str_lines_find_col(out, " ", "sdc", 0, 1)));
  EXPECT_EQ("100", take(str_lines_find_token(out, "sda", " ", 1)));
}

TEST(StrTool, CaseInsensitiveOnlyForAsciiLetters) {
  EXPECT_EQ(1, str_istart_with("Program Files/x", "program files"));
  EXPECT_EQ(0, str_istart_with("ab", "abc"));
  EXPECT_EQ(1, str_iend_with("file.INI", ".ini"));
  EXPECT_EQ(0, str_end_with("file.INI", ".ini"));
  EXPECT_EQ(1, str_iequal("ABC", "abc"));
  EXPECT_EQ(0, str_iequal("\xC3\xA4", "\xC3\x84"));  // no folding above 127
  EXPECT_EQ(0, str_iequal("@", "`"));              // 0x40 and 0x60 are not letters
  const char* s = "xxHeLLo";
  EXPECT_EQ(s + 2, str_istr(s, "hello"));
  EXPECT_EQ(nullptr, str_istr(s, "helloo"));
  const char* t = "abcabc";
  EXPECT_EQ(t + 3, str_rstr(t, "abc"));
  EXPECT_EQ(nullptr, str_rstr(t, "abcabcd"));
}

TEST(StrTool, WordsAndLists) {
  const char* s = "log_level level=1";
  EXPECT_EQ(s + 10, str_find_word(s, "level"));
  EXPECT_EQ(nullptr, str_find_word("levels", "level"));
  EXPECT_NE(nullptr, str_ifind_word("set LEVEL", "level"));
  EXPECT_EQ(0, str_in_list("qvps", "tcp|tcps|http|https|qvp|qvps", '|'));
  EXPECT_EQ(-1, str_in_list("QVP", "tcp|tcps|http|https|qvp|qvps", '|'));
  EXPECT_EQ(0, str_in_ilist("QVP", "tcp|tcps|http|https|qvp|qvps", '|'));
  EXPECT_EQ(-1, str_in_list("qv", "tcp|qvp", '|'));
  EXPECT_EQ(0, str_tokens_has("a, b ,c", ",", "b"));
  EXPECT_EQ(-1, str_tokens_has("a, b ,c", ",", "d"));
  EXPECT_EQ(1, str_zz_index("a\0bb\0c\0", "bb"));
  EXPECT_EQ(-1, str_zz_index("a\0bb\0", "c"));
  const char* f = "a;b,c";
  EXPECT_EQ(f + 3, str_find_any(f, ",;"));  // the first set byte the text holds, in set order
  EXPECT_EQ(f + 3, str_rpbrk(f, ";,"));
  EXPECT_EQ(2u, str_count_set(f, ",;"));
  EXPECT_EQ(1u, str_count_chr(f, ';'));
}

TEST(StrTool, BooleanWords) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"Enabled", 1}, {"OFF", 0}, {"2", -1}, {"", -1}, {"y", 1}, {"unavailable", 0},
               {"yes please, really", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, str_to_bool(c.in));
  }
}

TEST(StrTool, TrimStopsAtHighBytes) {
  char a[] = " \tabc\r\n";
  EXPECT_STREQ("abc", str_trim(a));
  char b[] = "\xC2 x \xC2";
  EXPECT_STREQ("\xC2 x \xC2", str_trim(b));
  char c[] = "'\"x\"'";
  EXPECT_STREQ("x", str_trim_quote(c));
  char d[] = "//a//";
  EXPECT_STREQ("a", str_trim_chr(d, '/'));
  char e[] = "a \t\v\f";
  EXPECT_STREQ("a", str_rtrim_blank(e));
}

TEST(StrTool, InPlaceEdits) {
  char a[] = "a//b///c";
  EXPECT_STREQ("a/b/c", str_squeeze_chr(a, '/'));
  char b[] = "a-b-c";
  EXPECT_STREQ("a-bc", str_rdelchar(b, '-'));
  char c[] = "a-b_c";
  EXPECT_STREQ("abc", str_delchars(c, "-_"));
  char d[] = "ab";
  EXPECT_STREQ("", str_strip_ends(d));
  char e[] = "[x]";
  EXPECT_STREQ("x", str_strip_pair(e, '[', ']'));
  char f[] = "hello";
  EXPECT_STREQ("heo", str_cut(f, 2, 2));
  EXPECT_STREQ("he", str_cut(f, 2, 99));
  char g[] = "abc";
  EXPECT_EQ(1, str_remove_first(g, "b"));
  EXPECT_EQ(0, str_remove_first(g, "z"));
  EXPECT_STREQ("ac", g);
  char h[] = "abc";
  EXPECT_STREQ("cba", str_reverse(h));
  char out[8];
  EXPECT_STREQ("ac", str_cut_copy(out, "abc", 1, 1));
  char w[] = "secret";
  str_wipe(w);
  EXPECT_EQ(0, memcmp(w, "\0\0\0\0\0\0", 6));
  char r[] = "a;b;;c";
  EXPECT_STREQ("a;b;;c", str_rejoin(r, ";"));
}

TEST(StrTool, AddCharAtTail) {
  char a[8] = "abc";
  EXPECT_EQ(0, str_add_chr_not_exist_tail(a, sizeof a, '\n'));
  EXPECT_STREQ("abc\n", a);
  EXPECT_EQ(0, str_add_chr_not_exist_tail(a, sizeof a, '\n'));
  EXPECT_STREQ("abc\n", a);
  char full[4] = "abc";
  EXPECT_EQ(0, str_add_chr_not_exist_tail(full, sizeof full, '\n'));
  EXPECT_STREQ("ab\n", full);
  char empty[2] = "";
  EXPECT_EQ(0, str_add_chr_not_exist_tail(empty, sizeof empty, '/'));
  EXPECT_STREQ("/", empty);
}

TEST(StrTool, NewTexts) {
  EXPECT_EQ("abcd", take(str_concat_dup("ab", "cd")));
  EXPECT_EQ("ab", take(str_concat_dup("ab", nullptr)));
  EXPECT_EQ("<null>", take(str_concat_dup(nullptr, "x")));
  EXPECT_EQ("name=", take(str_dup_add_chr("name", '=')));
  EXPECT_EQ("a\r\nb\r\nc\r\n", take(str_crlf_dup("a\nb\r\nc\r")));
  EXPECT_STREQ("x", str_skip_bom("\xEF\xBB\xBFx"));
  char buf[4];
  EXPECT_STREQ("abc", str_copy_from_mem(buf, sizeof buf, "abcdef", 6));
}

TEST(StrKv, LookupTrimsAndPassesOverBareFlags) {
  char out[16];
  ASSERT_EQ(0, str_kv_get("a = 1 & b=2", "&", "b", out, sizeof out));
  EXPECT_STREQ("2", out);
  ASSERT_EQ(0, str_kv_get("a = 1 & b=2", "&", "a", out, sizeof out));
  EXPECT_STREQ("1", out);
  EXPECT_EQ(-1, str_kv_get("a = 1 & b=2", "&", "c", out, sizeof out));
  EXPECT_STREQ("", out);
  // A flag without "=" in front of an option must not hide it.
  ASSERT_EQ(0, str_kv_get("flag&b=2", "&", "b", out, sizeof out));
  EXPECT_STREQ("2", out);
  ASSERT_EQ(0, str_kv_get("direct&alg=aes&key=00ff", "&", "alg", out, sizeof out));
  EXPECT_STREQ("aes", out);
  ASSERT_EQ(0, str_kv_get_line("x=1\r\ny = 2\n", "y", out, sizeof out));
  EXPECT_STREQ("2", out);
  EXPECT_EQ(-1, str_kv_get("k=0123456789abcdef", "&", "k", out, sizeof out));  // does not fit
}

TEST(StrKv, UnwrapBracketAndReverse) {
  char out[16];
  ASSERT_EQ(0, str_kv_get_line_unwrap("a='x y'\nb=[z]\n", "a", out, sizeof out));
  EXPECT_STREQ("x y", out);
  ASSERT_EQ(0, str_kv_get_line_unwrap("a='x y'\nb=[z]\n", "b", out, sizeof out));
  EXPECT_STREQ("z", out);
  ASSERT_EQ(0, str_kv_get_bracket("t=v [in [n]] x\n", "t", out, sizeof out));
  EXPECT_STREQ("in [n]", out);
  EXPECT_EQ(-1, str_kv_get_bracket("t=plain\n", "t", out, sizeof out));
  ASSERT_EQ(0, str_kv_find_key("a=1;flag;b = 2", ";", '=', "2", out, sizeof out));
  EXPECT_STREQ("b", out);
}

TEST(StrKv, ArgsRoundTrip) {
  char args[64] = "";
  str_args_add(args, sizeof args, "p", "a b&c");
  str_args_add(args, sizeof args, "q", "1");
  EXPECT_STREQ("p=a%20b%26c&q=1", args);
  char out[16];
  ASSERT_EQ(0, str_args_get(args, "p", out, sizeof out));
  EXPECT_STREQ("a b&c", out);
  EXPECT_EQ(-1, str_args_get(args, "z", out, sizeof out));
}

TEST(StrKv, SetModes) {
  struct Case {
    const char* text;
    int mode;
    const char* key;
    const char* want;
  } cases[] = {
      {"a=1\nb=2", STR_KV_SET_ALWAYS, "a", "a=9\nb=2"},
      {"a=1\nb=2", STR_KV_DEL_EXIST, "b", "a=1"},
      {"a=1\nb=2", STR_KV_SET_EXIST, "c", "a=1\nb=2"},
      {"a=1\nb=2", STR_KV_SET_NOT_EXIST, "a", "a=1\nb=2"},
      {"a=1\n\nb=2", STR_KV_SET_NOT_EXIST, "c", "a=1\nb=2\nc=9"},
      {"", STR_KV_SET_ALWAYS, "c", "c=9"},
      {"ab=1", STR_KV_SET_ALWAYS, "a", "ab=1\na=9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[64];
    strcpy(buf, c.text);
    ASSERT_EQ(0, str_kv_set(buf, sizeof buf, "\n", c.mode, c.key, "9"));
    EXPECT_STREQ(c.want, buf);
  }
}

}  // namespace
