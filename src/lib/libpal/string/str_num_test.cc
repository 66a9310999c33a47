// Text-to-integer functions, the source-style number parser, versions, and rate and count texts.
#include "libpal/string/str_num.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "libpal/string/str_ver.h"
#include "support/log_capture.h"

namespace {

TEST(StrAtoi, SignedTable) {
  struct Case {
    const char* text;
    int64_t want32, want64;
    const char* line;  // expected log line part, or "" for none
  } cases[] = {
      {"  -42 ", -42, -42, ""},
      {"+7", 7, 7, ""},
      {"-", 0, 0, ""},
      {"12a", 0, 0, "illegal char [12a]"},
      {"", 0, 0, "null str []"},
      {"   ", 0, 0, "null str [   ]"},
      {"2147483647", 2147483647, 2147483647, ""},
      {"2147483648", 0, 2147483648LL, "overflow [2147483648]"},
      {"-2147483648", INT32_MIN, -2147483648LL, ""},
      {"-2147483649", 0, -2147483649LL, "overflow [-2147483649]"},
      {"9223372036854775807", 0, INT64_MAX, "overflow"},
      {"-9223372036854775808", 0, INT64_MIN, "overflow"},
      {"9223372036854775808", 0, 0, "overflow [9223372036854775808]"},
      {"1 2", 0, 0, "illegal char [1 2]"},
      {"--1", 0, 0, "illegal char [--1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log_capture log;
    EXPECT_EQ(str_atoi(c.text), c.want32);
    if (c.line[0] != '\0') {
      EXPECT_TRUE(log_capture::has(c.line)) << log_capture::all();
    }
    log_capture log64;
    EXPECT_EQ(str_atoll(c.text), c.want64);
  }
  // A text too long for the 4096-byte copy reads as empty.
  std::string huge(5000, '1');
  log_capture log;
  EXPECT_EQ(str_atoi(huge.c_str()), 0);
  EXPECT_TRUE(log_capture::has("null str ["));
}

TEST(StrAtoi, SizedUnsignedTable) {
  struct Case {
    const char* text;
    uint64_t (*fn)(const char*);
    uint64_t want;
    const char* line;
  } cases[] = {
      {"255", [](const char* s) -> uint64_t { return str_ato8u(s); }, 255, ""},
      {"256", [](const char* s) -> uint64_t { return str_ato8u(s); }, 0, "overflow [256]"},
      {"300", [](const char* s) -> uint64_t { return str_ato8u(s); }, 0, "overlimit [300]"},
      {"1255", [](const char* s) -> uint64_t { return str_ato8u(s); }, 255, "overlimit [1255]"},
      {"0000255", [](const char* s) -> uint64_t { return str_ato8u(s); }, 255, ""},
      {"-1", [](const char* s) -> uint64_t { return str_ato8u(s); }, 0, "illegal char [-1]"},
      {"65535", [](const char* s) -> uint64_t { return str_ato16u(s); }, 65535, ""},
      {"4294967295", [](const char* s) -> uint64_t { return str_ato32u(s); }, 4294967295u, ""},
      {"18446744073709551615", str_ato64u, UINT64_MAX, ""},
      {"18446744073709551616", str_ato64u, 0, "overflow"},
      {"28446744073709551615", str_ato64u, 8446744073709551615ULL, "overlimit"},
      {"ff", [](const char* s) -> uint64_t { return str_ato8x(s); }, 255, ""},
      {"1ff", [](const char* s) -> uint64_t { return str_ato8x(s); }, 255, "overlimit [1ff]"},
      {"0x1f", [](const char* s) -> uint64_t { return str_ato8x(s); }, 0, "illegal char [0x1f]"},
      {"00ff", [](const char* s) -> uint64_t { return str_ato8x(s); }, 255, ""},
      {"FfFf", [](const char* s) -> uint64_t { return str_ato16x(s); }, 0xFFFF, ""},
      {"deadBEEF", [](const char* s) -> uint64_t { return str_ato32x(s); }, 0xDEADBEEF, ""},
      {"ffffffffffffffff", str_ato64x, UINT64_MAX, ""},
      {" 12 ", str_ato64u, 12, ""},
      {"", str_ato64u, 0, "null str []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    log_capture log;
    EXPECT_EQ(c.fn(c.text), c.want);
    if (c.line[0] != '\0') {
      EXPECT_TRUE(log_capture::has(c.line)) << log_capture::all();
    }
  }
}

TEST(StrAtoiDeathTest, NullIsACallerFault) {
  EXPECT_DEATH((void)str_ato32u(nullptr), "expr\\[s!=NULL\\]: assert failed");
}

struct NumCase {
  const char* text;
  int base;
  uint32_t type;
  uint64_t bits;  // the union as raw bits for integers
  double d;       // for type 26
};

TEST(StrParseNumber, Table) {
  const NumCase cases[] = {
      {"42", 10, VT2_I32, 42, 0},
      {"3000000000", 10, VT2_U32, 3000000000u, 0},
      {"42u", 10, VT2_U32, 42, 0},
      {"42LL", 10, VT2_I64, 42, 0},
      {"42ULL", 10, VT2_U64, 42, 0},
      {"42l", 10, VT2_I32, 42, 0},
      {"0x1A", 10, VT2_I32, 26, 0},
      {"010", 10, VT2_I32, 8, 0},
      {"09", 10, VT2_U64, 0, 0},    // invalid octal digit: the error result
      {"1.5e3", 10, VT2_DOUBLE, 0, 1500},
      {"0.5", 10, VT2_DOUBLE, 0, 0.5},
      {"0x1.8p1", 10, VT2_DOUBLE, 0, 3},
      {"0x1p-2", 0, VT2_DOUBLE, 0, 0.25},
      {"0b101", 0, VT2_I32, 5, 0},
      {"0b1.1p1", 0, VT2_DOUBLE, 0, 3},
      {"-5", 10, VT2_I32, static_cast<uint32_t>(-5), 0},
      {"-1.25", 10, VT2_DOUBLE, 0, -1.25},
      {"9223372036854775808", 10, VT2_U64, 1ULL << 63, 0},
      {"4294967296", 10, VT2_I64, 4294967296ULL, 0},
      {"ff", 16, VT2_I32, 255, 0},
      {"0.5", 0, VT2_U64, 0, 0},    // octal by prefix, no "p" exponent
      {"1e", 10, VT2_U64, 0, 0},    // exponent without digits
      {"42UU", 10, VT2_U64, 0, 0},  // second U
      {"42LLL", 10, VT2_U64, 0, 0},
      {"", 10, VT2_U64, 0, 0},
      {"-", 10, VT2_U64, 0, 0},
      {"abc", 10, VT2_U64, 0, 0},
      {"12abc", 10, VT2_I32, 12, 0},  // the rest is ignored
      {"  7  ", 10, VT2_I32, 7, 0},
      {"18446744073709551616", 10, VT2_I32, 0, 0},  // wraps to 0 (logged), typed by value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    value2 v;
    str_parse_all_number_s(&v, c.text, c.base, 0);
    EXPECT_EQ(v.type, c.type);
    if (c.type == VT2_DOUBLE)
      EXPECT_DOUBLE_EQ(v.v.d, c.d);
    else if (c.type == VT2_I32 || c.type == VT2_U32)
      EXPECT_EQ(v.v.u32, static_cast<uint32_t>(c.bits));
    else
      EXPECT_EQ(v.v.u64, c.bits);
  }
}

TEST(StrParseNumber, NegativeMagnitudesStaySigned) {
  struct Case {
    const char* text;
    uint32_t type;
    int64_t want;
  } cases[] = {
      {"-3000000000", VT2_I64, -3000000000LL},
      {"-2147483648", VT2_I64, -2147483648LL},
      {"-2147483647", VT2_I32, -2147483647LL},
      {"-9223372036854775808", VT2_I64, INT64_MIN},
      {"-0x80000000", VT2_I64, -2147483648LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    value2 v;
    str_parse_all_number_s(&v, c.text, 0, 1);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(value2_get_i64(&v), c.want);
  }
  // An explicit U keeps the C meaning: the negation wraps in the unsigned type.
  value2 v;
  str_parse_all_number_s(&v, "-1u", 10, 0);
  EXPECT_EQ(v.type, VT2_U32);
  EXPECT_EQ(v.v.u32, 0xFFFFFFFFu);
  EXPECT_EQ(str_parse_i64("-3000000000"), -3000000000LL);
}

TEST(StrParseNumber, MessagesOnlyWithLogFlag) {
  struct Case {
    const char* text;
    int base;
    const char* line;
  } cases[] = {
      {"09", 10, "[09] invalid digit\n"},
      {"0.5", 0, "[0.5] exponent\n"},
      {"1e+", 10, "[1e+] exponent digits\n"},
      {"0x1p", 10, "[0x1p] exponent digits\n"},
      {"0b1.2p1", 0, "[0b1.2p1] invalid digit\n"},
      {"99999999999999999999", 10, "[99999999999999999999] integer constant overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    value2 v;
    {
      log_capture quiet;
      str_parse_all_number_s(&v, c.text, c.base, 0);
      EXPECT_TRUE(log_capture::lines().empty()) << log_capture::all();
    }
    log_capture log;
    str_parse_all_number_s(&v, c.text, c.base, 1);
    EXPECT_TRUE(log_capture::has(c.line)) << log_capture::all();
  }
  {
    std::string huge(9000, '7');  // beyond the parser's copy: refused, silent without the flag
    log_capture quiet;
    value2 v;
    str_parse_all_number_s(&v, huge.c_str(), 10, 0);
    EXPECT_EQ(v.type, VT2_U64);
    EXPECT_TRUE(log_capture::lines().empty()) << log_capture::all();
  }
  std::string longnum(1025, '1');
  log_capture log;
  value2 v;
  str_parse_all_number_s(&v, longnum.c_str(), 10, 1);
  EXPECT_EQ(v.type, VT2_U64);
  EXPECT_EQ(v.v.u64, 0u);
  EXPECT_TRUE(log_capture::has("number too long\n"));
}

TEST(StrParseNumber, Shorthands) {
  EXPECT_EQ(str_parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(str_parse_u64("-1"), UINT64_MAX);  // i32 -1 sign-extended
  EXPECT_EQ(str_parse_i64("123"), 123);
  EXPECT_DOUBLE_EQ(str_parse_double("2.5e-1"), 0.25);
  EXPECT_EQ(str_parse_hex_u64("ff"), 255u);
  EXPECT_EQ(str_parse_hex_u64("zz"), 0u);
}

TEST(StrVer, ToU64AndCompare) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"1.8.13.0", 0x0001000800'0d0000ULL},
      {"1", 1ULL << 48},
      {"2.0", 2ULL << 48},
      {"1.2.3.4.5", 0},
      {"0.9", 0},
      {"1.65536", 0},  // a part above 16 bits is no version
      {"1.-1", 0},
      {"65535.65535.65535.65535", UINT64_MAX},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str_ver_to_u64(c.text), c.want);
  }
  EXPECT_EQ(str_ver_cmp("1.10", "1.9"), 1);
  EXPECT_EQ(str_ver_cmp("1.9", "1.10"), -1);
  EXPECT_EQ(str_ver_cmp("1.8.13", "1.8.13.0"), 0);
  EXPECT_NE(str_ver_cmp("1.65536", "2.0"), 0);
}

TEST(StrFmtNum, RateAndCount) {
  struct Case {
    double rate;
    const char* want;
  } rates[] = {{1536, "1.5KB/S"}, {1024, "1024B/S"}, {0, "0B/S"},
               {3.5 * 1048576, "3.50MB/S"}, {2.0 * 1073741824 + 1, "2.000GB/S"}};
  char buf[64];
  for (const auto& c : rates) EXPECT_STREQ(str_fmt_rate(c.rate, buf, sizeof buf), c.want);
  struct CountCase {
    uint64_t n;
    const char* want;
  } counts[] = {{12345, "1.23 W"}, {999, "999 B"}, {1000, "1.00 Q"}, {100000000, "1.00 Y"}};
  for (const auto& c : counts) EXPECT_STREQ(str_fmt_count(c.n, buf, sizeof buf), c.want);
}

}  // namespace
