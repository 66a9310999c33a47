// Bounded copy, append and formatted write (strict and lenient), the truncation lines they log,
// the caller-fault stops, the safe allocation wrappers and the quoting functions.
#include "libpal/string/str_safe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_head.h"
#include "support/fs_fixture.h"
#include "support/alloc_fail.h"
#include "support/log_capture.h"

namespace {

// Strict / lenient copy and append of whole texts against a std::string oracle.
TEST(StrSafe, CopyAndAppendMatchStringOracle) {
  std::mt19937 rng(7);
  log_capture cap;
  for (int round = 0; round < 2000; ++round) {
    size_t size = 1 + rng() % 12;
    std::string before(rng() % size, 'p');  // always fits with its terminator
    std::string src(rng() % 16, 's');
    for (auto& c : src) c = static_cast<char>('a' + rng() % 26);
    int strict = static_cast<int>(rng() % 2);
    bool append = rng() % 2 != 0;
    std::vector<char> buf(size + 8, '#');  // guard bytes behind the buffer
    std::memcpy(buf.data(), before.c_str(), before.size() + 1);
    errno = 0;
    int r = append ? str_safecat_imp(buf.data(), size, src.c_str(), STR_SAFE_ALL, strict)
                   : str_safecopy_imp(buf.data(), size, src.c_str(), STR_SAFE_ALL, strict);
    std::string joined = append ? before + src : src;
    bool fits = joined.size() + 1 <= size;
    SCOPED_TRACE("size=" + std::to_string(size) + " before=" + before + " src=" + src +
                 " strict=" + std::to_string(strict) + " append=" + std::to_string(append));
    if (fits) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(std::string(buf.data()), joined);
    } else if (strict) {
      EXPECT_EQ(r, 34);
      EXPECT_EQ(errno, ERANGE);
      EXPECT_EQ(buf[0], '\0');
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(std::string(buf.data()), joined.substr(0, size - 1));
    }
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "wrote past the buffer";
  }
}

