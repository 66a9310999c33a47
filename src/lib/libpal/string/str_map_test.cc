// String maps (insertion order, duplicates, layouts, owned values, sorting) and glob matching.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_map.h"

namespace {

std::string val(const str_map* m, const char* k) {
  const void* v = str_map_get(m, k);
  return v ? static_cast<const char*>(v) : "<null>";
}

TEST(StrMap, InsertionOrderDuplicatesAndKeep) {
  str_map m;
  str_map_init(&m, STR_MAP_F_KEY_COPY | STR_MAP_F_VAL_COPY);
  ASSERT_EQ(0, str_map_add(&m, "b", "1"));
  ASSERT_EQ(0, str_map_add(&m, "a", "2"));
  ASSERT_EQ(0, str_map_add(&m, "b", "3"));  // duplicates are kept, the first wins a lookup
  EXPECT_EQ(3, m.top);
  EXPECT_STREQ("b", str_map_get_key(&m, 0));
  EXPECT_STREQ("a", str_map_get_key(&m, 1));
  EXPECT_EQ("1", val(&m, "b"));
  EXPECT_EQ(nullptr, str_map_get_key(&m, 3));
  ASSERT_EQ(0, str_map_del(&m, "b"));
  EXPECT_EQ("3", val(&m, "b"));
  EXPECT_EQ(-1, str_map_del(&m, "zz"));
  str_map_destroy(&m);

  str_map* k = str_map_new(STR_MAP_F_KEY_COPY | STR_MAP_F_VAL_COPY | STR_MAP_F_ADD_KEEP);
  ASSERT_EQ(0, str_map_add(k, "a", "first"));
  ASSERT_EQ(0, str_map_add(k, "a", "second"));
  EXPECT_EQ(1, k->top);
  EXPECT_EQ("first", val(k, "a"));
  ASSERT_EQ(0, str_map_set(k, "a", "second"));
  EXPECT_EQ("second", val(k, "a"));
  str_map_free(k);
}

TEST(StrMap, SetReplacesInlineTextInPlaceOrByNewEntry) {
  str_map* m = str_map_new(0x10001);
  ASSERT_EQ(0, str_map_set(m, "k", "v"));
  ASSERT_EQ(0, str_map_set(m, "k", "longer value"));
  EXPECT_EQ("longer value", val(m, "k"));
  ASSERT_EQ(0, str_map_set(m, "k", "s"));
  EXPECT_EQ("s", val(m, "k"));
  EXPECT_STREQ("k", str_map_get_key(m, 0));
  str_map_free(m);
}

TEST(StrMap, PointerLayoutsAndOwnedValues) {
  // Key pointers and owned value pointers: replaced and remaining values are freed (ASan checks).
  static const char* keys[] = {"x", "y"};
  str_map* m = str_map_new(STR_MAP_F_VAL_OWN);
  EXPECT_NE(0u, m->flags & STR_MAP_F_KEY_PTR);
  ASSERT_EQ(0, str_map_add(m, keys[0], os_strdup("1")));
  ASSERT_EQ(0, str_map_add(m, keys[1], os_strdup("2")));
  ASSERT_EQ(0, str_map_set(m, "x", os_strdup("3")));
  EXPECT_EQ("3", val(m, "x"));
  EXPECT_EQ(keys[1], str_map_get_key(m, 1));
  ASSERT_EQ(0, str_map_del(m, "y"));
  str_map_free(m);

  // Inline key, value pointer at an unaligned offset.
  int target = 7;
  str_map* p = str_map_new(STR_MAP_F_KEY_COPY);
  ASSERT_EQ(0, str_map_add(p, "odd", &target));
  EXPECT_EQ(&target, str_map_get(p, "odd"));
  EXPECT_EQ(&target, str_map_get_val(p, 0));
  str_map_free(p);
}

TEST(StrMap, SortedMapMatchesStdMap) {
  std::mt19937 rng(7);
  for (uint32_t flags : {0x10001u, 0x10000u}) {
    SCOPED_TRACE(flags);
    str_map* m = str_map_new(flags);
    std::vector<std::string> keys;  // the map keeps key pointers in one layout
    keys.reserve(300);
    std::map<std::string, std::string> shadow;
    str_map_sort(m);
    for (int i = 0; i < 300; i++) {
      keys.push_back("k" + std::to_string(rng() % 100));
      const std::string v = std::to_string(i);
      ASSERT_EQ(0, str_map_set(m, keys.back().c_str(), v.c_str()));
      shadow[keys.back()] = v;
    }
    EXPECT_EQ(static_cast<int64_t>(shadow.size()), m->top);
    int64_t i = 0;
    for (const auto& [k, v] : shadow) {
      EXPECT_STREQ(k.c_str(), str_map_get_key(m, i++));
      EXPECT_EQ(v, val(m, k.c_str()));
    }
    EXPECT_EQ("<null>", val(m, "k100"));
    str_map_free(m);
  }
}

// Plain recursive matcher with the same pattern rules: the oracle of the one-backtrack matcher.
bool oracle(const char* p, const char* t) {
  if (*p == '\0') return *t == '\0';
  if (*p == '*') return oracle(p + 1, t) || (*t != '\0' && oracle(p, t + 1));
  if (*p == '?') return *t != '\0' && oracle(p + 1, t + 1);
  if (*p == '[') {
    const bool inv = p[1] == '!';
    const char* cls = p + 1 + (inv ? 1 : 0);
    bool match = false, malformed = false;
    unsigned char a = static_cast<unsigned char>(*cls++);
    do {
      unsigned char b = a;
      if (a == '\0') {
        malformed = true;
        break;
      }
      if (cls[0] == '-' && cls[1] != ']') {
        b = static_cast<unsigned char>(cls[1]);
        if (b == '\0') {
          malformed = true;
          break;
        }
        cls += 2;
      }
      const unsigned char c = static_cast<unsigned char>(*t);
      match = match || (a <= c && c <= b);
    } while ((a = static_cast<unsigned char>(*cls++)) != ']');
    if (!malformed) return *t != '\0' && match != inv && oracle(cls, t + 1);
    return *t == '[' && oracle(p + 1, t + 1);
  }
  if (*p == '\\') {
    if (p[1] == '\0') return *t == '\0';
    return *t == p[1] && oracle(p + 2, t + 1);
  }
  return *t == *p && oracle(p + 1, t + 1);
}

TEST(StrGlob, MatchesARecursiveOracle) {
  std::mt19937 rng(99);
  const char pat_abc[] = "ab*?[]!-\\";
  const char txt_abc[] = "ab-]![";
  for (int i = 0; i < 20000; i++) {
    std::string pat, text;
    for (int n = static_cast<int>(rng() % 9); n > 0; n--) pat += pat_abc[rng() % (sizeof pat_abc - 1)];
    for (int n = static_cast<int>(rng() % 7); n > 0; n--) text += txt_abc[rng() % (sizeof txt_abc - 1)];
    SCOPED_TRACE(pat + " ~ " + text);
    ASSERT_EQ(oracle(pat.c_str(), text.c_str()) ? 1 : 0, pl_glob_match(pat.c_str(), text.c_str(), 0, 0));
  }
}

TEST(StrGlob, Patterns) {
  struct Case {
    const char* pat;
    const char* text;
    int want;
  } cases[] = {
      {"a*b*c", "aXbYbZc", 1}, {"[!0-9]*", "5x", 0},  {"[!0-9]*", "x5", 1},
      {"[a-]", "-", 1},        {"a[", "a[", 1},        {"\\*", "*", 1},
      {"\\*", "x", 0},         {"*", "", 1},           {"", "", 1},
      {"", "x", 0},            {"?", "", 0},           {"a?c", "abc", 1},
      {"[]]", "]", 1},         {"[^a]", "b", 0},      {"[^a]", "^", 1},
      {"[[:alpha:]]", "a", 0}, {"*.ini", "x.ini.bak", 0}, {"*a*a", "aaaaa", 1},
      {"/dev/sd[a-c]", "/dev/sdb", 1}, {"/dev/sd[a-c]", "/dev/sdd", 0}, {"[a-", "[a-", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pat) + " ~ " + c.text);
    EXPECT_EQ(c.want, pl_glob_match(c.pat, c.text, 0, 0));
  }
  EXPECT_EQ(1, pl_glob_match("[A-C]x", "bX", 1, 0));
  EXPECT_EQ(1, pl_glob_imatch_list("conf.INI", "*.ini|*.qvi"));
  EXPECT_EQ(0, pl_glob_match_list("conf.INI", "*.ini"));
  EXPECT_EQ(1, pl_glob_match_list("", "a||b"));  // an empty pattern matches the empty text
  EXPECT_EQ(0, pl_glob_match_list_dbg("x", "a|b"));
}

}  // namespace
