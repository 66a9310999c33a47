// Hexadecimal and base64 texts (checked against xxd and coreutils base64), the JSON, tab and CSV
// escapes (JSON read back by Python's json module), durations, replacement, checks, the echo
// escape reader and random passwords.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_conv_check.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_conv_fmt.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/string/str_conv_repl.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

// Standard output of a tool; the tool must succeed.
std::string tool_out(const std::vector<std::string>& args) {
  int status = -1;
  std::string out = qv_test::run_capture(args, &status);
  EXPECT_EQ(status, 0) << args[0];
  return out;
}

std::string strip_newlines(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

std::string random_bytes(std::mt19937& rng, size_t n, int lo = 0) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(lo + rng() % (256 - lo));
  return s;
}

TEST(StrHex, MatchesXxdOnRandomData) {
  std::mt19937 rng(99);
  qv_test::temp_dir d;
  const std::string f = d.sub("data");
  for (size_t n : {0u, 1u, 31u, 257u, 4000u}) {
    SCOPED_TRACE(n);
    std::string data = random_bytes(rng, n);
    char* mine = str_bin_encode_hex_dup(data.data(), data.size());
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(qv_test::write_file(f, data));
    EXPECT_EQ(std::string(mine), strip_newlines(tool_out({"xxd", "-p", f})));
    // And back, in upper case too.
    std::string upper = mine;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    size_t len = 0;
    uint8_t* back = str_hex_decode_dup(upper.c_str(), &len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), len), data);
    os_free(back);
    os_free(mine);
  }
}

TEST(StrHex, EncodeDecodeTable) {
  const uint8_t bytes[] = {0x0A, 0xFF};
  char out[8];
  EXPECT_EQ(str_bin_encode_hex(bytes, 2, out, sizeof out), 4);
  EXPECT_STREQ(out, "0aff");
  EXPECT_EQ(str_bin_encode_hex(bytes, 2, nullptr, 0), 5);
  EXPECT_EQ(str_bin_encode_hex(bytes, 2, out, 4), -1);
  EXPECT_EQ(str_bin_encode_hex("AB", -1, out, sizeof out), 4);
  EXPECT_STREQ(out, "4142");

  uint8_t bin[8] = {};
  EXPECT_EQ(str_hex_decode_bin("0AfF", 0, bin, sizeof bin), 2);
  EXPECT_EQ(bin[0], 0x0A);
  EXPECT_EQ(bin[1], 0xFF);
  EXPECT_EQ(str_hex_decode_bin("abc", 0, bin, sizeof bin), -1);
  EXPECT_EQ(str_hex_decode_bin("zz", 0, bin, sizeof bin), -1);
  EXPECT_EQ(str_hex_decode_bin("", 0, bin, sizeof bin), 0);
  EXPECT_EQ(str_hex_decode_bin("4142", 1, nullptr, 0), 3);
  EXPECT_EQ(str_hex_decode_bin("4142", 1, bin, 2), -1);
  EXPECT_EQ(str_hex_decode_bin("4142", 1, bin, 3), 2);
  EXPECT_EQ(bin[2], 0);

  char spaced[] = " 41 42\r\n43\t";
  size_t n = 0;
  uint8_t* t = str_hex_decode_dup_trim(spaced, &n);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(reinterpret_cast<char*>(t), "ABC");
  os_free(t);

  struct BcdCase {
    const char* hex;
    int keep;
    const char* want;  // NULL: refused
  } bcd[] = {{"32313433", 0, "1234"}, {"32313433", 1, "2143"}, {"3231", 0, "12"},
             {"323134", 0, nullptr},   {"", 0, nullptr},        {"4131", 0, nullptr}};
  for (const auto& c : bcd) {
    SCOPED_TRACE(c.hex);
    char* s = str_hex_decode_bcd(c.hex, c.keep);
    if (c.want == nullptr) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(s, c.want);
    }
    os_free(s);
  }
}

