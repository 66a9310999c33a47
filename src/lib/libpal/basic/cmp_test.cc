// Comparators by value type code and the string-list comparator lookups.
#include "libpal/basic/cmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

const void* val(intptr_t v) {
  return reinterpret_cast<const void*>(v);
}

TEST(Cmp, TableCodesOrderValuesAndElements) {
  int i1 = -5, i2 = 3;
  uint64_t u1 = 1, u2 = UINT64_MAX;
  uint8_t b1 = 2, b2 = 200;
  const char* s1 = "a";
  const char* s2 = "b";
  void* p1 = &i1;
  void* p2 = &i2;
  if (p1 > p2) std::swap(p1, p2);
  struct Case {
    int code;
    const void* lo;
    const void* hi;
  } cases[] = {
      {28, s1, s2},          {29, &s1, &s2}, {16, val(2), val(200)}, {17, &b1, &b2},
      {22, val(-5), val(3)}, {23, &i1, &i2}, {14, val(1), val(-1)},  {15, &u1, &u2},
      {24, p1, p2},          {25, &p1, &p2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    cmp_proc asc = cmp_val_get_proc(c.code, 0);
    cmp_proc desc = cmp_val_get_proc(c.code, 1);
    ASSERT_NE(asc, nullptr);
    ASSERT_NE(desc, nullptr);
    EXPECT_LT(asc(c.lo, c.hi), 0);
    EXPECT_GT(asc(c.hi, c.lo), 0);
    EXPECT_EQ(asc(c.lo, c.lo), 0);
    EXPECT_EQ(desc(c.lo, c.hi), 1);
    EXPECT_EQ(desc(c.hi, c.lo), -1);
    EXPECT_EQ(desc(c.hi, c.hi), 0);
  }
}

TEST(Cmp, DescendingTextElementsSortBBeforeA) {
  std::vector<const char*> v = {"a", "c", "b"};
  cmp_proc desc = cmp_val_get_proc(29, 1);
  std::sort(v.begin(), v.end(), [&](const char*& x, const char*& y) { return desc(&x, &y) < 0; });
  EXPECT_STREQ(v[0], "c");
  EXPECT_STREQ(v[1], "b");
  EXPECT_STREQ(v[2], "a");
}

TEST(Cmp, CodesWithoutComparatorLogAndGiveNull) {
  {
    log_capture cap;
    EXPECT_EQ(cmp_val_get_proc(7, 0), nullptr);
    EXPECT_EQ(cmp_val_get_proc(11, 1), nullptr);
    EXPECT_EQ(cmp_val_get_proc(2, 0), nullptr);
  }
  EXPECT_EQ(log_capture::messages_all(),
            "val_type=7 not support\nval_type=11 not support\nval_type=2 not support\n");
  EXPECT_EQ(log_capture::stacks(), 3u);
}

TEST(Cmp, StringListLookups) {
  const char* up = "B";
  const char* lo = "a";
  EXPECT_LT(cmp_str_get_proc(0)("B", "a"), 0);     // strcmp: 'B' < 'a'
  EXPECT_GT(cmp_str_get_proc(0x80)("B", "a"), 0);  // ignoring case: a < B

  EXPECT_LT(cmp_strv_get_proc(0, nullptr, 0)(&up, &lo), 0);
  EXPECT_GT(cmp_strv_get_proc(0x80, nullptr, 0)(&up, &lo), 0);
  EXPECT_EQ(cmp_strv_get_proc(0x80, nullptr, 1)(&up, &lo), -1);

  struct Rec {
    const char* name;
    int other;
  } ra{"x", 1}, rb{"Y", 2};
  void* ea = &ra;
  void* eb = &rb;
  EXPECT_GT(cmp_strv_get_proc(0x40, nullptr, 0)(&ea, &eb), 0);  // "x" > "Y"
  EXPECT_LT(cmp_strv_get_proc(0xC0, nullptr, 0)(&ea, &eb), 0);  // "x" < "Y" ignoring case
  EXPECT_EQ(cmp_strv_get_proc(0x40, nullptr, 1)(&ea, &eb), -1);
  void* lowp = std::min(ea, eb);
  void* highp = std::max(ea, eb);
  EXPECT_LT(cmp_strv_get_proc(0x20, nullptr, 0)(&lowp, &highp), 0);
  EXPECT_EQ(cmp_strv_get_proc(0x20, nullptr, 1)(&lowp, &highp), 1);
  EXPECT_EQ(cmp_strv_get_proc(0x20, cmp_int, 0), cmp_int);

  EXPECT_EQ(cmp_key_get_proc(0, cmp_u64), cmp_u64);
  EXPECT_EQ(cmp_key_get_proc(0x1, nullptr), cmp_str);
  EXPECT_EQ(cmp_key_get_proc(0x10, nullptr), cmp_str);
  EXPECT_EQ(cmp_key_get_proc(0x2, nullptr), cmp_ptr);
}

TEST(Cmp, ComparatorsOutsideTheTable) {
  int64_t a = INT64_MIN, b = 1;
  EXPECT_LT(cmp_ps64(&a, &b), 0);
  EXPECT_EQ(cmp_ps64_desc(&a, &b), 1);
  EXPECT_LT(cmp_s64(val(-1), val(1)), 0);
  EXPECT_EQ(cmp_stri("ABC", "abc"), 0);
  EXPECT_EQ(cmp_stri_desc("a", "B"), 1);
  const char* x = "Q";
  const char* y = "q";
  EXPECT_EQ(cmp_pstri(&x, &y), 0);
  EXPECT_EQ(cmp_sign(-7), -1);
  EXPECT_EQ(cmp_sign(0), 0);
  EXPECT_EQ(cmp_sign(42), 1);
}

}  // namespace
