// vec_elem and the typed vectors: growth with zeroed spare slots, insert and delete paths against a
// std::vector shadow, sort / order test / search through the comparator codes, and vec_grow.
#include "libpal/basic/vec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

#include "libpal/basic/vec_typed.h"
#include "libpal/env/malloc.h"
#include "support/log_capture.h"

namespace {

std::vector<int> items(const vec_int* v) {
  return std::vector<int>(v->items, v->items + v->count);
}

// Every slot from count up to capacity (capacity + 1 slots in all) must be zero.
template <typename V>
void expect_spare_zero(const V* v) {
  for (uint64_t i = v->count; i <= v->capacity; ++i) {
    EXPECT_EQ(v->items[i], std::remove_reference_t<decltype(v->items[0])>{}) << "slot " << i;
  }
}

TEST(VecInt, DefaultCapacityAndGrowth) {
  vec_int* v = vec_int_new(0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->capacity, 8u);
  for (int i = 1; i <= 9; ++i) ASSERT_EQ(vec_int_push(v, i), 0);
  EXPECT_EQ(v->capacity, 16u);
  EXPECT_EQ(v->count, 9u);
  expect_spare_zero(v);
  vec_int_free(v);
}

TEST(VecInt, InsertAndDelete) {
  vec_int* v = vec_int_new(3);
  for (int i : {1, 2, 3}) ASSERT_EQ(vec_int_push(v, i), 0);
  EXPECT_EQ(vec_int_insert(v, 2, 9), 0);
  EXPECT_EQ(items(v), (std::vector<int>{1, 2, 9, 3}));
  EXPECT_EQ(vec_int_insert(v, 5, 7), -1);
  EXPECT_EQ(vec_int_insert(v, 4, 7), 0);  // at count: appends
  EXPECT_EQ(items(v), (std::vector<int>{1, 2, 9, 3, 7}));

  EXPECT_EQ(vec_int_del_at(v, -1), 0);
  EXPECT_EQ(items(v), (std::vector<int>{1, 2, 9, 3}));
  EXPECT_EQ(vec_int_del_at(v, 4), -1);
  EXPECT_EQ(vec_int_del_value(v, 9), 2);
  EXPECT_EQ(vec_int_del_value(v, 42), -1);
  EXPECT_EQ(vec_int_del_range(v, 1, -1), 0);
  EXPECT_EQ(items(v), (std::vector<int>{1}));
  EXPECT_EQ(vec_int_del_range(v, 1, 1), -1);
  expect_spare_zero(v);

  vec_int_clear(v);
  EXPECT_EQ(v->count, 0u);
  EXPECT_EQ(vec_int_del_at(v, -1), 0) << "deleting from an empty vector is not an error";
  EXPECT_EQ(vec_int_del_at(v, 0), 0);
  expect_spare_zero(v);
  vec_int_free(v);
}

TEST(VecInt, UniqZeroesFreedSlots) {
  vec_int* v = vec_int_new(0);
  for (int i : {1, 1, 2, 2, 2, 3}) ASSERT_EQ(vec_int_push(v, i), 0);
  EXPECT_EQ(vec_int_uniq(v), 3u);
  EXPECT_EQ(items(v), (std::vector<int>{1, 2, 3}));
  expect_spare_zero(v);
  vec_int_free(v);
}

TEST(VecInt, SortOrderTestAndSearch) {
  struct Case {
    std::vector<int> in;
    int sorted;
  } cases[] = {{{5, 5}, 1}, {{1, 2, 2}, 2}, {{3, 1}, 3}, {{1, 3, 2}, 0}, {{}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    vec_int* v = vec_int_new(0);
    for (int i : c.in) ASSERT_EQ(vec_int_push(v, i), 0);
    EXPECT_EQ(vec_int_is_sorted(v), c.sorted);
    vec_int_free(v);
  }
  vec_int* v = vec_int_new(0);
  for (int i : {4, -7, 12, 0, 3}) ASSERT_EQ(vec_int_push(v, i), 0);
  vec_int_sort(v, 1);
  EXPECT_EQ(items(v), (std::vector<int>{12, 4, 3, 0, -7}));
  vec_int_sort(v, 0);
  EXPECT_EQ(items(v), (std::vector<int>{-7, 0, 3, 4, 12}));
  EXPECT_EQ(vec_int_is_sorted(v), 2);
  EXPECT_EQ(vec_int_bsearch(v, -7), 0);
  EXPECT_EQ(vec_int_bsearch(v, 4), 3);
  EXPECT_EQ(vec_int_bsearch(v, 5), -1);
  vec_int_free(v);
}

TEST(VecTyped, OtherFamiliesSortAndSearchByTheirCodes) {
  vec_u8* b = vec_u8_new(0);
  for (int i : {200, 3, 255, 0}) ASSERT_EQ(vec_u8_push(b, static_cast<uint8_t>(i)), 0);
  vec_u8_sort(b, 0);
  EXPECT_EQ(std::vector<uint8_t>(b->items, b->items + b->count),
            (std::vector<uint8_t>{0, 3, 200, 255}));
  EXPECT_EQ(vec_u8_bsearch(b, 200), 2);
  vec_u8_free(b);

  vec_u64* q = vec_u64_new(2);
  for (uint64_t x : {UINT64_MAX, uint64_t{1}, uint64_t{1} << 40}) ASSERT_EQ(vec_u64_push(q, x), 0);
  vec_u64_sort(q, 0);
  EXPECT_EQ(q->items[0], 1u);
  EXPECT_EQ(q->items[2], UINT64_MAX);
  EXPECT_EQ(vec_u64_bsearch(q, UINT64_MAX), 2);
  EXPECT_EQ(vec_u64_is_sorted(q), 2);
  vec_u64_free(q);

  int cells[3];
  vec_ptr* p = vec_ptr_new(0);
  for (void* x : {static_cast<void*>(&cells[2]), static_cast<void*>(&cells[0]),
                  static_cast<void*>(&cells[1]), static_cast<void*>(&cells[0])}) {
    ASSERT_EQ(vec_ptr_push(p, x), 0);
  }
  EXPECT_EQ(vec_ptr_find(p, &cells[0]), 1);
  EXPECT_EQ(vec_ptr_count_of(p, &cells[0]), 2u);
  EXPECT_EQ(vec_ptr_del(p, &cells[0]), 1);
  vec_ptr_sort(p, 0);
  EXPECT_EQ(p->items[0], &cells[0]);
  EXPECT_EQ(p->items[2], &cells[2]);
  EXPECT_EQ(vec_ptr_bsearch(p, &cells[1]), 1);
  vec_ptr_sort_by(p, cmp_pptr_desc);
  EXPECT_EQ(p->items[0], &cells[2]);
  vec_ptr_free(p);
}

TEST(VecTyped, U16AndU32HaveNoComparator) {
  vec_u16* s = nullptr;
  vec_u32* w = nullptr;
  {
    log_capture cap;
    s = vec_u16_new(0);
    for (int i : {3, 1, 2}) ASSERT_EQ(vec_u16_push(s, static_cast<uint16_t>(i)), 0);
    vec_u16_sort(s, 0);
    EXPECT_EQ(s->items[0], 3) << "left unchanged";
    EXPECT_EQ(vec_u16_is_sorted(s), -1);
    EXPECT_EQ(vec_u16_bsearch(s, 1), -1);
    w = vec_u32_new(0);
    ASSERT_EQ(vec_u32_push(w, 5), 0);
    vec_u32_sort(w, 1);
  }
  EXPECT_EQ(log_capture::count("not support"), 4u);
  EXPECT_EQ(vec_u16_uniq(s), 3u);
  vec_u16_free(s);
  vec_u32_free(w);
}

using Elem = std::array<uint8_t, 12>;

Elem make_elem(std::mt19937& rng) {
  Elem e;
  for (auto& b : e) b = static_cast<uint8_t>(1 + rng() % 4);  // few values: repeats happen
  return e;
}

void expect_same(const vec_elem* v, const std::vector<Elem>& shadow) {
  ASSERT_EQ(v->count, shadow.size());
  for (size_t i = 0; i < shadow.size(); ++i) {
    ASSERT_EQ(std::memcmp(vec_elem_get(v, i), shadow[i].data(), 12), 0) << "element " << i;
  }
  EXPECT_EQ(vec_elem_get(v, v->count), nullptr);
  for (size_t b = v->count * 12; b < (v->capacity + 1) * 12; ++b) {
    ASSERT_EQ(v->data[b], 0) << "spare byte " << b;
  }
}

// 12-byte elements: every insert and delete path keeps the elements intact and the spare slots
// zero.
TEST(VecElem, TwelveByteElementsMatchShadow) {
  std::mt19937 rng(3);
  vec_elem* v = vec_elem_new(0, 12);  // capacity 0 must still grow
  ASSERT_NE(v, nullptr);
  std::vector<Elem> shadow;
  for (int step = 0; step < 3000; ++step) {
    Elem e = make_elem(rng);
    switch (rng() % 6) {
      case 0:
        ASSERT_NE(vec_elem_push(v, e.data()), nullptr);
        shadow.push_back(e);
        break;
      case 1: {
        uint64_t idx = rng() % (shadow.size() + 2);
        int r = vec_elem_insert(v, idx, e.data());
        if (idx > shadow.size()) {
          EXPECT_EQ(r, -1);
        } else {
          ASSERT_EQ(r, 0);
          shadow.insert(shadow.begin() + static_cast<long>(idx), e);
        }
        break;
      }
      case 2: {
        int64_t idx = static_cast<int64_t>(rng() % (shadow.size() + 2)) - 1;
        int r = vec_elem_del_at(v, idx);
        if (shadow.empty()) {
          EXPECT_EQ(r, 0);
        } else if (idx == -1) {
          ASSERT_EQ(r, 0);
          shadow.pop_back();
        } else if (static_cast<size_t>(idx) >= shadow.size()) {
          EXPECT_EQ(r, -1);
        } else {
          ASSERT_EQ(r, 0);
          shadow.erase(shadow.begin() + idx);
        }
        break;
      }
      case 3: {
        uint64_t idx = rng() % (shadow.size() + 1);
        int64_t n = static_cast<int64_t>(rng() % 4) - 1;
        int r = vec_elem_del_range(v, idx, n);
        if (idx >= shadow.size()) {
          EXPECT_EQ(r, -1);
        } else {
          ASSERT_EQ(r, 0);
          size_t left = shadow.size() - idx;
          size_t len = (n < 0 || static_cast<size_t>(n) > left) ? left : static_cast<size_t>(n);
          shadow.erase(shadow.begin() + static_cast<long>(idx),
                       shadow.begin() + static_cast<long>(idx + len));
        }
        break;
      }
      case 4: {
        int64_t want = -1;
        for (size_t i = 0; i < shadow.size(); ++i) {
          if (shadow[i] == e) {
            want = static_cast<int64_t>(i);
            break;
          }
        }
        EXPECT_EQ(vec_elem_find(v, e.data()), want);
        EXPECT_EQ(vec_elem_count_of(v, e.data()),
                  static_cast<uint64_t>(std::count(shadow.begin(), shadow.end(), e)));
        EXPECT_EQ(vec_elem_del_value(v, e.data()), want);
        if (want >= 0) shadow.erase(shadow.begin() + want);
        break;
      }
      case 5:
        if (shadow.size() > 40) {
          vec_elem_clear(v);
          shadow.clear();
        }
        break;
    }
    expect_same(v, shadow);
    if (HasFatalFailure()) break;
  }
  vec_elem_free(v);
}

TEST(VecElem, PushOfOwnElementAndReverse) {
  vec_elem* v = vec_elem_new(1, sizeof(int));
  int x = 7;
  ASSERT_EQ(vec_elem_push0(v, &x), 0);
  // The source is the array's own slot, and the push has to grow the storage under it.
  ASSERT_NE(vec_elem_push(v, vec_elem_get(v, 0)), nullptr);
  ASSERT_EQ(vec_elem_insert(v, 0, vec_elem_get(v, 1)), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*static_cast<int*>(vec_elem_get(v, i)), 7);
  int y = 1;
  ASSERT_EQ(vec_elem_push0(v, &y), 0);
  vec_elem_reverse(v);
  EXPECT_EQ(*static_cast<int*>(vec_elem_get(v, 0)), 1);
  vec_elem_sort(v, cmp_pint);
  EXPECT_EQ(*static_cast<int*>(vec_elem_get(v, 0)), 1);
  EXPECT_EQ(vec_elem_bsearch(v, reinterpret_cast<const void*>(intptr_t{1}),
                             [](const void* k, const void* e) {
                               return cmp_int(
                                   k, reinterpret_cast<const void*>(
                                          static_cast<intptr_t>(*static_cast<const int*>(e))));
                             }),
            0);
  vec_elem_free(v);
  EXPECT_EQ(vec_elem_new(4, 0), nullptr);
  EXPECT_EQ(vec_elem_new(UINT64_MAX, 8), nullptr);
}

TEST(VecGrow, CapacitySteps) {
  struct Rec {
    uint32_t* items;
    int64_t capacity;
  };
  struct Case {
    int64_t from, to;
  } cases[] = {{0, 64}, {64, 256}, {16384, 65536}, {65536, 131072}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Rec r{static_cast<uint32_t*>(os_malloc0(c.from * sizeof(uint32_t) + 1)), c.from};
    if (c.from > 0) r.items[c.from - 1] = 0xABCD;
    ASSERT_EQ(vec_grow(&r, &r.capacity, sizeof(uint32_t)), 0);
    EXPECT_EQ(r.capacity, c.to);
    if (c.from > 0) {
      EXPECT_EQ(r.items[c.from - 1], 0xABCDu) << "items kept";
    }
    EXPECT_EQ(r.items[c.to - 1], 0u) << "new items zeroed";
    os_free(r.items);
  }
  Rec bad{nullptr, -1};
  EXPECT_EQ(vec_grow(&bad, &bad.capacity, 4), -1);
  Rec huge{nullptr, INT64_MAX / 2};
  EXPECT_EQ(vec_grow(&huge, &huge.capacity, 4), -1);
  EXPECT_EQ(huge.capacity, INT64_MAX / 2) << "record unchanged";
}

}  // namespace
