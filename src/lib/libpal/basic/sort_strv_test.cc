// Tests of the NULL-terminated text arrays: creation, copies, lookups, splitting and the best
// whole-component path prefix.
#include "libpal/basic/sort_strv.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Strv, NewDupCountFind) {
  char** v = strv_new(3, 8);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(strv_count(v), 3);
  EXPECT_EQ(v[3], nullptr);
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(v[i], nullptr);
    EXPECT_EQ(v[i][0], '\0');
    v[i][0] = static_cast<char>('a' + i);
  }
  char** copy = strv_dup(v);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy[1], v[1]);
  EXPECT_STREQ(copy[1], "b");
  EXPECT_EQ(strv_find(copy, "c"), 2);
  EXPECT_EQ(strv_find(copy, "d"), -1);
  EXPECT_EQ(strv_find_n(copy, 2, "c"), -1);
  EXPECT_EQ(strv_find_n(copy, 3, "c"), 2);
  strv_free(copy);
  strv_free(v);
  char** bare = strv_new(2, 0);
  EXPECT_EQ(strv_count(bare), 0);  // the pointers stay NULL
  strv_free(bare);
  EXPECT_EQ(strv_count(nullptr), -1);
  EXPECT_EQ(strv_dup(nullptr), nullptr);
  strv_free(nullptr);
}

TEST(Strv, SplitKeepsEmptyPieces) {
  char** v = strv_split("a,b,,c", ",");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(strv_count(v), 4);
  EXPECT_STREQ(v[0], "a");
  EXPECT_STREQ(v[2], "");
  EXPECT_STREQ(v[3], "c");
  strv_free(v);
}

TEST(Strv, BestPrefixTakesWholeComponentsOnly) {
  char a[] = "/a", ab[] = "/a/b", slash[] = "/a/b/", home[] = "/home/al", data[] = "/data";
  struct {
    std::vector<char*> texts;
    const char* path;
    const char* want;
    int score;
  } cases[] = {
      {{a, ab}, "/a/b/c", "/a/b", 3},      {{ab, a}, "/a/b", "/a/b", 3},
      {{a, ab}, "/ab", nullptr, 1},        {{a, ab}, "/a", "/a", 2},
      {{slash, ab}, "/a/b/c", "/a/b/", 3}, {{home}, "/home/alice/x", nullptr, 1},
      {{data, a}, "/b", nullptr, 1},       {{}, "/a", nullptr, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    int score = -7;
    const char* got = strv_best_prefix(c.texts.data(), c.texts.size(), c.path, &score);
    if (c.want) {
      EXPECT_STREQ(got, c.want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(score, c.score);
  }
  EXPECT_EQ(strv_best_prefix(nullptr, 0, "/a", nullptr), nullptr);
}

}  // namespace