TEST(StrHex, Pattern) {
  uint8_t* v = nullptr;
  char* m = nullptr;
  int64_t count = -1;
  EXPECT_EQ(str_hex_pattern_parse("41??42", &v, &count, &m), 4);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::string(m), "_??_");
  EXPECT_EQ(v[0], 0x41);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[3], 0x42);
  os_free(v);
  os_free(m);
  EXPECT_EQ(str_hex_pattern_parse("41?42", &v, &count, &m), 3);
  EXPECT_EQ(std::string(m), "_?_");
  os_free(v);
  os_free(m);
  for (const char* bad : {"4", "x1", "4?", "41 42"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(str_hex_pattern_parse(bad, &v, &count, &m), -1);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(m, nullptr);
  }
  EXPECT_EQ(str_hex_pattern_parse("", &v, &count, &m), 0);
}

TEST(StrBase64Text, MatchesCoreutils) {
  std::mt19937 rng(5);
  qv_test::temp_dir d;
  const std::string f = d.sub("text");
  std::vector<char> out(8192);
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 1000u}) {
    SCOPED_TRACE(n);
    std::string text = random_bytes(rng, n, 1);  // a text: no NUL
    ASSERT_EQ(str_base64_encode_str(text.c_str(), out.data(), out.size()), 0);
    ASSERT_TRUE(qv_test::write_file(f, text));
    EXPECT_EQ(std::string(out.data()), strip_newlines(tool_out({"base64", "-w0", f})));
  }
  char small[4];
  EXPECT_EQ(str_base64_encode_str("ab", small, 5 - 1), 34);
  EXPECT_STREQ(small, "");
  char five[5];
  EXPECT_EQ(str_base64_encode_str("ab", five, sizeof five), 0);
  EXPECT_STREQ(five, "YWI=");
}

