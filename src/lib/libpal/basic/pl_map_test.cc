// Tests of the locked map and set front ends over both implementations: kind handling, the
// results that differ between the kinds, iteration, and concurrent use of locked containers.
#include "libpal/basic/pl_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "libpal/basic/pl_set.h"

namespace {

void* as_value(uintptr_t v) {
  return reinterpret_cast<void*>(v);
}

TEST(PlMap, KindsAndCreation) {
  EXPECT_EQ(pl_map_new_kind(3), nullptr);
  EXPECT_EQ(pl_set_new_kind(-1), nullptr);
  EXPECT_EQ(pl_map_new(nullptr), nullptr);
  pl_map* m = pl_map_new_kind(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, PL_MAP_KIND_HASH);
  EXPECT_EQ(m->mutex, nullptr);
  EXPECT_EQ(pl_map_count(m), 0);
  pl_map_free(m);
  pl_map_param p{};
  p.kind = PL_MAP_KIND_AVL;
  p.lock = 1;
  m = pl_map_new(&p);
  EXPECT_EQ(m->kind, PL_MAP_KIND_AVL);
  EXPECT_NE(m->mutex, nullptr);
  pl_map_free(m);
  EXPECT_EQ(pl_map_count(nullptr), -1);
  EXPECT_EQ(pl_map_del(nullptr, "k"), -1);
  pl_map_free(nullptr);
}

// The same script over both kinds; only the result of replacing an existing key differs.
TEST(PlMap, OperationsOverBothKinds) {
  for (int32_t kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
    SCOPED_TRACE(kind);
    pl_map_param p{};
    p.kind = kind;
    p.flags = PL_MAP_F_KEY_COPY | PL_MAP_F_VAL_STR;
    p.lock = 1;
    pl_map* m = pl_map_new(&p);
    ASSERT_EQ(pl_map_set(m, "b", const_cast<char*>("2")), 0);
    ASSERT_EQ(pl_map_set(m, "a", const_cast<char*>("1")), 0);
    ASSERT_EQ(pl_map_set(m, "c", const_cast<char*>("3")), 0);
    EXPECT_EQ(pl_map_set(m, "a", const_cast<char*>("one")), kind == PL_MAP_KIND_AVL ? -1 : 0);
    EXPECT_STREQ(static_cast<char*>(pl_map_get_locked(m, "a")), "one");
    EXPECT_STREQ(static_cast<char*>(pl_map_get_nolock(m, "b")), "2");
    char def[] = "dflt";
    EXPECT_EQ(pl_map_get(m, "zz", def), def);
    EXPECT_EQ(pl_map_count(m), 3);
    EXPECT_EQ(pl_map_del(m, "zz"), -1);
    EXPECT_EQ(pl_map_del(m, "b"), 0);
    EXPECT_EQ(pl_map_count(m), 2);

    std::vector<std::string> seen;
    pl_map_iter it;
    for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it))
      seen.push_back(std::string(static_cast<const char*>(it.key)) + "=" +
                     static_cast<const char*>(it.value));
    ASSERT_EQ(seen.size(), 2u);
    if (kind == PL_MAP_KIND_AVL) {
      EXPECT_EQ(seen, (std::vector<std::string>{"a=one", "c=3"}));
      pl_map_iter_first(m, &it, 1);
      EXPECT_STREQ(static_cast<const char*>(it.key), "c");
    }
    const void* key = nullptr;
    void* value = nullptr;
    ASSERT_EQ(pl_map_nth(m, 1, &key, &value), 0);
    EXPECT_EQ(seen[1],
              std::string(static_cast<const char*>(key)) + "=" + static_cast<const char*>(value));
    EXPECT_EQ(pl_map_nth(m, 2, &key, &value), -1);

    int visits = 0;
    EXPECT_EQ(pl_map_foreach(
                  m, [](void* u, const void*, void*) { ++*static_cast<int*>(u); }, &visits),
              0);
    EXPECT_EQ(visits, 2);
    pl_map_free(m);

    m = pl_map_new_kind(kind);
    pl_map_iter_first(m, &it, 1);
    EXPECT_EQ(it.key, nullptr);
    pl_map_free(m);
  }
}

TEST(PlSet, CountsOverBothKinds) {
  for (int32_t kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
    SCOPED_TRACE(kind);
    pl_map_param p{};
    p.kind = kind;
    p.flags = PL_MAP_F_KEY_COPY;
    pl_set* s = pl_set_new(&p);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(pl_set_add(s, "a"), 0);
    ASSERT_EQ(pl_set_add(s, "a"), 0);
    const void* stored = pl_set_add_get(s, "b");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(pl_set_get(s, "b"), stored);
    EXPECT_EQ(pl_set_count(s), 2);
    pl_map_iter it;
    std::vector<std::pair<std::string, int64_t>> seen;
    for (pl_set_iter_first(s, &it, 0); it.key; pl_set_iter_next(s, &it))
      seen.emplace_back(static_cast<const char*>(it.key), it.count);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(pl_set_dec(s, "a"), 0);
    EXPECT_EQ(pl_set_contains(s, "a"), 1);
    EXPECT_EQ(pl_set_del(s, "a"), 0);
    EXPECT_EQ(pl_set_contains(s, "a"), 0);
    EXPECT_EQ(pl_set_dec(s, "a"), -1);
    EXPECT_EQ(pl_set_del(s, "a"), -1);
    EXPECT_EQ(pl_set_add(s, nullptr), -1);
    pl_set_free(s);
  }
}

// Locked containers of both kinds under several threads: every thread stores, reads and deletes
// keys of its own and counts into a shared set; a compound read under pl_map_lock sees a stable
// map (the mutex is not recursive: inside it only the lock-free calls are used).
TEST(PlMap, LockedContainersUnderConcurrentUse) {
  for (int32_t kind : {PL_MAP_KIND_HASH, PL_MAP_KIND_AVL}) {
    SCOPED_TRACE(kind);
    pl_map_param p{};
    p.kind = kind;
    p.lock = 1;
    pl_map* m = pl_map_new(&p);
    pl_set* s = pl_set_new(&p);
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([m, s, t] {
        for (uintptr_t i = 0; i < kRounds; i++) {
          const void* key = as_value(((t + 1) << 20) | (i + 1));
          EXPECT_EQ(pl_map_set(m, key, as_value(i)), 0);
          EXPECT_EQ(pl_map_get_locked(m, key), as_value(i));
          EXPECT_EQ(pl_set_add(s, as_value(i % 16 + 1)), 0);
          pl_map_lock(m);
          const int64_t before = pl_map_count(m);
          EXPECT_EQ(pl_map_get_nolock(m, key), as_value(i));
          EXPECT_EQ(pl_map_count(m), before);
          pl_map_unlock(m);
          if (i % 2) {
            EXPECT_EQ(pl_map_del(m, key), 0);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(pl_map_count(m), kThreads * kRounds / 2);
    EXPECT_EQ(pl_set_count(s), 16);
    pl_map_iter it;
    int64_t total = 0;
    for (pl_set_iter_first(s, &it, 0); it.key; pl_set_iter_next(s, &it)) total += it.count;
    EXPECT_EQ(total, kThreads * kRounds);
    pl_set_free(s);
    pl_map_free(m);
  }
}

}  // namespace
