// String vectors: push rules, lookups, plain, limited, in-place and quote-aware splits, and the
// double-NUL split.
#include "libpal/string/str_vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "support/log_capture.h"

namespace {

std::vector<std::string> vec_items(const str_vector& v) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < v.top; ++i) out.emplace_back(v.items[i]);
  return out;
}

// A vector embedded in the test and destroyed with it.
struct Vec {
  str_vector v;
  explicit Vec(uint32_t flags = 0) { str_vector_init(&v, flags); }
  ~Vec() { str_vector_destroy(&v); }
};

using Strs = std::vector<std::string>;

TEST(StrVector, SplitTable) {
  struct Case {
    const char* text;
    const char* seps;
    int64_t max;
    uint32_t flags;
    Strs want;
  } cases[] = {
      {"a,,b", ",", 0, 0, {"a", "", "b"}},
      {"a,,b", ",", 0, STR_VEC_F_NO_EMPTY, {"a", "b"}},
      {"a,b,c", ",", 2, 0, {"a", "b,c"}},
      {"a,b,c", ",", 5, 0, {"a", "b", "c"}},
      {"a,b,c", ",", 1, 0, {"a,b,c"}},
      {"a,b,", ",", 3, 0, {"a", "b", ""}},
      {"a b;c", " ;", 0, 0, {"a", "b", "c"}},
      {"", ",", 0, 0, {""}},
      {"", ",", 0, STR_VEC_F_NO_EMPTY, {}},
      {"x,x,y", ",", 0, STR_VEC_F_UNIQUE | STR_VEC_F_OWN, {"x", "y"}},
      {"a,,b", ",", 2, 0, {"a", ",b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " max=" + std::to_string(c.max));
    Vec v(c.flags);
    ASSERT_EQ(str_vector_split_n(c.text, c.seps, c.max, &v.v), 0);
    EXPECT_EQ(vec_items(v.v), c.want);
    ASSERT_LT(v.v.top, v.v.capacity);
    EXPECT_EQ(v.v.items[v.v.top], nullptr);  // closing NULL after every split

    // The in-place form cuts the caller's own text the same way.
    std::string own = c.text;
    Vec w(c.flags);
    ASSERT_EQ(str_split_inplace_n(own.data(), c.seps, c.max, &w.v), 0);
    EXPECT_EQ(vec_items(w.v), c.want);
  }
}

TEST(StrVector, RepeatedSplitsReuseTheCopy) {
  Vec v;
  ASSERT_EQ(str_vector_split("aaaa,bbbb,cccc", ",", &v.v), 0);
  const char* data = v.v.data;
  ASSERT_EQ(str_vector_split("x,y", ",", &v.v), 0);
  EXPECT_EQ(v.v.data, data);
  EXPECT_EQ(vec_items(v.v), (Strs{"x", "y"}));
  // A longer text needs a new copy; the items point into it.
  ASSERT_EQ(str_vector_split("a-much-longer-text,than,before", ",", &v.v), 0);
  EXPECT_EQ(vec_items(v.v), (Strs{"a-much-longer-text", "than", "before"}));
  EXPECT_EQ(v.v.items[0], v.v.data);
}

TEST(StrVector, PushFlags) {
  Vec u(STR_VEC_F_OWN | STR_VEC_F_UNIQUE);  // 0x201
  ASSERT_EQ(str_vector_push_back(&u.v, "x"), 0);
  ASSERT_EQ(str_vector_push_back(&u.v, "x"), 0);
  EXPECT_EQ(u.v.top, 1);

  Vec ci(STR_VEC_F_OWN | STR_VEC_F_UNIQUE | STR_VEC_F_NOCASE);  // 0x281
  ASSERT_EQ(str_vector_push_back(&ci.v, "x"), 0);
  ASSERT_EQ(str_vector_push_back(&ci.v, "X"), 0);
  EXPECT_EQ(vec_items(ci.v), (Strs{"x"}));

  // An owning vector keeps its own copy; a plain one keeps the caller's pointer.
  char text[] = "abc";
  Vec own(STR_VEC_F_OWN), plain;
  ASSERT_EQ(str_vector_push_back(&own.v, text), 0);
  ASSERT_EQ(str_vector_push_back(&plain.v, text), 0);
  text[0] = 'z';
  EXPECT_STREQ(own.v.items[0], "abc");
  EXPECT_EQ(plain.v.items[0], text);

  log_capture log;
  EXPECT_EQ(str_vector_push_back(&plain.v, nullptr), -1);
  EXPECT_TRUE(log_capture::has("expr[str!=NULL]: chk_assert failed"));
}

TEST(StrVector, GrowthKeepsEveryItem) {
  Vec v(STR_VEC_F_OWN);
  std::vector<std::string> shadow;
  for (int i = 0; i < 300; ++i) {
    shadow.push_back("item" + std::to_string(i));
    ASSERT_EQ(str_vector_push_back(&v.v, shadow.back().c_str()), 0);
  }
  EXPECT_EQ(vec_items(v.v), shadow);
  EXPECT_EQ(v.v.capacity, 1024);  // 0 -> 64 -> 256 -> 1024
  str_vector_clear(&v.v);
  EXPECT_EQ(v.v.top, 0);
  EXPECT_EQ(v.v.capacity, 1024);
}

TEST(StrVector, FindDelAndNew) {
  str_vector* v = str_vector_new(STR_VEC_F_OWN);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->on_heap, 1u);
  for (const char* s : {"a", "B", "a", "c", "a"}) ASSERT_EQ(str_vector_push_back(v, s), 0);
  EXPECT_EQ(str_vector_find(v, "B"), 1);
  EXPECT_EQ(str_vector_find(v, "b"), -1);
  EXPECT_EQ(str_vector_find_nocase(v, "b"), 1);
  EXPECT_EQ(str_vector_del(v, "a"), 0);
  EXPECT_EQ(vec_items(*v), (Strs{"B", "c"}));
  EXPECT_EQ(str_vector_del(v, "a"), -1);

  char** arr = str_vector_dup_array(v);
  ASSERT_NE(arr, nullptr);
  EXPECT_STREQ(arr[0], "B");
  EXPECT_STREQ(arr[1], "c");
  EXPECT_EQ(arr[2], nullptr);
  EXPECT_NE(arr[0], v->items[0]);
  for (char** p = arr; *p; ++p) os_free(*p);
  os_free(arr);
  str_vector_free(v);
}

TEST(StrVector, SortMatchesStdSort) {
  std::mt19937 rng(7);
  for (uint32_t flags : {0u, static_cast<uint32_t>(STR_VEC_F_NOCASE)}) {
    SCOPED_TRACE(flags);
    Vec v(STR_VEC_F_OWN | flags);
    std::vector<std::string> shadow;
    for (int i = 0; i < 200; ++i) {
      std::string s;
      for (int k = rng() % 6; k >= 0; --k) s += "aBcD"[rng() % 4];
      shadow.push_back(s);
      ASSERT_EQ(str_vector_push_back(&v.v, s.c_str()), 0);
    }
    str_vector_sort(&v.v);
    auto got = vec_items(v.v);
    auto less = [&](const std::string& a, const std::string& b) {
      return flags ? strcasecmp(a.c_str(), b.c_str()) < 0 : a < b;
    };
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), less));
    std::sort(shadow.begin(), shadow.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, shadow);  // same items, none lost or doubled
  }
}