TEST(StrEscape, JsonTabCsvTable) {
  const char mixed[] = "a\t\x01\"";
  struct Case {
    const char* src;
    const char* json;
    const char* tab;
    const char* csv;
  } cases[] = {
      {mixed, "a\\t\\u0001\\\"", "a\\t\\\x01\"", "a\\t\\u0001\\\""},
      {"x,y", "x,y", "x,y", "\"x,y\""},
      {"xy", "xy", "xy", "xy"},
      {"a/b\\c", "a/b\\\\c", "a/b\\\\c", "a/b\\\\c"},
      {"\b\f\n\r\x1f", "\\b\\f\\n\\r\\u001F", "\\b\\f\\n\\r\\\x1f", "\\b\\f\\n\\r\\u001F"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    char buf[64];
    EXPECT_STREQ(str_escape_json(c.src, buf, sizeof buf), c.json);
    EXPECT_STREQ(str_escape_tab_buf(c.src, buf, sizeof buf), c.tab);
    EXPECT_STREQ(str_escape_csv(c.src, buf, sizeof buf), c.csv);
    char* d = str_escape_json_dup(c.src);
    EXPECT_STREQ(d, c.json);
    os_free(d);
    d = str_escape_tab_dup(c.src);
    EXPECT_STREQ(d, c.tab);
    os_free(d);
    d = str_escape_csv_dup(c.src);
    EXPECT_STREQ(d, c.csv);
    os_free(d);
    EXPECT_EQ(str_escape_json_imp(c.src, strlen(c.src), nullptr, 0),
              static_cast<int64_t>(strlen(c.json) + 1));
  }
  char buf[8];
  EXPECT_STREQ(str_escape_json(nullptr, buf, sizeof buf), "");
  char* nul = str_escape_tab_ndup("a\0b", 3);
  EXPECT_STREQ(nul, "a\\0b");
  os_free(nul);
}

TEST(StrEscape, BoundedModeEmptiesOnOverflow) {
  log_capture log;
  char buf[6];
  EXPECT_STREQ(str_escape_json("ab\"cd", buf, sizeof buf), "");  // needs 7 bytes
  EXPECT_TRUE(log_capture::has("buf_size=6 need_size=")) << log_capture::all();
  EXPECT_STREQ(str_escape_json("ab\"", buf, sizeof buf), "ab\\\"");  // exactly fits
  log_capture::clear();
  char csv[5] = "keep";
  EXPECT_STREQ(str_escape_csv("abc", csv, sizeof csv), "keep");  // needs 4 + 2
  EXPECT_TRUE(log_capture::has("expr[dsize >= (nsize + 2)]: chk_assert failed"));
}

TEST(StrEscape, TabZz) {
  char out[64];
  EXPECT_STREQ(str_escape_tab_zz_buf("a\0b\0", 0, out, sizeof out), "a\\0b\\0\\0");
  EXPECT_STREQ(str_escape_tab_zz_buf("\0", 0, out, sizeof out), "\\0\\0");
  log_capture log;
  const char open[] = {'a', 'b', 0, 'c'};
  EXPECT_STREQ(str_escape_tab_zz_buf(open, sizeof open, out, sizeof out), "\\0\\0");
  EXPECT_TRUE(log_capture::has("[ab] error: not zz end"));
}

// Random texts escaped for JSON read back unchanged through Python's json module.
TEST(StrEscape, JsonParsesBackInPython) {
  std::mt19937 rng(42);
  qv_test::temp_dir d;
  std::string doc = "[";
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    std::string text = random_bytes(rng, 1 + rng() % 60, 1);
    if (i % 3 == 0)  // mostly control bytes, quotes and backslashes
      for (char& c : text) c = "\x01\x1f\"\\/\b\t\n\f\r a"[static_cast<unsigned char>(c) % 12];
    char* e = str_escape_json_dup(text.c_str());
    ASSERT_NE(e, nullptr);
    doc += std::string(i ? "," : "") + "\"" + e + "\"";
    expected += text + '\n';
    os_free(e);
  }
  doc += "]";
  ASSERT_TRUE(qv_test::write_file(d.sub("in.json"), doc));
  const std::string py =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8',errors='surrogateescape'))\n"
      "sys.stdout.buffer.write(''.join(s+'\\n' for s in d).encode('utf-8','surrogateescape'))\n";
  EXPECT_EQ(tool_out({qv_test::python3(), "-c", py, d.sub("in.json")}), expected);
}

TEST(StrUnescape, DquoteDup) {
  char* s = str_unescape_dquote_dup("\"a\\tb\"");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "a\tb");
  os_free(s);
  s = str_unescape_dquote_dup("plain\\n");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "plain\n");
  os_free(s);
}

