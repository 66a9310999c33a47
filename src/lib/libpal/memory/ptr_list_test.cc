// Tests of the pointer list and the slot table, differential against std::vector shadows, and of
// their locked forms under concurrent use.
#include "libpal/memory/ptr_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "libpal/memory/slot_table.h"

namespace {

void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

struct ListOwner {
  ptr_list l{};
  explicit ListOwner(uint32_t flags = 0, int32_t lock = 0) {
    l.flags = flags;
    l.lock = lock;
    EXPECT_EQ(ptr_list_init(&l), 0);
  }
  ~ListOwner() { (void)ptr_list_exit(&l); }
};

TEST(PtrList, GrowthUniqueRuleAndEdges) {
  ListOwner o;
  EXPECT_EQ(o.l.capacity, 16u);
  for (uintptr_t i = 1; i <= 16; ++i) ASSERT_EQ(ptr_list_add(&o.l, P(i)), 0);
  EXPECT_EQ(o.l.capacity, 16u);
  uint64_t idx = 99;
  ASSERT_EQ(ptr_list_add_idx(&o.l, P(17), &idx), 0);
  EXPECT_EQ(idx, 16u);
  EXPECT_EQ(o.l.capacity, 32u);
  EXPECT_EQ(o.l.items[17], nullptr);  // new slots zeroed
  EXPECT_EQ(ptr_list_get(&o.l, 17), nullptr);
  EXPECT_EQ(ptr_list_set(&o.l, 17, P(1)), -1);
  EXPECT_EQ(ptr_list_take(&o.l, 17, nullptr), -1);
  EXPECT_EQ(ptr_list_reserve(&o.l, 32), -1);  // capacity already suffices
  EXPECT_EQ(ptr_list_reserve(&o.l, 40), 0);
  EXPECT_EQ(o.l.capacity, 40u);
  EXPECT_EQ(ptr_list_clear(&o.l), 0);
  EXPECT_EQ(o.l.count, 0u);
  EXPECT_EQ(o.l.items[0], nullptr);

  ListOwner u(PTR_LIST_F_UNIQUE);
  idx = 77;
  EXPECT_EQ(ptr_list_add_idx(&u.l, P(5), &idx), 0);
  EXPECT_EQ(idx, 0u);
  idx = 77;
  EXPECT_EQ(ptr_list_add_idx(&u.l, P(5), &idx), 0);
  EXPECT_EQ(idx, 77u);  // untouched
  EXPECT_EQ(u.l.count, 1u);
}

TEST(PtrList, RandomOperationsMatchAVectorShadow) {
  ListOwner o;
  std::vector<void*> shadow;
  std::mt19937 rng(11);
  for (int i = 0; i < 4000; ++i) {
    int op = static_cast<int>(rng() % 8);
    void* p = P(rng() % 50 + 1);
    switch (op) {
      case 0:
      case 1:
      case 2:
        ASSERT_EQ(ptr_list_add(&o.l, p), 0);
        shadow.push_back(p);
        break;
      case 3: {
        auto it = std::find(shadow.begin(), shadow.end(), p);
        int64_t want = it == shadow.end() ? -1 : it - shadow.begin();
        ASSERT_EQ(ptr_list_del(&o.l, p), want);
        if (it != shadow.end()) shadow.erase(it);
        break;
      }
      case 4:
        if (!shadow.empty()) {
          uint64_t at = rng() % shadow.size();
          void* out = nullptr;
          ASSERT_EQ(ptr_list_take(&o.l, at, &out), 0);
          ASSERT_EQ(out, shadow[at]);
          shadow.erase(shadow.begin() + static_cast<long>(at));
        }
        break;
      case 5: {
        int64_t n = static_cast<int64_t>(rng() % 4);
        ASSERT_EQ(ptr_list_del_head(&o.l, n), 0);
        shadow.erase(shadow.begin(), shadow.begin() + std::min<long>(n, static_cast<long>(shadow.size())));
        break;
      }
      case 6: {
        auto it = std::find(shadow.begin(), shadow.end(), p);
        ASSERT_EQ(ptr_list_find(&o.l, p), it == shadow.end() ? -1 : it - shadow.begin());
        break;
      }
      default:
        if (!shadow.empty()) {
          uint64_t at = rng() % shadow.size();
          ASSERT_EQ(ptr_list_set(&o.l, at, p), 0);
          shadow[at] = p;
        }
    }
    ASSERT_EQ(o.l.count, shadow.size());
    for (size_t k = 0; k < shadow.size(); ++k) ASSERT_EQ(ptr_list_get(&o.l, k), shadow[k]);
    ASSERT_EQ(o.l.items[o.l.count], nullptr);  // freed slots are NULL
  }
  ASSERT_EQ(ptr_list_del_head(&o.l, -1), 0);
  EXPECT_EQ(o.l.count, 0u);
}

TEST(PtrList, LockedListUnderConcurrentAdds) {
  ListOwner o(0, 1);
  ASSERT_NE(o.l.mutex, nullptr);
  std::vector<std::thread> ts;
  for (uintptr_t t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (uintptr_t i = 0; i < 500; ++i) ASSERT_EQ(ptr_list_add(&o.l, P(t * 1000 + i + 1)), 0);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(o.l.count, 2000u);
}

struct TableOwner {
  slot_table t{};
  explicit TableOwner(int32_t lock = 0) {
    t.lock = lock;
    EXPECT_EQ(slot_table_init(&t), 0);
  }
  ~TableOwner() { (void)slot_table_exit(&t); }
};

TEST(SlotTable, LowestFreeSlotIsReused) {
  TableOwner o;
  EXPECT_EQ(slot_table_add_list(&o.t, P(1), P(2), P(3), P(4), nullptr), 0);
  void* out = nullptr;
  EXPECT_EQ(slot_table_take(&o.t, 2, &out), 0);
  EXPECT_EQ(out, P(3));
  EXPECT_EQ(slot_table_get(&o.t, 2), nullptr);
  EXPECT_EQ(o.t.used, 4u);
  uint64_t idx = 0;
  ASSERT_EQ(slot_table_add_idx(&o.t, P(9), &idx), 0);
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(o.t.used, 4u);
  EXPECT_EQ(slot_table_del(&o.t, P(1)), 0);
  EXPECT_EQ(slot_table_del(&o.t, P(1)), -1);
  EXPECT_EQ(slot_table_find(&o.t, P(4)), 3);
  EXPECT_EQ(slot_table_set(&o.t, 4, P(5)), -1);  // not below the used length
  EXPECT_EQ(slot_table_take(&o.t, 4, nullptr), -1);
  EXPECT_EQ(slot_table_get(&o.t, 100), nullptr);
  EXPECT_EQ(slot_table_reserve(&o.t, 16), -1);
  EXPECT_EQ(slot_table_reserve(&o.t, 20), 0);
}

TEST(SlotTable, RandomOperationsMatchAVectorShadow) {
  TableOwner o;
  std::vector<void*> shadow;  // index = slot, NULL = free
  std::mt19937 rng(5);
  uintptr_t next = 1;
  for (int i = 0; i < 3000; ++i) {
    if (rng() % 3 != 0) {
      uint64_t idx = 0;
      ASSERT_EQ(slot_table_add_idx(&o.t, P(next), &idx), 0);
      auto it = std::find(shadow.begin(), shadow.end(), nullptr);
      uint64_t want = static_cast<uint64_t>(it - shadow.begin());
      if (it == shadow.end()) shadow.push_back(nullptr);
      ASSERT_EQ(idx, want);
      shadow[want] = P(next++);
    } else if (!shadow.empty()) {
      uint64_t at = rng() % shadow.size();
      void* out = P(1);
      ASSERT_EQ(slot_table_take(&o.t, at, &out), 0);
      ASSERT_EQ(out, shadow[at]);
      shadow[at] = nullptr;
    }
    ASSERT_EQ(o.t.used, shadow.size());
  }
  for (size_t k = 0; k < shadow.size(); ++k) ASSERT_EQ(slot_table_get(&o.t, k), shadow[k]);
}

TEST(SlotTable, LockedTableHandsOutDistinctSlots) {
  TableOwner o(1);
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> ts;
  for (size_t t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (uintptr_t i = 0; i < 300; ++i) {
        uint64_t idx = 0;
        ASSERT_EQ(slot_table_add_idx(&o.t, P(t * 1000 + i + 1), &idx), 0);
        got[t].push_back(idx);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(o.t.used, 1200u);
}

}  // namespace
