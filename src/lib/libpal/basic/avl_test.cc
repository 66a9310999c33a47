// Tests of the AVL map and counted set: differential runs against std::map shadows in both walk
// directions, replacement and the value release flags, key copies, NULL keys, and a failed copy
// or node allocation that must leave the tree unchanged.
#include "libpal/basic/avl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/basic/avl_set.h"
#include "libpal/env/malloc.h"
#include "support/alloc_fail.h"

namespace {

std::vector<std::pair<std::string, std::string>> walk(const avl* t, int direction) {
  std::vector<std::pair<std::string, std::string>> out;
  avl_iter it;
  for (avl_iter_init(&it, t, direction); it.key; avl_iter_next(&it))
    out.emplace_back(static_cast<const char*>(it.key), static_cast<const char*>(it.value));
  return out;
}

TEST(Avl, DifferentialAgainstMapInBothDirections) {
  pl_map_param p{};
  p.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_STR;
  avl* t = avl_new(&p);
  ASSERT_NE(t, nullptr);
  std::map<std::string, std::string> shadow;
  std::mt19937 rng(11);
  for (int step = 0; step < 6000; step++) {
    const std::string key = "k" + std::to_string(rng() % 500);
    if (rng() % 3 != 0) {
      const std::string value = "v" + std::to_string(step);
      const bool is_new = shadow.find(key) == shadow.end();
      EXPECT_EQ(avl_insert(t, key.c_str(), const_cast<char*>(value.c_str())), is_new ? 1 : 0);
      shadow[key] = value;
    } else {
      EXPECT_EQ(avl_delete(t, key.c_str()), shadow.erase(key) ? 1 : 0);
    }
    ASSERT_EQ(avl_count(t), static_cast<int64_t>(shadow.size()));
  }
  ASSERT_EQ(avl_check(t), 1);
  const std::vector<std::pair<std::string, std::string>> asc(shadow.begin(), shadow.end());
  const std::vector<std::pair<std::string, std::string>> desc(shadow.rbegin(), shadow.rend());
  EXPECT_EQ(walk(t, 0), asc);
  EXPECT_EQ(walk(t, 1), desc);
  EXPECT_EQ(avl_get(t, "absent"), nullptr);
  EXPECT_EQ(avl_delete(t, "absent"), 0);
  avl_free(t);
}

TEST(Avl, AscendingKeysAndEmptyWalk) {
  avl* t = avl_new(nullptr);  // pointer keys in address order
  avl_iter it;
  avl_iter_init(&it, t, 0);
  EXPECT_EQ(it.key, nullptr);
  avl_iter_init(&it, t, 1);
  EXPECT_EQ(it.key, nullptr);
  std::vector<int> cells(1000);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(avl_insert(t, &cells[i], &cells[i]), 1);
  EXPECT_EQ(avl_count(t), 1000);
  EXPECT_EQ(avl_check(t), 1);
  int i = 999;
  for (avl_iter_init(&it, t, 1); it.key; avl_iter_next(&it), i--) ASSERT_EQ(it.key, &cells[i]);
  EXPECT_EQ(i, -1);
  avl_free(t);
}

int g_released = 0;
void release_value(void* ctx, void* v) {
  EXPECT_EQ(ctx, &g_released);
  g_released++;
  os_free(v);
}

// Replacement keeps the count, stores the new value and releases the old one by the first value
// bit that is set.
TEST(Avl, ReplacementReleasesTheOldValueByFlag) {
  struct {
    int32_t flags;
    int released_by_proc;
  } cases[] = {
      {PL_MAP_F_VAL_FREE, 0},
      {PL_MAP_F_VAL_FREE_PROC, 1},
      {PL_MAP_F_VAL_FREE | PL_MAP_F_VAL_FREE_PROC, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    pl_map_param p{};
    p.flags = c.flags | PL_MAP_F_KEY_COPY;
    p.value_free = release_value;
    p.value_free_ctx = &g_released;
    g_released = 0;
    avl* t = avl_new(&p);
    ASSERT_EQ(avl_insert(t, "k", os_strdup("old")), 1);
    char* fresh = os_strdup("new");
    EXPECT_EQ(avl_insert(t, "k", fresh), 0);
    EXPECT_EQ(avl_count(t), 1);
    EXPECT_EQ(avl_get(t, "k"), fresh);
    EXPECT_EQ(g_released, c.released_by_proc);
    avl_free(t);  // releases "new"; ASan reports whatever leaks
    EXPECT_EQ(g_released, 2 * c.released_by_proc);
  }
  // Copied value texts: the new text is copied, the caller's stays the caller's.
  pl_map_param p{};
  p.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_STR;
  avl* t = avl_new(&p);
  char v1[] = "one", v2[] = "two";
  ASSERT_EQ(avl_insert(t, "k", v1), 1);
  EXPECT_EQ(avl_insert(t, "k", v2), 0);
  EXPECT_NE(avl_get(t, "k"), v2);
  EXPECT_STREQ(static_cast<char*>(avl_get(t, "k")), "two");
  avl_free(t);
}

// Without key copies, an equal key given again becomes the stored key.
TEST(Avl, ReinsertingAnEqualKeyStoresTheNewKey) {
  pl_map_param p{};
  p.flags = PL_MAP_F_KEY_STR;
  avl* t = avl_new(&p);
  char k1[] = "name", k2[] = "name";
  ASSERT_EQ(avl_insert(t, k1, nullptr), 1);
  EXPECT_EQ(avl_insert(t, k2, nullptr), 0);
  EXPECT_EQ(avl_find(t, "name")->key, k2);
  avl_free(t);
}

TEST(Avl, CopiedKeysDoNotFollowTheCallersText) {
  pl_map_param p{};
  p.flags = PL_MAP_F_KEY_COPY;
  avl* t = avl_new(&p);
  char key[] = "abc";
  ASSERT_EQ(avl_insert(t, key, nullptr), 1);
  key[0] = 'x';
  EXPECT_NE(avl_find(t, "abc"), nullptr);
  EXPECT_EQ(avl_find(t, "xbc"), nullptr);
  EXPECT_EQ(avl_insert(t, nullptr, nullptr), 0);  // a text tree refuses a NULL key
  avl_free(t);
}

TEST(AvlSet, CountsAndDifferentialAgainstMap) {
  pl_map_param p{};
  p.flags = PL_MAP_F_KEY_COPY;
  avl_set* s = avl_set_new(&p);
  for (int i = 0; i < 3; i++) ASSERT_EQ(avl_set_add(s, "a"), 1);
  EXPECT_EQ(avl_set_count(s), 1);
  EXPECT_EQ(avl_set_add_count(s), 3);
  EXPECT_EQ(avl_set_find(s, "a")->count, 3);
  EXPECT_EQ(avl_set_del(s, "a"), 1);
  EXPECT_EQ(avl_set_del(s, "a"), 1);
  EXPECT_NE(avl_set_get(s, "a"), nullptr);
  EXPECT_EQ(avl_set_del(s, "a"), 1);
  EXPECT_EQ(avl_set_get(s, "a"), nullptr);
  EXPECT_EQ(avl_set_del(s, "a"), 0);
  EXPECT_EQ(avl_set_add_count(s), 3);
  EXPECT_EQ(avl_set_add(s, nullptr), 0);
  EXPECT_EQ(avl_set_add_get(s, nullptr), nullptr);
  EXPECT_EQ(avl_set_remove(s, nullptr), 0);
  EXPECT_EQ(avl_set_count(s), 0);
  EXPECT_EQ(avl_set_add_count(s), 3);

  std::map<std::string, int> shadow;
  std::mt19937 rng(5);
  for (int step = 0; step < 6000; step++) {
    const std::string key = std::to_string(rng() % 200);
    switch (rng() % 3) {
      case 0: {
        const void* stored = avl_set_add_get(s, key.c_str());
        ASSERT_NE(stored, nullptr);
        EXPECT_NE(stored, static_cast<const void*>(key.c_str()));
        shadow[key]++;
        break;
      }
      case 1:
        EXPECT_EQ(avl_set_del(s, key.c_str()), shadow.count(key) ? 1 : 0);
        if (shadow.count(key) && --shadow[key] == 0) shadow.erase(key);
        break;
      default:
        EXPECT_EQ(avl_set_remove(s, key.c_str()), shadow.erase(key) ? 1 : 0);
    }
  }
  EXPECT_EQ(avl_set_check(s), 1);
  std::vector<std::pair<std::string, int>> asc, desc;
  avl_set_iter it;
  for (avl_set_iter_init(&it, s, 0); it.key; avl_set_iter_next(&it))
    asc.emplace_back(static_cast<const char*>(it.key), it.node->count);
  for (avl_set_iter_init(&it, s, 1); it.key; avl_set_iter_next(&it))
    desc.emplace_back(static_cast<const char*>(it.key), it.node->count);
  EXPECT_EQ(asc, (std::vector<std::pair<std::string, int>>(shadow.begin(), shadow.end())));
  EXPECT_EQ(desc, (std::vector<std::pair<std::string, int>>(shadow.rbegin(), shadow.rend())));
  avl_set_free(s);
}

class AvlNoMemory : public testing::Test {
 protected:
  static void SetUpTestSuite() { alloc_fail::install(); }
};

TEST_F(AvlNoMemory, FailedCopyOrNodeLeavesTheTreeUnchanged) {
  pl_map_param p{};
  p.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_STR;
  avl* t = avl_new(&p);
  ASSERT_EQ(avl_insert(t, "k", const_cast<char*>("v")), 1);
  {
    alloc_fail::scope no_heap(0, true);
    EXPECT_EQ(avl_insert(t, "new", const_cast<char*>("x")), 0);
    EXPECT_EQ(avl_insert(t, "k", const_cast<char*>("x")), 0);
  }
  EXPECT_EQ(avl_count(t), 1);
  EXPECT_EQ(avl_find(t, "new"), nullptr);
  EXPECT_STREQ(static_cast<char*>(avl_get(t, "k")), "v");
  avl_free(t);

  avl_set* s = avl_set_new(&p);
  {
    alloc_fail::scope no_heap(0, true);
    EXPECT_EQ(avl_set_add(s, "k"), 0);
  }
  EXPECT_EQ(avl_set_count(s), 0);
  EXPECT_EQ(avl_set_add_count(s), 0);
  avl_set_free(s);

  // Pointer keys: only the node allocation can fail.
  avl* pt = avl_new(nullptr);
  int cell;
  {
    alloc_fail::scope no_heap(0, true);
    EXPECT_EQ(avl_insert(pt, &cell, &cell), 0);
  }
  EXPECT_EQ(avl_count(pt), 0);
  EXPECT_EQ(avl_check(pt), 1);
  avl_free(pt);
}

}  // namespace