TEST(StrEchoEscape, Table) {
  struct Case {
    const char* text;
    int want;
    size_t advance;
  } cases[] = {{"101", 'A', 3}, {"777", 63, 2}, {"0", 0, 1},   {"q", '\\', 0},
               {"n", '\n', 1},  {"\\", '\\', 1}, {"v", '\v', 1}, {"", '\\', 0},
               {"12x", 10, 2},  {"400", 32, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* p = c.text;
    EXPECT_EQ(str_echo_escape_chr(&p), c.want);
    EXPECT_EQ(static_cast<size_t>(p - c.text), c.advance);
  }
}

TEST(StrFmtDuration, Table) {
  char buf[64];
  struct Case {
    uint64_t v;
    const char* ns;
    const char* ms;
  } ints[] = {{999, "999 ns", "999 ms"},
              {1500, "1.500 us", "1.500 s"},
              {2500000, "2.500 ms", "2500.000 s"},
              {3000000000ULL, "3.000 s", "3000000.000 s"},
              {static_cast<uint64_t>(-1), "N/A", "N/A"}};
  for (const auto& c : ints) {
    EXPECT_STREQ(str_fmt_ns(c.v, buf, sizeof buf), c.ns);
    EXPECT_STREQ(str_fmt_ms(c.v, buf, sizeof buf), c.ms);
  }
  struct DCase {
    double s;
    const char* words;
    const char* clock;
  } secs[] = {{3725.5, "1 hour 2 minutes", "01:02:05.500"},
              {3605.25, "1 hour 5.250 seconds", "01:00:05.250"},
              {86400 + 3600 + 61.5, "1 day 1 hour 1 minute", "1_01:01:01.500"},
              {5.125, "5.125 seconds", "00:05.125"},
              {1.0, "1.000 second", "00:01.000"},
              {2 * 86400.0, "2 days 0.000 second", "2_00:00:00.000"}};
  for (const auto& c : secs) {
    SCOPED_TRACE(c.s);
    EXPECT_STREQ(str_fmt_duration(c.s, buf, sizeof buf), c.words);
    EXPECT_STREQ(str_fmt_hms(c.s, buf, sizeof buf), c.clock);
  }
  strcpy(buf, "unchanged");
  EXPECT_STREQ(str_fmt_duration(-1.0, buf, sizeof buf), "unchanged");
  EXPECT_STREQ(str_fmt_hms(-3.5, buf, sizeof buf), "00:00");
  EXPECT_STREQ(str_fmt_hours(9000, buf, sizeof buf), "1 year 10 days 0 hour ");
  EXPECT_STREQ(str_fmt_hours(1, buf, sizeof buf), "1 hour ");
  EXPECT_STREQ(str_fmt_hours(48, buf, sizeof buf), "2 days 0 hour ");
  EXPECT_STREQ(str_fmt_hours(2 * 8760 + 720 + 5, buf, sizeof buf), "2 years 1 month 5 hours ");
  // A part that does not fit is cut away; the parts before it stay.
  log_capture log;
  char small[12];
  EXPECT_STREQ(str_fmt_duration(3725, small, sizeof small), "1 hour ");
}

TEST(StrReplace, Table) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    size_t max;
    const char* want;
  } cases[] = {{"aXbXc", "X", "YY", 1, "aYYbXc"}, {"aXbXc", "X", "YY", 0, "aYYbYYc"},
               {"aaaa", "aa", "b", 0, "bb"},       {"abc", "z", "y", 0, "abc"},
               {"abab", "ab", "", 0, ""},          {"", "a", "b", 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char* s = str_replace_imp(c.text, c.from, c.to, c.max, nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.want);
    os_free(s);
    char buf[32];
    EXPECT_STREQ(str_replace_imp(c.text, c.from, c.to, c.max, buf, strlen(c.want) + 1), c.want);
    EXPECT_EQ(str_replace_imp(c.text, c.from, c.to, c.max, buf, strlen(c.want)), nullptr);
  }
  EXPECT_EQ(str_relace("abc", "", "x"), nullptr);
  char t[] = "a,b,c,";
  EXPECT_STREQ(str_set_last_chr(str_replace_chr(t, ',', ';'), '.'), "a;b;c.");
  wchar_t w[] = L"a-b";
  EXPECT_EQ(wcs_replace_chr(w, L'-', L'+')[1], L'+');
}

