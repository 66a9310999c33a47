// String arrays, the string stack and double-NUL lists.
#include "libpal/string/str_list.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_vec.h"
#include "support/log_capture.h"

namespace {

using Strs = std::vector<std::string>;

Strs items(const str_array* a) {
  Strs out;
  for (int64_t i = 0; i < a->count; ++i) out.emplace_back(a->items[i]);
  return out;
}

TEST(StrArray, PushGrowSplitAndCut) {
  str_array* a = str_array_new(2, STR_VEC_F_OWN);
  ASSERT_NE(a, nullptr);
  Strs shadow;
  for (int i = 0; i < 100; ++i) {
    shadow.push_back(std::to_string(i));
    ASSERT_EQ(str_array_push(a, shadow.back().c_str()), 0);
    ASSERT_EQ(a->items[a->count], nullptr);  // the slot after the last text stays NULL
  }
  EXPECT_EQ(items(a), shadow);
  str_array_cut(a, 10);
  EXPECT_EQ(a->count, 10);
  EXPECT_EQ(a->items[10], nullptr);
  str_array_free(a);

  str_array* s = str_array_split("a,,b,", ",");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(items(s), (Strs{"a", "", "b", ""}));
  str_array_free(s);
}

TEST(StrArray, SortUniqueMatchesStdSet) {
  for (uint32_t flags : {0u, static_cast<uint32_t>(STR_VEC_F_NOCASE)}) {
    SCOPED_TRACE(flags);
    str_array* a = str_array_new(0, STR_VEC_F_OWN | flags);
    ASSERT_NE(a, nullptr);
    const char* words[] = {"pear", "Apple", "fig", "pear", "apple", "fig", "kiwi", "Pear"};
    for (const char* w : words) ASSERT_EQ(str_array_push(a, w), 0);
    EXPECT_EQ(str_array_sort_unique(a), 0);
    Strs got = items(a);
    if (flags == 0) {
      std::set<std::string> want(std::begin(words), std::end(words));
      EXPECT_EQ(got, Strs(want.begin(), want.end()));
    } else {
      ASSERT_EQ(got.size(), 4u);  // apple, fig, kiwi, pear in some case each
      const char* order[] = {"apple", "fig", "kiwi", "pear"};
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(strcasecmp(got[i].c_str(), order[i]), 0);
    }
    str_array_free(a);
  }
}

TEST(StrStack, PushPopAndGrowth) {
  str_stack s;
  ASSERT_EQ(str_stack_init(&s, STR_VEC_F_OWN), 0);
  EXPECT_EQ(str_stack_pop(&s), nullptr);
  for (int i = 0; i < 65; ++i) ASSERT_EQ(str_stack_push(&s, std::to_string(i).c_str()), 0);
  EXPECT_EQ(s.capacity, 128);
  char* top = str_stack_pop(&s);
  EXPECT_STREQ(top, "64");
  os_free(top);  // an owned item passes to the caller
  EXPECT_EQ(s.items[64], nullptr);
  str_stack_destroy(&s);
}

TEST(StrZz, SplitLenDup) {
  const char list[] = "a\0b\0c\0";  // with the literal's NUL: a, b, c, then the empty text
  const char* arr[4] = {};
  size_t size = 0;
  log_capture log;
  EXPECT_EQ(str_split_zz(list, arr, 2, &size), -1);
  EXPECT_TRUE(log_capture::has("[a] error: more '0' sep, max_sep=2\n"));
  EXPECT_EQ(str_split_zz(list, arr, 3, &size), 3);
  EXPECT_EQ(size, 7u);
  EXPECT_STREQ(arr[2], "c");

  EXPECT_EQ(str_zz_len(list, sizeof(list)), 5);
  EXPECT_EQ(str_zz_len("\0", 2), 0);
  const char no_pair[] = {'a', 0, 'b', 0, 'c'};
  EXPECT_EQ(str_zz_len(no_pair, sizeof(no_pair)), -1);

  EXPECT_EQ(str_zz_dup(list, 2), nullptr);
  char* d = str_zz_dup(list, 3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(memcmp(d, list, 7), 0);
  os_free(d);
}

}  // namespace