TEST(StrSafe, StrictCopyTruncationEmptiesAndLogsNeededSize) {
  log_capture cap;
  char buf[4] = "xy";
  errno = 0;
  EXPECT_EQ(str_safecopy(buf, sizeof buf, "abcd"), 34);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_STREQ(buf, "");
  // The line, then the call stack.
  ASSERT_EQ(log_capture::messages().size(), 1u);
  EXPECT_EQ(log_capture::messages()[0], "buf_size=4 need_size=5 head=[abcd]\n");
  EXPECT_EQ(log_capture::stacks(), 1u);

  EXPECT_EQ(str_safecopy2(buf, sizeof buf, "abcd"), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(str_safecopy_len(buf, "abcd", sizeof buf), 3);
  EXPECT_EQ(str_safecopy(buf, sizeof buf, "abc"), 0);  // size - 1 bytes fit
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(log_capture::messages().size(), 1u) << "the lenient forms never log";
  EXPECT_EQ(log_capture::stacks(), 1u);
}

TEST(StrSafe, TruncationHeadIsFirst31BytesWithoutLineEnds) {
  log_capture cap;
  std::string src = "ab\r\ncd" + std::string(40, 'x');
  char buf[8];
  EXPECT_EQ(str_safecopy(buf, sizeof buf, src.c_str()), 34);
  // 31 bytes of the source, of which CR and LF are dropped.
  std::string head = "abcd" + std::string(25, 'x');
  EXPECT_EQ(log_capture::messages_all(), "buf_size=8 need_size=47 head=[" + head + "]\n");
}

TEST(StrSafe, TruncationHeadShowsControlBytesEscaped) {
  log_capture cap;
  char buf[4];
  EXPECT_EQ(str_safecopy(buf, sizeof buf, "a\x1b[2Jb\tc"), 34);
  EXPECT_EQ(log_capture::messages_all(), "buf_size=4 need_size=9 head=[a\\x1b[2Jb\\x09c]\n");
}

TEST(StrSafe, CopyOntoItselfAndShiftLeft) {
  char buf[8] = "abc";
  EXPECT_EQ(str_safecopy(buf, sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "abc");
  char shift[8] = "xxabcde";
  EXPECT_EQ(str_safecopy(shift, sizeof shift, shift + 2), 0);
  EXPECT_STREQ(shift, "abcde");
}

TEST(StrSafe, ExactCountCopiesEmbeddedTerminators) {
  const char src[] = {'a', '\0', 'b'};  // no terminator after the counted bytes
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(str_safecopy_n(buf, sizeof buf, src, 3), 0);
  EXPECT_EQ(std::memcmp(buf, "a\0b\0", 4), 0);
  EXPECT_STREQ(buf, "a");

  log_capture cap;
  char small[3] = "zz";
  errno = 0;
  EXPECT_EQ(str_safecopy_n(small, sizeof small, "abc", 3), 34);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(log_capture::messages_all(), "buf_size=3 need_size=4 head=[abc]\n");
  EXPECT_EQ(str_safecopy_imp(small, sizeof small, "abc", 3, 0), 0);
  EXPECT_STREQ(small, "ab");
}

TEST(StrSafe, AppendTruncation) {
  log_capture cap;
  char buf[8] = "abc";
  EXPECT_EQ(str_safecat(buf, sizeof buf, "12345"), 34);
  EXPECT_STREQ(buf, "") << "a strict append loses the earlier text too";
  EXPECT_EQ(log_capture::messages_all(), "buf_size=8 need_size=9 head=[12345]\n");

  std::strcpy(buf, "abc");
  EXPECT_EQ(str_safecat2(buf, sizeof buf, "12345"), 0);
  EXPECT_STREQ(buf, "abc1234");

  std::strcpy(buf, "abc");
  EXPECT_EQ(str_safecat_n(buf, sizeof buf, "12345", 4), 0);
  EXPECT_STREQ(buf, "abc1234");
  EXPECT_EQ(str_safecat_chr(buf, sizeof buf, '!'), 34);
  EXPECT_STREQ(buf, "");

  std::strcpy(buf, "abc");
  EXPECT_EQ(str_safecat_chr(buf, sizeof buf, '!'), 0);
  EXPECT_STREQ(buf, "abc!");
  EXPECT_EQ(str_safecat_imp(buf, sizeof buf, "xyz!!", 5, 0), 0);
  EXPECT_STREQ(buf, "abc!xyz");
}

TEST(StrSafe, FormattedWrite) {
  log_capture cap;
  char buf[4] = "zz";
  EXPECT_EQ(str_sprintf_s(buf, sizeof buf, "%d", 12345), 5);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(log_capture::messages_all(), "buf_size=4 need_size=6 fmt=[%d]\n");
  EXPECT_EQ(str_sprintf_s2(buf, sizeof buf, "%d", 12345), 3);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(str_sprintf_s(buf, sizeof buf, "%d", 123), 3);
  EXPECT_STREQ(buf, "123");
}

TEST(StrSafe, FormatErrorEmptiesInBothForms) {
  log_capture cap;
  char buf[16] = "keep";
  // A wide character the C locale cannot encode makes vsnprintf fail with EILSEQ.
  int r = str_sprintf_s2(buf, sizeof buf, "%lc", static_cast<wint_t>(0x1F600));
  if (r >= 0) GTEST_SKIP() << "this C library encodes the character";
  EXPECT_STREQ(buf, "");
  EXPECT_NE(log_capture::all().find("buf_size=16 fmt=[%lc] eno=["), std::string::npos);
}

TEST(StrSafe, FormattedAppend) {
  log_capture cap;
  char buf[8] = "abc";
  EXPECT_EQ(strcat_printf(buf, sizeof buf, "%d", 12), 5);
  EXPECT_STREQ(buf, "abc12");
  EXPECT_EQ(strcat_printf(buf, sizeof buf, "%s", "xyz"), -1);
  EXPECT_STREQ(buf, "abc12") << "only the appended part is emptied";
  EXPECT_EQ(log_capture::messages_all(), "buf_size=3 need_size=4 fmt=[%s]\n");
  EXPECT_EQ(strcat_printf2(buf, sizeof buf, "%s", "xyz"), 7);
  EXPECT_STREQ(buf, "abc12xy");

  char raw[4] = {'a', 'b', 'c', 'd'};  // no terminator within its size
  EXPECT_EQ(strcat_printf(raw, sizeof raw, "%d", 1), -1);
  EXPECT_EQ(std::memcmp(raw, "abcd", 4), 0);

  std::vector<char> big(8192, 'q');
  big[8191] = '\0';
  EXPECT_EQ(strcat_printf2(big.data(), big.size(), "%s", "more"), 8191);
  EXPECT_EQ(std::strlen(big.data()), 8191u);
}

TEST(StrSafeDeathTest, CallerFaultsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char buf[4] = "abc";
  EXPECT_DEATH((void)str_safecopy(nullptr, 4, "a"),
               "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
  EXPECT_DEATH((void)str_safecopy(buf, 0, "a"), "\\(dest\\) != NULL && \\(size\\) > 0");
  EXPECT_DEATH((void)str_safecat(buf, sizeof buf, nullptr),
               "expr\\[_Expr_val\\]: \\(src\\) != NULL");
  char raw[4] = {'a', 'b', 'c', 'd'};
  EXPECT_DEATH((void)str_safecat(raw, sizeof raw, "x"), "String is not null terminated");
  EXPECT_DEATH(str_sprintf_s(nullptr, 4, "%d", 1), "\\(dest\\) != NULL");
  EXPECT_DEATH(strcat_printf2(buf, 0, "%d", 1), "\\(dest\\) != NULL");
}

TEST(StrHead, FirstBytesWithoutLineEnds) {
  struct Case {
    const char* text;
    size_t size;
    const char* want;
  } cases[] = {
      {"abc", 32, "abc"},   {"a\r\nb\nc\r", 32, "abc"},
      {"abcdef", 4, "abc"}, {"a\nbcdef", 4, "ab"},
      {"", 8, ""},          {"abc", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[32];
    EXPECT_EQ(str_get_head(c.text, buf, c.size), buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(SafeAlloc, BlocksAreZeroFilledAndUsable) {
  auto* p = static_cast<unsigned char*>(safe_malloc(64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  p = static_cast<unsigned char*>(safe_realloc(p, 128));
  p[127] = 1;
  os_free(p);
  auto* q = static_cast<unsigned char*>(safe_calloc(4, 8));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(q[i], 0);
  os_free(q);
  char* s = safe_strdup("text");
  EXPECT_STREQ(s, "text");
  os_free(s);
  char* f = nullptr;
  EXPECT_EQ(safe_asprintf(&f, "%s-%d", "a", 7), 3);
  EXPECT_STREQ(f, "a-7");
  os_free(f);
}

TEST(SafeAllocDeathTest, FailureEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Inside each child every allocation fails, so the wrappers take their bail-out.
  EXPECT_EXIT(
      {
        alloc_fail::scope no_heap(0, true);
        (void)safe_malloc(16);
      },
      testing::ExitedWithCode(1), "Failed to malloc 16 bytes of memory: .*\\. Bailing out");
  EXPECT_EXIT(
      {
        alloc_fail::scope no_heap(0, true);
        (void)safe_calloc(2, 8);
      },
      testing::ExitedWithCode(1), "Failed to calloc 2-8 bytes of memory");
  EXPECT_EXIT(
      {
        alloc_fail::scope no_heap(0, true);
        (void)safe_realloc(nullptr, 9);
      },
      testing::ExitedWithCode(1), "Failed to realloc buffer to 9 bytes of memory");
  EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1),
              "safe_strdup called with NULL which would have crashed strdup\\. Bailing out");
  EXPECT_EXIT(
      {
        alloc_fail::scope no_heap(0, true);
        char* out = nullptr;
        safe_asprintf(&out, "%d", 1);
      },
      testing::ExitedWithCode(1), "Failed to vasprintf: .*\\. Bailing out");
}

TEST(StrQuote, ConditionalQuoting) {
  struct Case {
    char* (*fn)(const char*, char*, size_t);
    const char* text;
    const char* want;
  } cases[] = {
      {str_squote, "", "''"},
      {str_squote, nullptr, "''"},
      {str_squote, "a b", "'a b'"},
      {str_squote, "'a b", "'a b"},
      {str_squote, "ab", "ab"},
      {str_squote, "a;b", "'a;b'"},
      {str_dquote, "a\tb", "\"a\tb\""},
      {str_dquote, "a$b", "a$b"},
      {str_dquote_vars, "a$b", "\"a$b\""},
      {str_squote_vars, "50%", "'50%'"},
      {str_dquote_conf, "a#b", "\"a#b\""},
      {str_dquote_conf, "a\tb", "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    char out[16];
    EXPECT_EQ(c.fn(c.text, out, sizeof out), out);
    EXPECT_STREQ(out, c.want);
  }
  char out[16];
  EXPECT_STREQ(str_quote_if("a-b", "-", '|', out, sizeof out), "|a-b|");

  log_capture cap;
  char small[4] = "zz";
  EXPECT_STREQ(str_squote("a b", small, sizeof small), "") << "a result that does not fit";
  EXPECT_NE(log_capture::all().find("buf_size=4 need_size=6"), std::string::npos);
}

TEST(StrQuote, ShellQuote) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"it's", "'it'\\''s'"}, {"a''b", "'a'\"''\"'b'"}, {"", ""},
      {"'", "\\'"},           {"plain", "'plain'"},     {"''", "\"''\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    char out[32];
    EXPECT_EQ(str_shell_quote(c.src, out, sizeof out), out);
    EXPECT_STREQ(out, c.want);
    size_t exact = std::strlen(c.want) + 1;
    EXPECT_EQ(str_shell_quote(c.src, out, exact), out);
    EXPECT_EQ(str_shell_quote(c.src, out, exact - 1), nullptr) << "one byte too small";
  }
}

// The shell itself reads the quoted word back as the original text.
TEST(StrQuote, ShellQuoteRoundTripsThroughSh) {
  const char* texts[] = {"it's", "a''b", "$HOME `id` \"x\"", "semi;colon & amp", "'''", "\\n*?"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    char word[256];
    ASSERT_NE(str_shell_quote(t, word, sizeof word), nullptr);
    int status = -1;
    EXPECT_EQ(qv_test::run_capture({"sh", "-c", std::string("printf %s ") + word}, &status), t);
    EXPECT_EQ(status, 0);
  }
}

TEST(StrQuote, Unquote) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"  \"'x'\"  ", "x"}, {"  ' \"a b\" '  ", "a b"}, {"\"", "\""},
      {"''", ""},           {"'a\"", "'a\""},           {"plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[32];
    std::strcpy(buf, c.text);
    EXPECT_EQ(str_unquote(buf), buf);
    EXPECT_STREQ(buf, c.want);
  }
}

}  // namespace
