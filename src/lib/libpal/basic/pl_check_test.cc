#include "libpal/basic/pl_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

int soft_text(const int* p) {
  PL_CHK_ASSERT_T("test", p != nullptr, "p!=NULL", -7);
  return *p;
}

void soft_text_void(int* out) {
  PL_CHK_ASSERT_VOID_T("test", out != nullptr, "out");
  *out = 1;
}

int hard_text(const int* p) {
  PL_ASSERT_T("test", p != nullptr, "p!=NULL");
  return *p;
}

// The text forms log the given text, byte for byte, in place of the expression.
TEST(PlCheck, TextFormsLogTheGivenText) {
  const int one = 1;
  {
    log_capture cap;
    EXPECT_EQ(soft_text(&one), 1);
    int v = 0;
    soft_text_void(&v);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(log_capture::lines().empty());
  }
  log_capture cap;
  EXPECT_EQ(soft_text(nullptr), -7);
  soft_text_void(nullptr);
  const std::vector<std::string> want = {"expr[p!=NULL]: chk_assert failed\n",
                                         "expr[out]: chk_assert failed\n"};
  EXPECT_EQ(log_capture::lines(), want);
}

TEST(PlCheckDeathTest, HardTextFormStopsWithTheText) {
  const int one = 1;
  EXPECT_EQ(hard_text(&one), 1);
  EXPECT_DEATH(hard_text(nullptr), "expr\\[p!=NULL\\]: assert failed");
}

}  // namespace
