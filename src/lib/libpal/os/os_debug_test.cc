#include "libpal/os/os_debug.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int checked_half(int x) {
  PL_CHK_ASSERT("test", x % 2 == 0, -2);
  return x / 2;
}

void checked_store(int* out, int v) {
  PL_CHK_ASSERT_VOID("test", out != nullptr);
  *out = v;
}

int hard_checked(const char* p) {
  PL_ASSERT("test", p != nullptr);
  return p[0];
}

TEST(ChkAssert, ReturnsTheFailureValue) {
  EXPECT_EQ(checked_half(8), 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(checked_half(7), -2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("expr[x % 2 == 0]: chk_assert failed"), std::string::npos) << err;
  int v = 0;
  checked_store(&v, 3);
  EXPECT_EQ(v, 3);
  checked_store(nullptr, 4);  // returns without touching anything
}

TEST(AssertDeathTest, StopsTheProcess) {
  EXPECT_EQ(hard_checked("a"), 'a');
  EXPECT_DEATH(hard_checked(nullptr), "expr\\[p != nullptr\\]: assert failed");
  EXPECT_DEATH(pl_assert_crash(), "");
}

TEST(OsEnv, SetGetUnset) {
  const char* name = "QV_FLOOR_TEST_VAR";
  ASSERT_EQ(os_unsetenv(name), 0);
  EXPECT_EQ(os_getenv(name), nullptr);
  EXPECT_EQ(os_setenv(name, "one", 0), 0);
  EXPECT_STREQ(os_getenv(name), "one");
  EXPECT_EQ(os_setenv(name, "two", 0), 0);
  EXPECT_STREQ(os_getenv(name), "one") << "overwrite 0 keeps the value";
  EXPECT_EQ(os_setenv(name, "three", 1), 0);
  EXPECT_STREQ(os_getenv(name), "three");
  EXPECT_EQ(os_unsetenv(name), 0);
  EXPECT_EQ(os_getenv(name), nullptr);
  EXPECT_EQ(os_setenv("BAD=NAME", "x", 1), -1);
  EXPECT_EQ(os_setenv("", "x", 1), -1);
  EXPECT_EQ(os_unsetenv("BAD=NAME"), -1);
  EXPECT_EQ(os_getenv(nullptr), nullptr);
}

}  // namespace