TEST(StrCheck, ClassesAndNames) {
  EXPECT_EQ(str_check_chars("1f", STR_CHK_XDIGIT), 1);
  EXPECT_EQ(str_check_chars("1f", STR_CHK_DIGIT), 0);
  EXPECT_EQ(str_check_chars("", STR_CHK_DIGIT), 1);
  EXPECT_EQ(str_check_chars("aZ9", STR_CHK_ALPHA | STR_CHK_DIGIT), 1);
  EXPECT_EQ(str_is_digits(""), 1);
  EXPECT_EQ(str_is_digits("12a"), 0);
  EXPECT_EQ(str_maybe_ipv6("::1"), 1);
  EXPECT_EQ(str_maybe_ipv6("host:80"), 0);
  EXPECT_EQ(str_is_plain_word(nullptr), 1);
  for (const char* bad : {"a;b", "a/b", "a\\b", "a\"b", "a'b", "a?b", "a:b", "a@b", "a#b", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(str_is_plain_word(bad), 0);
  }
  EXPECT_EQ(str_is_plain_word("user_1.x"), 1);
  EXPECT_EQ(str_is_plain_kv_word("a=b"), 0);
  EXPECT_EQ(str_is_plain_kv_word("ab"), 1);
  EXPECT_EQ(str_has_no_amp("a&b"), 0);

  struct Case {
    const char* text;
    uint32_t flags;
    const char* err;  // "" when accepted
  } cases[] = {
      {"", STR_NAME_NOT_EMPTY | STR_NAME_PLAIN, "Can't be empty"},
      {"a b", STR_NAME_PLAIN | STR_NAME_NO_KV, "Can't Contain [;/\\\"'?:@# ]"},
      {"a=b", STR_NAME_PLAIN | STR_NAME_NO_KV, "Can't Contain [&=]"},
      {"a&b", STR_NAME_NO_AMP, "Can't Contain [&]"},
      {"a[1]", STR_NAME_NO_BRACKET, "Can't Contain [[]]"},
      {"fine", 0x1f, ""},
      {"a b", STR_NAME_NO_AMP, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char err[4096] = "";
    EXPECT_EQ(str_check_name(c.text, c.flags, err), c.err[0] == '\0' ? 1 : 0);
    EXPECT_STREQ(err, c.err);
  }
}

TEST(StrRandPasswd, ClassesPoolAndRefusals) {
  const std::string lookalikes = "012ilozIOZ";
  for (int i = 0; i < 50; ++i) {
    char pwd[17];
    ASSERT_NE(str_rand_passwd(pwd, sizeof pwd, nullptr, 0x7), nullptr);
    std::string s = pwd;
    ASSERT_EQ(s.size(), 16u);
    EXPECT_NE(s.find_first_of("3456789"), std::string::npos);
    EXPECT_NE(s.find_first_of("abcdefghjkmnpqrstuvwxy"), std::string::npos);
    EXPECT_NE(s.find_first_of("ABCDEFGHJKLMNPQRSTUVWXY"), std::string::npos);
    EXPECT_EQ(s.find_first_of(lookalikes), std::string::npos);
  }
  // The extra set alone.
  char pin[9];
  ASSERT_NE(str_rand_passwd(pin, sizeof pin, "01", 0), nullptr);
  EXPECT_EQ(std::string(pin).find_first_not_of("01"), std::string::npos);
  // Every character of a small pool turns up: the draw covers the pool.
  char many[2001];
  ASSERT_NE(str_rand_passwd(many, sizeof many, nullptr, STR_PWD_SYMBOL), nullptr);
  for (char c : std::string("!$&()*+,-._~")) EXPECT_NE(strchr(many, c), nullptr) << c;

  char out[8] = "x";
  EXPECT_EQ(str_rand_passwd(out, sizeof out, "", 0x1), nullptr);      // empty extra set
  EXPECT_EQ(str_rand_passwd(out, sizeof out, nullptr, 0), nullptr);   // no class
  EXPECT_EQ(str_rand_passwd(out, 3, nullptr, 0x7), nullptr);          // 2 places, 3 classes
  EXPECT_EQ(str_rand_passwd(out, 1, nullptr, 0x1), nullptr);
}

}  // namespace

namespace {

TEST(StrEscapeDeathTest, NullDestinationIsACallerFault) {
  EXPECT_DEATH(str_escape_json("x", nullptr, 8), "expr\\[dst!=NULL\\]: assert failed");
  EXPECT_DEATH(str_escape_csv("x", nullptr, 8), "expr\\[dst!=NULL\\]: assert failed");
}

}  // namespace
