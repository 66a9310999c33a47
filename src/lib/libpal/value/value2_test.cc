// The typed value: text access for variable storage, getters, and negation without undefined
// behaviour at the edges.
#include "libpal/value/value2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "support/log_capture.h"

namespace {

value2 make(uint32_t type) {
  value2 v{};
  v.type = type;
  return v;
}

TEST(Value2, StorageText) {
  int target = 0;
  value2 p = make(VT2_PINT);
  p.v.pi = &target;
  EXPECT_EQ(value2_set_str(&p, "42"), 0);
  EXPECT_EQ(target, 42);
  char buf[16];
  EXPECT_EQ(value2_get_str(&p, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "42");

  value2 in = make(VT2_INT);
  EXPECT_EQ(value2_set_str(&in, " -7 "), 0);
  EXPECT_EQ(in.v.i, -7);
  EXPECT_EQ(value2_get_str(&in, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "-7");

  log_capture log;
  value2 d = make(VT2_DOUBLE);
  EXPECT_EQ(value2_set_str(&d, "1"), -1);
  EXPECT_EQ(value2_get_str(&d, buf, sizeof buf), -1);
  EXPECT_TRUE(log_capture::has("unsupport type=26\n"));
}

TEST(Value2, Getters) {
  value2 v = make(VT2_I32);
  v.v.i32 = -1;
  EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);  // sign-extended
  EXPECT_EQ(value2_get_i64(&v), -1);
  v = make(VT2_U32);
  v.v.u32 = 0xFFFFFFFFu;
  EXPECT_EQ(value2_get_i64(&v), 4294967295LL);
  v = make(VT2_DOUBLE);
  v.v.d = 3.9;
  EXPECT_EQ(value2_get_u64(&v), 3u);
  EXPECT_EQ(value2_get_i64(&v), 3);
  v = make(VT2_U64);
  v.v.u64 = 1ULL << 63;
  EXPECT_DOUBLE_EQ(value2_get_double(&v), 9.223372036854776e18);
  v = make(VT2_I64);
  v.v.i64 = -(1LL << 62);
  EXPECT_DOUBLE_EQ(value2_get_double(&v), -4.611686018427388e18);

  // Doubles without a value in the target type are refused, never converted undefined.
  struct Case {
    double d;
    bool u64_ok, i64_ok;
  } cases[] = {{-0.5, true, true},
               {-1.0, false, true},
               {1e19, true, false},
               {1.8446744073709552e19, false, false},
               {-9.3e18, false, false},
               {std::numeric_limits<double>::quiet_NaN(), false, false},
               {std::numeric_limits<double>::infinity(), false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    log_capture log;
    v = make(VT2_DOUBLE);
    v.v.d = c.d;
    uint64_t u = value2_get_u64(&v);
    int64_t i = value2_get_i64(&v);
    if (!c.u64_ok) {
      EXPECT_EQ(u, UINT64_MAX);
    }
    if (!c.i64_ok) {
      EXPECT_EQ(i, -1);
    }
    EXPECT_EQ(log_capture::lines().empty(), c.u64_ok && c.i64_ok);
  }

  log_capture log;
  v = make(VT2_INT);
  EXPECT_EQ(value2_get_u64(&v), UINT64_MAX);
  EXPECT_EQ(value2_get_double(&v), -1);
  EXPECT_TRUE(log_capture::has("unsupport type=22\n"));
}

TEST(Value2, Minus) {
  struct Case {
    uint32_t type;
    int64_t in;
    int rc;
    int64_t out;
  } cases[] = {
      {VT2_I32, -5, -2, 5},
      {VT2_I32, 5, 0, -5},
      {VT2_I32, INT32_MIN, -2, INT32_MIN},  // no positive twin: unchanged
      {VT2_I64, INT64_MIN, -2, INT64_MIN},
      {VT2_I64, 7, 0, -7},
      {VT2_U32, 1, 0, 4294967295LL},
      {VT2_U64, 1, 0, -1},  // compared as the 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    value2 v = make(c.type);
    if (c.type == VT2_I32 || c.type == VT2_U32)
      v.v.u32 = static_cast<uint32_t>(c.in);
    else
      v.v.i64 = c.in;
    EXPECT_EQ(value2_minus(&v), c.rc);
    if (c.type == VT2_I32) {
      EXPECT_EQ(v.v.i32, c.out);
    } else if (c.type == VT2_U32) {
      EXPECT_EQ(v.v.u32, static_cast<uint32_t>(c.out));
    } else {
      EXPECT_EQ(v.v.i64, c.out);
    }
  }
  value2 d = make(VT2_DOUBLE);
  d.v.d = -2.5;
  EXPECT_EQ(value2_minus(&d), -2);
  EXPECT_EQ(d.v.d, 2.5);
  EXPECT_EQ(value2_minus(&d), 0);
  EXPECT_EQ(d.v.d, -2.5);
  log_capture log;
  value2 bad = make(VT2_PINT);
  EXPECT_EQ(value2_minus(&bad), -1);
}

}  // namespace
