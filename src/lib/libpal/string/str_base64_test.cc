// Base64 and hex conversions, checked against coreutils base64/basenc and xxd on random data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape_hex.h"
#include "support/fs_fixture.h"

namespace {

// Standard output of a tool over a file of our own, without the line end.
std::string run(const std::vector<std::string>& args) {
  std::string out = qv_test::run_capture(args);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(StrBase64, KnownValues) {
  char out[16];
  EXPECT_EQ(4, str_base64_encode("abc", 3, out, sizeof out));
  EXPECT_STREQ("YWJj", out);
  EXPECT_EQ(4, str_base64_encode("ab", 2, out, sizeof out));
  EXPECT_STREQ("YWI=", out);
  EXPECT_EQ(4, str_base64url_encode("ab", 2, out, sizeof out));
  EXPECT_STREQ("YWI,", out);
  EXPECT_EQ(0, str_base64_encode("", 0, out, sizeof out));
  EXPECT_EQ(-1, str_base64_encode("abc", 3, out, 4));  // needs the terminator too
  EXPECT_EQ(4, str_base64_encode("abc", 3, out, 5));

  uint8_t bin[8];
  EXPECT_EQ(2, str_base64_decode("YWI=", bin, sizeof bin));
  EXPECT_EQ(2, str_base64_decode("YWI,", bin, sizeof bin));
  EXPECT_EQ(-1, str_base64_decode("YW I=", bin, sizeof bin));
  EXPECT_EQ(1, str_base64_decode("-_", bin, sizeof bin));
  EXPECT_EQ(0xFB, bin[0]);
  EXPECT_EQ(1, str_base64_decode("+/", bin, sizeof bin));
  EXPECT_EQ(0xFB, bin[0]);
  EXPECT_EQ(-1, str_base64_decode("YWJj", bin, 2));  // out of room
  EXPECT_EQ('a', bin[0]);
}

TEST(StrBase64, TextForms) {
  char enc[32], dec[32] = {};
  str_base64url_encode_buf("hi?", enc, sizeof enc);
  EXPECT_STREQ("aGk_AA,,", enc);
  str_base64_decode_buf(enc, dec, sizeof dec);
  EXPECT_STREQ("hi?", dec);
  str_base64_encode_buf("hello", enc, 4);
  EXPECT_STREQ("", enc);
  size_t n = 0;
  void* raw = str_base64_decode_alloc("AAEC", &n);
  ASSERT_NE(nullptr, raw);
  EXPECT_EQ(3u, n);
  os_free(raw);
  EXPECT_EQ(nullptr, str_base64_decode_alloc("A*", &n));
  char* d = str_base64_encode_dup("\xff\xfe", 2);
  EXPECT_STREQ("//4=", d);
  os_free(d);
  d = str_base64url_encode_dup("\xff\xfe", 2);
  EXPECT_STREQ("__4,", d);
  os_free(d);
}

TEST(StrBase64, MatchesCoreutilsOnRandomData) {
  std::mt19937 rng(12345);
  qv_test::temp_dir d;
  const std::string f = d.sub("data");
  for (size_t len : {1u, 2u, 3u, 4u, 57u, 1000u, 4099u}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(qv_test::write_file(f, std::string(data.begin(), data.end())));
    std::vector<char> enc(PL_BASE64_ENCODE_LEN(len));
    ASSERT_GE(str_base64_encode(data.data(), len, enc.data(), enc.size()), 0);
    EXPECT_EQ(run({"base64", "-w0", f}), enc.data());
    ASSERT_GE(str_base64url_encode(data.data(), len, enc.data(), enc.size()), 0);
    std::string url = enc.data();
    for (char& c : url) c = c == ',' ? '=' : c;  // basenc pads with "="
    EXPECT_EQ(run({"basenc", "--base64url", "-w0", f}), url);
    std::vector<uint8_t> back(len);
    EXPECT_EQ(static_cast<int>(len), str_base64_decode(enc.data(), back.data(), back.size()));
    EXPECT_EQ(data, back);

    std::vector<char> hex(2 * len + 1);
    ASSERT_EQ(1, str_bin_to_hex(data.data(), len, hex.data(), hex.size()));
    std::string xxd = run({"xxd", "-p", "-c", "100000", f});
    EXPECT_EQ(xxd, hex.data());
    EXPECT_EQ(0, str_hex_to_bin_sep(hex.data(), nullptr, back.data()));
    EXPECT_EQ(data, back);
  }
}

TEST(StrHexText, Conversions) {
  char out[8];
  EXPECT_EQ(1, str_bin_to_hex("\xAB\x01", 2, out, sizeof out));
  EXPECT_STREQ("ab01", out);
  EXPECT_EQ(0, str_bin_to_hex("\xAB\x01", 2, out, 4));
  EXPECT_STREQ("", out);

  uint8_t b[4] = {};
  EXPECT_EQ(3, str_hex_to_bin_skip("00:1a-FF", 8, b, 3));
  EXPECT_EQ(0x00, b[0]);
  EXPECT_EQ(0x1A, b[1]);
  EXPECT_EQ(0xFF, b[2]);
  EXPECT_EQ(-1, str_hex_to_bin_skip("0", 1, b, 3));
  EXPECT_EQ(-1, str_hex_to_bin_skip("00:1a-FF", 8, b, 2));
  EXPECT_EQ(-1, str_hex_to_bin_skip("0g", 2, b, 3));
  EXPECT_EQ(1, str_hex_to_bin_skip("abc", 3, b, 3));  // the last unpaired digit is ignored

  const char sep = ':';
  EXPECT_EQ(0, str_hex_to_bin_sep("0a:0b", &sep, b));
  EXPECT_EQ(0x0B, b[1]);
  EXPECT_EQ(1, str_hex_to_bin_sep("0a0b", &sep, b));
  EXPECT_EQ(1, str_hex_to_bin_sep("0a:", &sep, b));
  EXPECT_EQ(1, str_hex_to_bin_sep("0x", nullptr, b));
  EXPECT_EQ(15, str_hex_value('F'));
  EXPECT_EQ(-1, str_hex_value('g'));
  EXPECT_EQ(nullptr, str_iconv_to_utf8("cp936", "x"));
}

}  // namespace
