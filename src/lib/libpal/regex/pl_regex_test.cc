#include "libpal/regex/pl_regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libpal/env/pl_owner.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

std::string take(char* p) {
  qv::heap_ptr<char> h(p);
  return h ? std::string(h.get()) : std::string("<null>");
}

// The matches of grep -E (or -Ei) among the lines of a file are the oracle for the yes/no calls.
TEST(Regex, MatchAgreesWithGrep) {
  const std::vector<std::string> texts = {
      "abc",        "ABC",     "xxabcxx",  "a.b.c",       "hello world", "",
      "1999-12-31", "foo123",  "foobar",   "bar foo",     "aaa",         "tab\there",
      "x+y=z",      "[brack]", "end$",     "Mixed Case",  "caf\xc3\xa9", "a|b",
  };
  const std::vector<std::string> patterns = {
      "abc", "^abc$", "B", "[0-9]{4}-[0-9]{2}-[0-9]{2}", "^(foo|bar)", "o+b", "a{3}",
      "\\.", "[[:space:]]", "\\+", "\\[.*\\]", "\\$$", "^$", "x|y", "(ab|cd)c", "[^a-z]",
      "mixed", "c.f", "a\\|b",
  };
  qv_test::temp_dir dir;
  std::string lines;
  for (const std::string& t : texts) lines += t + "\n";
  const std::string file = dir.path() + "/lines";
  ASSERT_TRUE(qv_test::write_file(file, lines));
  for (const bool icase : {false, true}) {
    for (const std::string& pat : patterns) {
      SCOPED_TRACE(pat + (icase ? " (icase)" : ""));
      int st = -1;
      const std::string got = qv_test::run_capture(
          {"grep", icase ? "-nEi" : "-nE", "-e", pat, file}, &st);
      ASSERT_TRUE(st == 0 || st == 1) << "grep failed";
      std::vector<bool> oracle(texts.size(), false);
      for (size_t p = 0; p < got.size();) {
        oracle[std::stoul(got.substr(p)) - 1] = true;
        p = got.find('\n', p);
        if (p == std::string::npos) break;
        ++p;
      }
      for (size_t i = 0; i < texts.size(); i++) {
        const bool ours = icase ? regmatch_icase(texts[i].c_str(), pat.c_str())
                                : regmatch(texts[i].c_str(), pat.c_str());
        EXPECT_EQ(ours, oracle[i]) << "text [" << texts[i] << "]";
      }
    }
  }
}

TEST(Regex, CaseAndInvalidPatterns) {
  EXPECT_FALSE(regmatch("abc", "B"));
  EXPECT_TRUE(regmatch_icase("abc", "B"));
  // The newline option: "^" matches after a line feed and "." does not match one.
  EXPECT_TRUE(regmatch("one\ntwo", "^two"));
  EXPECT_FALSE(regmatch("a\nb", "a.b"));
  log_capture cap;
  EXPECT_FALSE(regmatch("abc", "(ab"));
  EXPECT_TRUE(cap.has("regcomp"));
  cap.clear();
  const cns_reg_result bad = cns_reg("abc", "(ab");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.start, -1);
  EXPECT_TRUE(cap.has(": regex '(ab'\n"));
}

TEST(Regex, SearchGivesTheRange) {
  struct row {
    const char* text;
    const char* pat;
    int status, start, end;
  };
  const row rows[] = {
      {"xxabcxx", "abc", 0, 2, 5}, {"xxabcxx", "z", 1, -1, -1}, {"aaa", "a*", 0, 0, 3},
      {"bab", "a*", 0, 0, 0},      {"one\ntwo", "^two", 1, -1, -1}, {"a.b", "[.]", 0, 1, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " / " + r.pat);
    const cns_reg_result m = cns_reg(r.text, r.pat);
    EXPECT_EQ(m.status, r.status);
    EXPECT_EQ(m.start, r.start);
    EXPECT_EQ(m.end, r.end);
  }
}

TEST(Regex, ReplaceAll) {
  struct row {
    const char* text;
    const char* pat;
    const char* repl;
    const char* want;
  };
  const row rows[] = {
      {"a.b.c", "[.]", "--", "a--b--c"},
      {"a.b.c", "z", "--", "a.b.c"},
      {"a.b.c", "[.]", "[.]", "a.b.c"},  // replacement equal to the pattern: a copy
      {"banana", "a", "aa", "baanaanaa"},  // the replacement is never searched again
      {"abab", "^ab", "X", "XX"},          // "^" matches where each search starts
      {"", "z", "-", ""},
      // Empty matches insert the replacement and step over one character, so they end.
      {"abc", "x*", "-", "-a-b-c-"},
      {"axxb", "x*", "-", "-a-b-"},
      {"", "x*", "-", "-"},
      {"hello", "$", "!", "hello!"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " / " + r.pat + " / " + r.repl);
    EXPECT_EQ(take(reg_replace_all(r.text, r.pat, r.repl)), r.want);
  }
  EXPECT_EQ(reg_replace_all(nullptr, "a", "b"), nullptr);
}

}  // namespace
