// Tests of the hash map and hash counted set: differential runs against std::unordered_map and
// std::map shadows, the growth rule, slot reuse, key and value release, pointer keys, the walk,
// and the rebuild that keeps churned tables free of crowding deleted markers.
#include "libpal/basic/dict.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "libpal/basic/dict_set.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/murmur2.h"

namespace {

int g_value_frees = 0;
void counting_free(void*, void* p) {
  g_value_frees++;
  os_free(p);
}

// Random puts, replacements and deletions of text keys with copied keys and values; the map
// must agree with the shadow after every step, and its walk must list exactly the shadow.
TEST(Dict, DifferentialAgainstUnorderedMap) {
  dict* d = dict_new_flags(PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_STR);
  ASSERT_NE(d, nullptr);
  std::unordered_map<std::string, std::string> shadow;
  std::mt19937 rng(42);
  for (int step = 0; step < 20000; step++) {
    const std::string key = "k" + std::to_string(rng() % 700);
    const int op = static_cast<int>(rng() % 3);
    if (op < 2) {
      const std::string value = "v" + std::to_string(step);
      ASSERT_EQ(dict_put(d, key.c_str(), const_cast<char*>(value.c_str())), 0);
      shadow[key] = value;
    } else {
      EXPECT_EQ(dict_del(d, key.c_str()), shadow.erase(key) ? 0 : -1);
    }
    ASSERT_EQ(dict_count(d), shadow.size());
    const auto it = shadow.find(key);
    const char* got = static_cast<const char*>(dict_value(d, key.c_str(), nullptr));
    if (it == shadow.end()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(it->second, got);
    }
  }
  std::map<std::string, std::string> walked;
  const void* k;
  void* v;
  for (int64_t pos = dict_next(d, 0, &k, &v); pos >= 0; pos = dict_next(d, pos, &k, &v))
    EXPECT_TRUE(walked.emplace(static_cast<const char*>(k), static_cast<const char*>(v)).second);
  EXPECT_EQ(walked, (std::map<std::string, std::string>(shadow.begin(), shadow.end())));
  EXPECT_LT(3 * d->fill, 2 * d->size);
  dict_exit(d);
}

TEST(Dict, GrowthRuleAndReplacement) {
  dict* d = dict_new_flags(PL_MAP_F_KEY_STR);
  EXPECT_EQ(d->size, 8u);
  const char* keys[] = {"a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < 5; i++) ASSERT_EQ(dict_put(d, keys[i], nullptr), 0);
  EXPECT_EQ(d->size, 8u);
  ASSERT_EQ(dict_put(d, keys[5], nullptr), 0);  // 3 x 6 >= 2 x 8
  EXPECT_EQ(d->size, 32u);
  EXPECT_EQ(d->used, 6u);
  EXPECT_EQ(d->fill, 6u);
  int x = 1, y = 2;
  ASSERT_EQ(dict_put(d, "a", &x), 0);
  ASSERT_EQ(dict_put(d, "a", &y), 0);
  EXPECT_EQ(dict_count(d), 6u);
  EXPECT_EQ(dict_value(d, "a", nullptr), &y);
  EXPECT_EQ(dict_value(d, "zz", &x), &x);
  EXPECT_EQ(dict_value(d, nullptr, &x), &x);
  EXPECT_EQ(dict_value(nullptr, "a", &x), &x);
  EXPECT_EQ(dict_put(d, nullptr, &x), -1);
  EXPECT_EQ(dict_del(d, "zz"), -1);
  // The empty text is a valid key (it hashes to 0).
  ASSERT_EQ(dict_put(d, "", &x), 0);
  EXPECT_EQ(dict_value(d, "", nullptr), &x);
  dict_exit(d);
}

TEST(Dict, ValueFreeFunctionSeesEveryDroppedValue) {
  pl_map_param p{};
  p.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_FREE;
  p.value_free = counting_free;
  g_value_frees = 0;
  dict* d = dict_new(&p);
  ASSERT_EQ(dict_put(d, "k", os_strdup("one")), 0);
  EXPECT_EQ(g_value_frees, 1);  // the "old value" of a new entry: NULL
  ASSERT_EQ(dict_put(d, "k", os_strdup("two")), 0);
  EXPECT_EQ(g_value_frees, 2);  // "one"
  ASSERT_EQ(dict_put(d, "j", os_strdup("three")), 0);
  EXPECT_EQ(g_value_frees, 3);
  ASSERT_EQ(dict_del(d, "k"), 0);
  EXPECT_EQ(g_value_frees, 4);  // "two"
  dict_exit(d);
  EXPECT_EQ(g_value_frees, 5);  // "three"; ASan checks that every copy went
}

// Keys that collide in the first slot: deleting the first and storing a third key with the same
// first slot reuses the deleted slot.
TEST(Dict, DeletedSlotOnTheProbePathIsReused) {
  dict* d = dict_new_flags(PL_MAP_F_KEY_COPY);
  // Find three keys whose hash lands in the same first slot of an 8-slot table.
  std::vector<std::string> same;
  const uint64_t target = hash_murmur2("x0", 2) & 7;
  for (int i = 0; same.size() < 3; i++) {
    std::string k = "x" + std::to_string(i);
    if ((hash_murmur2(k.data(), k.size()) & 7) == target) same.push_back(k);
  }
  ASSERT_EQ(dict_put(d, same[0].c_str(), nullptr), 0);
  ASSERT_EQ(dict_put(d, same[1].c_str(), nullptr), 0);
  const dict_entry* first = &d->table[target];
  ASSERT_STREQ(static_cast<const char*>(first->key), same[0].c_str());
  ASSERT_EQ(dict_del(d, same[0].c_str()), 0);
  ASSERT_EQ(dict_put(d, same[2].c_str(), nullptr), 0);
  EXPECT_STREQ(static_cast<const char*>(first->key), same[2].c_str());
  EXPECT_EQ(d->size, 8u);
  EXPECT_EQ(dict_count(d), 2u);
  dict_exit(d);
}

TEST(Dict, PointerKeysHashTheirOwnBytes) {
  dict* d = dict_new_flags(0);
  char t1[] = "same", t2[] = "same";
  int v1 = 1, v2 = 2;
  ASSERT_EQ(dict_put(d, t1, &v1), 0);
  ASSERT_EQ(dict_put(d, t2, &v2), 0);
  EXPECT_EQ(dict_count(d), 2u);
  EXPECT_EQ(dict_value(d, t1, nullptr), &v1);
  EXPECT_EQ(dict_value(d, t2, nullptr), &v2);
  const void* key = t1;
  for (uint64_t i = 0; i < d->size; i++) {
    if (d->table[i].key == t1) {
      EXPECT_EQ(d->table[i].hash, hash_murmur2(&key, sizeof key));
    }
  }
  // Thread ids as keys, the way the thread-name map uses them.
  for (uintptr_t tid = 1; tid < 200; tid++)
    ASSERT_EQ(dict_put(d, reinterpret_cast<void*>(tid), &v1), 0);
  EXPECT_EQ(dict_value(d, reinterpret_cast<void*>(uintptr_t{150}), nullptr), &v1);
  dict_exit(d);
}

// Many live keys come and go while only a few stay: the table keeps its size and its deleted
// markers are cleared out by same-size rebuilds, so a lookup of an absent key stays short.
TEST(Dict, ChurnDoesNotCrowdTheTable) {
  dict* d = dict_new_flags(0);
  for (uintptr_t i = 1; i < 200000; i++) {
    ASSERT_EQ(dict_put(d, reinterpret_cast<void*>(i), nullptr), 0);
    if (i > 4) {
      ASSERT_EQ(dict_del(d, reinterpret_cast<void*>(i - 4)), 0);
    }
  }
  EXPECT_EQ(dict_count(d), 4u);
  EXPECT_LE(d->size, 32u);
  EXPECT_LT(3 * d->fill, 2 * d->size);
  uint64_t deleted = 0;
  for (uint64_t i = 0; i < d->size; i++)
    if (d->table[i].key == reinterpret_cast<const void*>(~uintptr_t{0})) deleted++;
  EXPECT_LE(deleted, d->fill - d->used);
  EXPECT_EQ(dict_value(d, reinterpret_cast<void*>(uintptr_t{1}), d), d);
  dict_exit(d);
}

TEST(Dict, WalkAndKeyList) {
  dict* d = dict_new_flags(PL_MAP_F_KEY_COPY);
  std::set<std::string> want;
  for (int i = 0; i < 50; i++) {
    want.insert("key" + std::to_string(i));
    ASSERT_EQ(dict_put(d, ("key" + std::to_string(i)).c_str(), nullptr), 0);
  }
  dict_key_cell* list = nullptr;
  EXPECT_EQ(dict_get_key_list(d, &list), -1);
  std::set<std::string> got;
  std::vector<std::string> order;
  while (list) {
    dict_key_cell* next = list->next;
    got.insert(list->key);
    order.push_back(list->key);
    os_free(list->key);
    os_free(list);
    list = next;
  }
  EXPECT_EQ(got, want);
  // The list follows the walk's table order.
  std::vector<std::string> walk;
  const void* k;
  void* v;
  for (int64_t pos = dict_next(d, 0, &k, &v); pos >= 0; pos = dict_next(d, pos, &k, &v))
    walk.push_back(static_cast<const char*>(k));
  EXPECT_EQ(walk, order);
  EXPECT_EQ(dict_next(d, -1, &k, &v), -1);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(dict_next(d, 0, nullptr, &v), -1);
  dict_exit(d);
}

TEST(DictSet, CountsAndDifferentialAgainstMap) {
  pl_map_param p{};
  p.flags = PL_MAP_F_KEY_COPY;
  dict_set* s = dict_set_new(&p);
  ASSERT_EQ(dict_set_add(s, "a"), 0);
  ASSERT_EQ(dict_set_add(s, "a"), 0);
  ASSERT_EQ(dict_set_add(s, "a"), 0);
  EXPECT_EQ(dict_set_count(s), 1u);
  const void* k;
  uint64_t count;
  ASSERT_GE(dict_set_next(s, 0, &k, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(dict_set_del(s, "a"), 0);
  EXPECT_EQ(dict_set_del(s, "a"), 0);
  EXPECT_EQ(dict_set_contains(s, "a"), 1);
  EXPECT_EQ(dict_set_del(s, "a"), 0);
  EXPECT_EQ(dict_set_contains(s, "a"), 0);
  EXPECT_EQ(dict_set_del(s, "a"), -1);
  EXPECT_EQ(dict_set_add(s, nullptr), -1);
  ASSERT_EQ(dict_set_add(s, "b"), 0);
  ASSERT_EQ(dict_set_add(s, "b"), 0);
  EXPECT_EQ(dict_set_remove(s, "b"), 0);
  EXPECT_EQ(dict_set_remove(s, "b"), -1);

  char text[] = "copy";
  const void* stored = dict_set_add_get(s, text);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored, static_cast<const void*>(text));
  EXPECT_EQ(dict_set_get(s, "copy"), stored);

  std::map<std::string, uint64_t> shadow{{"copy", 1}};
  std::mt19937 rng(3);
  for (int step = 0; step < 10000; step++) {
    const std::string key = std::to_string(rng() % 300);
    switch (rng() % 3) {
      case 0:
        ASSERT_EQ(dict_set_add(s, key.c_str()), 0);
        shadow[key]++;
        break;
      case 1:
        EXPECT_EQ(dict_set_del(s, key.c_str()), shadow.count(key) ? 0 : -1);
        if (shadow.count(key) && --shadow[key] == 0) shadow.erase(key);
        break;
      default:
        EXPECT_EQ(dict_set_remove(s, key.c_str()), shadow.erase(key) ? 0 : -1);
    }
  }
  std::map<std::string, uint64_t> walked;
  for (int64_t pos = dict_set_next(s, 0, &k, &count); pos >= 0;
       pos = dict_set_next(s, pos, &k, &count))
    walked[static_cast<const char*>(k)] = count;
  EXPECT_EQ(walked, shadow);
  EXPECT_EQ(dict_set_count(s), shadow.size());
  dict2_exit(s);
}

}  // namespace