TEST(StrVector, SplitEscape) {
  struct Case {
    const char* text;
    const char* seps;
    Strs want;
  } cases[] = {
      {"a;'b;c';d", ";", {"a", "b;c", "d"}},
      {"x;'y;z'", ";", {"x", "y;z"}},
      {"echo '';ls", ";", {"echo ''", "ls"}},  // an empty pair closes at once
      {"a;;b", ";", {"a", "", "b"}},
      {"a;", ";", {"a", ""}},       // no quote at all: the plain split
      {"'a';", ";", {"a"}},         // with quotes an empty last piece is not pushed
      {"\"p|q\"|wc", "|", {"p|q", "wc"}},
      {"\"p|q\" |wc", "|", {"\"p|q\" ", "wc"}},  // quotes stay unless they wrap the piece
      {"say 'a b' ok", ";", {"say 'a b' ok"}},
      {"plain;text", ";", {"plain", "text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Vec v;
    ASSERT_EQ(str_split_escape(c.text, c.seps, "\"'", &v.v), 0);
    EXPECT_EQ(vec_items(v.v), c.want);
    EXPECT_EQ(v.v.items[v.v.top], nullptr);
  }

  log_capture log;
  Vec v;
  EXPECT_EQ(str_split_escape("a 'b c", " ", "\"'", &v.v), -1);
  EXPECT_EQ(v.v.top, 0);
  EXPECT_TRUE(log_capture::has("syntax error\n"));
}

TEST(StrVector, SplitZz) {
  const char list[] = "one\0two\0\0junk";
  Vec v;
  ASSERT_EQ(str_vector_split_zz(list, -1, &v.v), 0);
  EXPECT_EQ(vec_items(v.v), (Strs{"one", "two"}));

  // With a length, a text that would start at or after it is not taken, nor one that is not
  // terminated inside it.
  const char packed[] = {'a', 0, 'b', 'c', 0, 'd', 'e'};
  Vec w;
  ASSERT_EQ(str_vector_split_zz(packed, 4, &w.v), 0);
  EXPECT_EQ(vec_items(w.v), (Strs{"a"}));
  Vec x;
  ASSERT_EQ(str_vector_split_zz(packed, sizeof(packed), &x.v), 0);
  EXPECT_EQ(vec_items(x.v), (Strs{"a", "bc"}));
}

}  // namespace
