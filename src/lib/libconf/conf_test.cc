// The configuration API over the ini back-end: setting paths, typed getters, lists, maps,
// section filters, one-shot file reads and the merge of two files.
#include "libconf/conf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_vec.h"
#include "libpal/vfile/qvfile_drv.h"
#include "support/fs_fixture.h"

namespace {

std::vector<std::string> items(str_vector* v) {
  std::vector<std::string> out;
  for (int64_t i = 0; v != nullptr && i < v->top; ++i) out.emplace_back(v->items[i]);
  str_vector_free(v);
  return out;
}

class Conf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)qvfile_init(); }
  conf_handle* load(const char* text) {
    h_ = conf_load_str(text, 0);
    EXPECT_NE(h_, nullptr);
    return h_;
  }
  void TearDown() override { conf_free(h_); }
  conf_handle* h_ = nullptr;
};

TEST_F(Conf, SettingPathsSplitAtTabThenColon) {
  conf_handle* h = load("[a]\nb=1\nb:c=2\n[a:x]\nk=3\n");
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"a:b", "1"},    {"a\tb", "1"}, {"a\tb:c", "2"}, {"a:b:c", "2"},
      {"a:x\tk", "3"}, {"ab", "def"}, {"a:", "def"},   {":b", "def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(conf_get(h, c.path, "def"), c.want);
  }
  EXPECT_EQ(conf_set(h, "ab", "v"), -1);
  ASSERT_EQ(conf_set(h, "n:k:z", "v"), 0);
  EXPECT_STREQ(conf_get2(h, "n", "k:z", nullptr), "v");
  ASSERT_EQ(conf_set_int(h, "n:i", -42), 0);
  EXPECT_STREQ(conf_get(h, "n:i", nullptr), "-42");
}

TEST_F(Conf, TypedGetters) {
  conf_handle* h = load(
      "[s]\nnum=12\nbad=12abc\nsentinel=NOT_EXIST_VAL_!!!\nsmall=64k\nbig=3G\nhuge=5T\n"
      "max=2147483647\n");
  EXPECT_EQ(conf_get_int(h, "s:num", 7), 12);
  EXPECT_EQ(conf_get_int(h, "s:bad", 7), 0);
  EXPECT_EQ(conf_get_int(h, "s:none", 7), 7);
  EXPECT_EQ(conf_get_int(h, "s:sentinel", 7), 7);
  EXPECT_EQ(conf_get_int2(h, "s", "num", 7), 12);
  EXPECT_EQ(conf_get_size(h, "s:small", 1), 65536);
  EXPECT_EQ(conf_get_size2(h, "s", "max", 1), 2147483647);
  // Sizes of 2 GiB and more do not fit 32 bits: the default, and the 64-bit getter reads them.
  EXPECT_EQ(conf_get_size(h, "s:big", 1), 1);
  EXPECT_EQ(conf_get_size64(h, "s:big", 1), 3221225472ull);
  EXPECT_EQ(conf_get_size64_2(h, "s", "huge", 1), 5ull << 40);
  EXPECT_EQ(conf_get_size64(h, "s:none", 9), 9u);
  EXPECT_EQ(conf_get_size64(h, "s:sentinel", 9), 9u);
  int exists = -1;
  EXPECT_EQ(conf_get_bool(h, "s:sentinel", &exists, 5), 5);
  EXPECT_EQ(exists, 0);
}

