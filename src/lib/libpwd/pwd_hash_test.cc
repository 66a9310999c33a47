// Password forms and login keys against outside tools: the stored form against openssl and base64,
// the login key against sha1sum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpwd/internal/pwd_int.h"
#include "libpwd/libpwd.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

std::string trim_nl(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// "{SHA}" and the Base64 of the SHA-1 digest, by the outside tools. The password is a fixed text
// of the test table (no single quote), so the shell line is fixed text too.
std::string stored_form_by_tools(const std::string& pw) {
  int st = -1;
  const std::string out = qv_test::run_capture(
      {"sh", "-c", "printf %s '" + pw + "' | openssl dgst -sha1 -binary | base64"}, &st);
  EXPECT_EQ(st, 0);
  return "{SHA}" + trim_nl(out);
}

// sha1sum over the bytes of text, written to a file first.
std::string sha1_by_tool(const qv_test::temp_dir& dir, const std::string& text) {
  const std::string path = dir.sub("key_input");
  EXPECT_TRUE(qv_test::write_file(path, text));
  int st = -1;
  const std::string out = qv_test::run_capture({"sha1sum", path}, &st);
  EXPECT_EQ(st, 0);
  return out.substr(0, 40);
}

TEST(PwdHash, StoredFormMatchesTheTools) {
  const std::vector<std::string> pws = {"abc",
                                        "a",
                                        "ab",
                                        "password123",
                                        std::string(100, 'x'),
                                        "p\xc3\xa4ss",
                                        "with space",
                                        "{SHA}not-a-hash"};
  for (const std::string& pw : pws) {
    SCOPED_TRACE(pw);
    char out[LIBPWD_HASH_SIZE];
    ASSERT_EQ(libpwd_hash_pwd(pw.c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), stored_form_by_tools(pw));
    EXPECT_EQ(std::strlen(out), LIBPWD_HASH_LEN);
    char* dup = libpwd_hash_pwd_dup(pw.c_str());
    ASSERT_NE(dup, nullptr);
    EXPECT_STREQ(dup, out);
    os_free(dup);
  }
  // Three bytes: 28 Base64 characters with one "=" of padding.
  char abc[LIBPWD_HASH_SIZE];
  ASSERT_EQ(libpwd_hash_pwd("abc", abc, sizeof(abc)), 0);
  EXPECT_EQ(abc[32], '=') << abc;
  EXPECT_NE(abc[31], '=') << abc;
}

TEST(PwdHash, StoredFormEdges) {
  char out[LIBPWD_HASH_SIZE] = "junk";
  EXPECT_EQ(libpwd_hash_pwd("", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  EXPECT_EQ(libpwd_hash_pwd(nullptr, out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  EXPECT_EQ(libpwd_hash_pwd("abc", out, LIBPWD_HASH_LEN), -1);  // no room for the NUL
  EXPECT_STREQ(out, "");
}

TEST(PwdHash, LoginKeyMatchesSha1sum) {
  qv_test::temp_dir dir;
  struct Case {
    const char* user;
    const char* pw;
    std::string chal;
  };
  const std::vector<Case> cases = {
      {"admin", "secret", std::string(256, 'a')},
      {"u", "p\xc3\xa4ss", "0123456789abcdef"},
      {"", "", ""},
      {"bob", "pw", std::string(256, '7')},
  };
  char prefix[LIBPWD_KEY_PREFIX_LEN + 1];
  libpwd_key_prefix_get(prefix);
  EXPECT_STREQ(prefix, LIBPWD_KEY_PREFIX_DEFAULT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    char key[LIBPWD_KEY_SIZE];
    ASSERT_EQ(libpwd_build_key(c.user, c.pw, c.chal.c_str(), key, sizeof(key)), 0);
    EXPECT_EQ(std::string(key), sha1_by_tool(dir, std::string(prefix) + c.user + c.pw + c.chal));
  }
  // Another prefix changes every key; the default comes back for the other tests.
  ASSERT_EQ(libpwd_key_prefix_set("Zz9!x"), 0);
  char key[LIBPWD_KEY_SIZE];
  ASSERT_EQ(libpwd_build_key("admin", "secret", "c0ffee", key, sizeof(key)), 0);
  EXPECT_EQ(std::string(key), sha1_by_tool(dir, "Zz9!xadminsecretc0ffee"));
  ASSERT_EQ(libpwd_key_prefix_set(LIBPWD_KEY_PREFIX_DEFAULT), 0);
}

TEST(PwdHash, KeyPrefixTakesOnlyFivePrintableCharacters) {
  for (const char* bad : {"", "abcd", "abcdef", "ab cd", "ab\tcd",
                          "ab\x7f"
                          "cd"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(libpwd_key_prefix_set(bad), -1);
  }
  EXPECT_EQ(libpwd_key_prefix_set(nullptr), -1);
  char prefix[LIBPWD_KEY_PREFIX_LEN + 1];
  libpwd_key_prefix_get(prefix);
  EXPECT_STREQ(prefix, LIBPWD_KEY_PREFIX_DEFAULT);
}

TEST(PwdHash, ShortKeyBufferIsAFailedCheck) {
  log_capture cap;
  char key[LIBPWD_KEY_LEN] = "x";
  EXPECT_EQ(libpwd_build_key("u", "p", "c", key, sizeof(key)), -1);
  EXPECT_TRUE(log_capture::has("expr[ret != FALSE]: chk_assert failed"));
}

TEST(PwdHash, ReversibleCopy) {
  const char* key = "k3y!k3y!k3y!k3y";
  char copy[64];
  ASSERT_EQ(libpwd_encode_pwd("secret", key, copy, sizeof(copy)), 0);
  EXPECT_STRNE(copy, "secret");
  EXPECT_EQ(std::strlen(copy), 8U);  // Base64 of six bytes
  char out[64];
  EXPECT_EQ(libpwd_pwd_decode(copy, key, out, sizeof(out)), 6);
  EXPECT_STREQ(out, "secret");
  // Another key recovers something else.
  EXPECT_EQ(libpwd_pwd_decode(copy, "other-key", out, sizeof(out)), 6);
  EXPECT_STRNE(out, "secret");
  // Six bytes fill a buffer of six: no room for the NUL.
  EXPECT_EQ(libpwd_pwd_decode(copy, key, out, 6), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(libpwd_pwd_decode(copy, key, out, 7), 6);
  // A copy that decodes to nothing.
  EXPECT_EQ(libpwd_pwd_decode("", key, out, sizeof(out)), -1);
  // An empty password has an empty copy; an empty key or a short buffer encodes nothing.
  EXPECT_EQ(libpwd_encode_pwd("", key, copy, sizeof(copy)), 0);
  EXPECT_STREQ(copy, "");
  EXPECT_EQ(libpwd_encode_pwd("secret", "", copy, sizeof(copy)), -1);
  EXPECT_EQ(libpwd_encode_pwd("secret", key, copy, 8), -1);
  EXPECT_STREQ(copy, "");
}

TEST(PwdHash, StoredFormRecognition) {
  char abc[LIBPWD_HASH_SIZE];
  ASSERT_EQ(libpwd_hash_pwd("abc", abc, sizeof(abc)), 0);
  const std::string good = abc;
  std::string not_canonical = good;
  not_canonical[31] = 'B';  // "...B=": its unused low bits are not zero
  struct Case {
    std::string text;
    int want;
  };
  const std::vector<Case> cases = {
      {good, 1},
      {not_canonical, 0},
      {"{sha}" + good.substr(5), 0},
      {good.substr(0, 32), 0},
      {good + "=", 0},
      {good.substr(0, 32) + "A", 0},              // no padding
      {"{SHA}" + std::string(27, '-') + "=", 0},  // URL-safe alphabet
      {"{SHA}" + std::string(27, '/') + "=", 0},  // right length, not the encoder's text
      {"{SHA}" + std::string(26, '/') + "w=", 1},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pwd_is_stored_form(c.text), c.want);
  }
}

TEST(PwdHash, ConstantTimeEquality) {
  struct Case {
    const char* secret;
    const char* given;
    int want;
  };
  const Case cases[] = {
      {"abcdef", "abcdef", 1},  {"abcdef", "xbcdef", 0},
      {"abcdef", "abcdex", 0},  {"abcdef", "abcde", 0},
      {"abcdef", "abcdefg", 0}, {"abc", "", 0},
      {"", "abc", 0},           {"", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + "|" + c.given);
    EXPECT_EQ(pwd_ct_equal(c.secret, c.given), c.want);
  }
  // A NUL inside counts like any other byte.
  EXPECT_EQ(pwd_ct_equal(std::string_view("ab\0d", 4), std::string_view("ab\0c", 4)), 0);
}

}  // namespace