TEST_F(Conf, Booleans) {
  conf_handle* h = load("[b]\ny=Yes\nn=OFF\none=1\nmaybe=maybe\nlong=enabledenabledenabled\n");
  struct Case {
    const char* key;
    int def;
    int want;
    int exists;
  };
  const Case cases[] = {
      {"y", 0, 1, 1},     {"n", 1, 0, 1},    {"one", 0, 1, 1},
      {"maybe", 7, 7, 1}, {"long", 7, 7, 1}, {"absent", 7, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    int exists = -1;
    EXPECT_EQ(conf_get_bool2(h, "b", c.key, &exists, c.def), c.want);
    EXPECT_EQ(exists, c.exists);
  }
  EXPECT_EQ(conf_get_bool(h, "b:y", nullptr, 0), 1);
  EXPECT_EQ(conf_get_boolean(nullptr, nullptr, 3), 3);
  EXPECT_EQ(conf_get_boolean("Running", nullptr, 3), 1);
  EXPECT_EQ(conf_get_boolean("unavailable", nullptr, 3), 0);
}

TEST_F(Conf, ListsSkipEmptyAndRepeatedItemsUnlessPositional) {
  conf_handle* h = load("[l]\n0=a\n1=\n2=a\nx=b\n");
  EXPECT_EQ(items(conf_get_list(h, "l")), std::vector<std::string>{"a"});
  // The positional read keeps every item where its key put it.
  EXPECT_EQ(items(conf_get_list_all(h, "l")), (std::vector<std::string>{"a", "", "a"}));
  str_vector* missing = conf_get_list(h, "missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(items(missing).empty());
  const char* const none[] = {nullptr};
  ASSERT_EQ(conf_set_list_string(h, "l", none), 0);
  EXPECT_EQ(items(conf_get_keys(h, "l")), std::vector<std::string>{"x"});
  const char* const abc[] = {"a", "b", "c", nullptr};
  ASSERT_EQ(conf_set_list_string(h, "l", abc), 0);
  EXPECT_EQ(items(conf_get_list(h, "l")), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(conf_list_add(h, "l", "b"), 0);
  ASSERT_EQ(conf_list_add(h, "l", "d"), 0);
  ASSERT_EQ(conf_list_del(h, "l", "a"), 0);
  EXPECT_EQ(items(conf_get_list(h, "l")), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(items(conf_get_keys(h, "l")), (std::vector<std::string>{"0", "1", "x", "2"}));
  EXPECT_EQ(conf_list_clear(h, "l"), 0);
  EXPECT_EQ(items(conf_get_keys(h, "l")), std::vector<std::string>{"x"});
}

// A list with gaps, empty and repeated items: a deleted item never comes back from a key that the
// rewrite did not reach.
TEST_F(Conf, ListDeleteLeavesNoStaleKeys) {
  conf_handle* h = load("[l]\n0=a\n1=\n2=b\n3=a\n7=c\n9=b\n");
  ASSERT_EQ(conf_list_del(h, "l", "b"), 0);
  EXPECT_EQ(items(conf_get_list(h, "l")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(items(conf_get_keys(h, "l")), (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(conf_list_del(h, "l", "a"), 0);
  ASSERT_EQ(conf_list_del(h, "l", "c"), 0);
  EXPECT_TRUE(items(conf_get_list(h, "l")).empty());
  EXPECT_TRUE(items(conf_get_keys(h, "l")).empty());
}

// Random adds and deletes against a std::vector shadow.
TEST_F(Conf, ListOperationsMatchAVectorShadow) {
  conf_handle* h = load("[l]\n");
  std::vector<std::string> shadow;
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    const std::string item = "i" + std::to_string(rng() % 12);
    if (rng() % 3 == 0) {
      ASSERT_EQ(conf_list_del(h, "l", item.c_str()), 0);
      std::erase(shadow, item);
    } else {
      ASSERT_EQ(conf_list_add(h, "l", item.c_str()), 0);
      if (std::find(shadow.begin(), shadow.end(), item) == shadow.end()) shadow.push_back(item);
    }
    ASSERT_EQ(items(conf_get_list(h, "l")), shadow);
    ASSERT_EQ(items(conf_get_keys(h, "l")).size(), shadow.size());
  }
}

TEST_F(Conf, SectionsMatchMapAndTests) {
  conf_handle* h = load("[session/a]\nk=1\n[x]\n[y]\n[session/b]\nu=2\nv=\n");
  EXPECT_EQ(items(conf_get_sections_match(h, "session/*")),
            (std::vector<std::string>{"session/a", "session/b"}));
  EXPECT_EQ(items(conf_get_sections_match(h, "x|y")), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(items(conf_get_sections_match(h, "Session/*")).empty());
  EXPECT_EQ(conf_has_section(h, "x"), 1);
  EXPECT_EQ(conf_has_section(h, "z"), 0);
  EXPECT_EQ(conf_has_key(h, "session/b", "v"), 1);
  EXPECT_EQ(conf_has_key(h, "session/b", "k"), 0);
  str_map* m = conf_get_map(h, "session/b");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->top, 2);
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "u")), "2");
  EXPECT_STREQ(static_cast<const char*>(str_map_get(m, "v")), "");
  str_map_free(m);
}

TEST(ConfFile, OneShotReadsAndMerge) {
  (void)qvfile_init();
  const qv_test::temp_dir d;
  const std::string& dir = d.path();
  const std::string a = dir + "/a.ini";
  const std::string b = dir + "/b.ini";
  const std::string c = dir + "/c.ini";
  std::ofstream(a) << "[s]\nk=old\nkeep=1\n[only_a]\nz=1\n";
  std::ofstream(b) << "[s]\nk=new\nextra=2\n[only_b]\nz=9\n";
  std::ofstream(c) << "[t]\nq=1\n";
  char out[16];
  EXPECT_STREQ(conf_file_get(a.c_str(), "s:k", "d", out, sizeof(out)), "old");
  EXPECT_STREQ(conf_file_get((dir + "/none.ini").c_str(), "s:k", "d", out, sizeof(out)), "d");
  EXPECT_EQ(conf_file_get_int(a.c_str(), "s:keep", 5), 1);
  EXPECT_EQ(conf_file_get_int((dir + "/none.ini").c_str(), "s:keep", 5), 5);

  const std::string c_before = qv_test::read_file(c);
  EXPECT_EQ(conf_merge(c.c_str(), b.c_str()), 0);  // nothing in common: untouched
  EXPECT_EQ(qv_test::read_file(c), c_before);
  EXPECT_EQ(conf_merge(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(qv_test::read_file(a), "\xEF\xBB\xBF[s]\nk=new\nkeep=1\n[only_a]\nz=1\n");
  EXPECT_EQ(conf_merge(a.c_str(), (dir + "/none.ini").c_str()), -1);
  EXPECT_EQ(conf_load_str("[s]\n", 5), nullptr);
}

}  // namespace
