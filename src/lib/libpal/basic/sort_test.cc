// Tests of the three sorts and the array entry points: differential against std::sort /
// std::stable_sort shadows over several widths, TimSort's stability and error returns, stack depth
// on an adversarial input, and the tests, searches and raw sorts.
#include "libpal/basic/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "libpal/basic/sort_algo.h"
#include "libpal/basic/sort_elem.h"
#include "libpal/env/malloc.h"
#include "support/alloc_fail.h"

namespace {

// Record of a chosen width: a 32-bit key, then the input position (for stability checks), then
// padding up to the width.
template <size_t W>
struct rec {
  uint32_t key;
  uint32_t pos;
  unsigned char pad[W - 8];
};
template <>
struct rec<8> {
  uint32_t key;
  uint32_t pos;
};

template <class R>
int by_key(const void* a, const void* b, void*) {
  const auto* x = static_cast<const R*>(a);
  const auto* y = static_cast<const R*>(b);
  return x->key < y->key ? -1 : x->key > y->key ? 1 : 0;
}

int by_int(const void* a, const void* b, void*) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int cmp_int_plain(const void* a, const void* b) {
  return by_int(a, b, nullptr);
}

int by_u8(const void* a, const void* b) {
  return *static_cast<const uint8_t*>(a) - *static_cast<const uint8_t*>(b);
}

std::vector<int> random_ints(size_t n, int range, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> v(n);
  for (auto& x : v) x = static_cast<int>(rng() % static_cast<unsigned>(range));
  return v;
}

// Every algorithm against std::sort on ints: sizes 0..20, larger random arrays, many equal keys,
// sorted and reversed input.
TEST(Sort, AllAlgorithmsMatchStdSortOnInts) {
  std::vector<std::vector<int>> inputs;
  for (size_t n = 0; n <= 20; n++) inputs.push_back(random_ints(n, 10, static_cast<unsigned>(n)));
  inputs.push_back(random_ints(1000, 1 << 30, 1));
  inputs.push_back(random_ints(5000, 3, 2));
  std::vector<int> asc(3000), desc(3000);
  for (int i = 0; i < 3000; i++) asc[i] = i, desc[i] = 3000 - i;
  inputs.push_back(asc);
  inputs.push_back(desc);
  inputs.push_back(std::vector<int>(777, 5));
  for (int algo : {PL_SORT_QUICK3, PL_SORT_QUICK, PL_SORT_TIM}) {
    for (const auto& in : inputs) {
      SCOPED_TRACE(testing::Message() << "algo " << algo << " n " << in.size());
      std::vector<int> got = in, want = in;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(pl_qsort_r(algo, got.data(), got.size(), sizeof(int), by_int, nullptr), 0);
      EXPECT_EQ(got, want);
    }
  }
  std::vector<int> v = random_ints(2000, 100, 9), want = v;
  std::sort(want.begin(), want.end());
  pl_qsort(v.data(), v.size(), sizeof(int), cmp_int_plain);
  EXPECT_EQ(v, want);
}

TEST(Sort, AlgorithmNoneLeavesTheArray) {
  std::vector<int> v = {3, 1, 2};
  EXPECT_EQ(pl_qsort_r(PL_SORT_NONE, v.data(), v.size(), sizeof(int), by_int, nullptr), 0);
  EXPECT_EQ(v, (std::vector<int>{3, 1, 2}));
}

// Records of 4 (key only), 8, 12, 16 and 24 bytes: the quicksorts order the keys and keep every
// record; TimSort also keeps records with equal keys in input order (31 and 32 elements take the
// insertion-only and the merging paths).
template <size_t W>
void check_width(int algo, size_t n, unsigned seed) {
  SCOPED_TRACE(testing::Message() << "width " << W << " algo " << algo << " n " << n);
  std::mt19937 rng(seed);
  std::vector<rec<W>> v(n);
  for (size_t i = 0; i < n; i++) {
    std::memset(&v[i], 0, sizeof v[i]);
    v[i].key = rng() % 7;
    v[i].pos = static_cast<uint32_t>(i);
  }
  std::vector<rec<W>> want = v;
  std::stable_sort(want.begin(), want.end(),
                   [](const rec<W>& a, const rec<W>& b) { return a.key < b.key; });
  ASSERT_EQ(pl_qsort_r(algo, v.data(), n, W, by_key<rec<W>>, nullptr), 0);
  std::vector<uint32_t> seen(n, 0);
  for (size_t i = 0; i < n; i++) {
    ASSERT_EQ(v[i].key, want[i].key) << i;
    seen[v[i].pos]++;
    if (algo == PL_SORT_TIM) {
      ASSERT_EQ(v[i].pos, want[i].pos) << i;
    }
  }
  for (size_t i = 0; i < n; i++) ASSERT_EQ(seen[i], 1u) << i;
}

TEST(Sort, RecordWidthsAndTimSortStability) {
  for (int algo : {PL_SORT_QUICK3, PL_SORT_QUICK, PL_SORT_TIM}) {
    for (size_t n : {size_t{31}, size_t{32}, size_t{1000}, size_t{4099}}) {
      check_width<8>(algo, n, 1);
      check_width<12>(algo, n, 2);
      check_width<16>(algo, n, 3);
      check_width<24>(algo, n, 4);
    }
  }
}

TEST(Sort, TimSortReversesDescendingRunsAndKeepsEqualsStable) {
  // Strictly descending: one reversal.
  std::vector<int> v(1000);
  for (int i = 0; i < 1000; i++) v[i] = 1000 - i;
  int calls = 0;
  auto counting = [](const void* a, const void* b, void* u) {
    ++*static_cast<int*>(u);
    return by_int(a, b, nullptr);
  };
  EXPECT_EQ(pl_sort_tim(v.data(), v.size(), sizeof(int), counting, &calls), 0);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_LT(calls, 1000);
  // Non-strictly descending (pairs of equal keys): equal keys keep input order.
  check_width<8>(PL_SORT_TIM, 0, 0);
  std::vector<rec<8>> r(600);
  for (uint32_t i = 0; i < 600; i++) r[i] = rec<8>{(600 - i) / 2, i};
  ASSERT_EQ(pl_sort_tim(r.data(), r.size(), 8, by_key<rec<8>>, nullptr), 0);
  for (size_t i = 1; i < r.size(); i++) {
    ASSERT_LE(r[i - 1].key, r[i].key);
    if (r[i - 1].key == r[i].key) {
      ASSERT_LT(r[i - 1].pos, r[i].pos);
    }
  }
}

// A comparator with no consistent order: TimSort either finishes or reports EINVAL, the
// quicksorts finish without leaving the array, and none of them loses or duplicates an element.
TEST(Sort, TimSortSurvivesInconsistentComparators) {
  auto always_one = [](const void*, const void*, void*) { return 1; };
  auto coin = [](const void*, const void*, void* u) {
    return static_cast<int>((*static_cast<std::mt19937*>(u))() % 3) - 1;
  };
  for (size_t n : {size_t{10}, size_t{100}, size_t{5000}}) {
    for (int which = 0; which < 2; which++) {
      SCOPED_TRACE(testing::Message() << "n " << n << " comparator " << which);
      std::vector<int> v(n);
      for (size_t i = 0; i < n; i++) v[i] = static_cast<int>(i);
      std::mt19937 rng(7);
      errno = 0;
      const int rc = which == 0 ? pl_sort_tim(v.data(), n, sizeof(int), always_one, nullptr)
                                : pl_sort_tim(v.data(), n, sizeof(int), coin, &rng);
      if (rc != 0) {
        EXPECT_EQ(errno, EINVAL);
      }
      std::sort(v.begin(), v.end());
      for (size_t i = 0; i < n; i++) ASSERT_EQ(v[i], static_cast<int>(i));
      for (int algo : {PL_SORT_QUICK3, PL_SORT_QUICK}) {
        pl_qsort_r(algo, v.data(), n, sizeof(int), which == 0 ? +always_one : +coin, &rng);
        std::sort(v.begin(), v.end());
        for (size_t i = 0; i < n; i++) ASSERT_EQ(v[i], static_cast<int>(i));
      }
    }
  }
}

// The quicksorts on an input built against them as it is sorted (the comparator decides the
// values of still-unknown elements so that every pivot is a poor one): the sort still finishes
// and its stack stays shallow.
struct adversary {
  std::vector<int> val;
  int gas;
  int nsolid = 0;
  int candidate = 0;
  uintptr_t low_sp = UINTPTR_MAX, high_sp = 0;
  uint64_t compares = 0;
};

int adversary_cmp(const void* a, const void* b, void* u) {
  auto* s = static_cast<adversary*>(u);
  volatile char marker;
  const auto sp = reinterpret_cast<uintptr_t>(&marker);
  s->low_sp = std::min(s->low_sp, sp);
  s->high_sp = std::max(s->high_sp, sp);
  s->compares++;
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  if (s->val[x] == s->gas && s->val[y] == s->gas) {
    if (x == s->candidate)
      s->val[x] = s->nsolid++;
    else
      s->val[y] = s->nsolid++;
  }
  if (s->val[x] == s->gas)
    s->candidate = x;
  else if (s->val[y] == s->gas)
    s->candidate = y;
  return s->val[x] - s->val[y];
}

TEST(Sort, QuicksortStackStaysShallowOnAdversarialInput) {
  constexpr int n = 4000;
  for (int algo : {PL_SORT_QUICK3, PL_SORT_QUICK}) {
    SCOPED_TRACE(algo);
    adversary s;
    s.gas = n;
    s.val.assign(n, n);
    std::vector<int> idx(n);
    for (int i = 0; i < n; i++) idx[i] = i;
    pl_qsort_r(algo, idx.data(), n, sizeof(int), adversary_cmp, &s);
    for (int i = 1; i < n; i++) ASSERT_LE(s.val[idx[i - 1]], s.val[idx[i]]);
    // A linear recursion over 4000 elements would take hundreds of KiB.
    EXPECT_LT(s.high_sp - s.low_sp, 32u * 1024u);
  }
}

// The same adversary against the three-way quicksort through both entry points: past its depth
// limit heapsort finishes the range, so the comparisons stay within a small multiple of n log2 n
// (without the limit this input takes about n * n / 4).
adversary* g_adversary;
int adversary_cmp_plain(const void* a, const void* b) {
  return adversary_cmp(a, b, g_adversary);
}

TEST(Sort, ThreeWayQuicksortStaysNLogNOnAdversarialInput) {
  for (int n : {100, 2000, 8192, 50000}) {
    for (bool plain : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " plain " << plain);
      adversary s;
      s.gas = n;
      s.val.assign(n, n);
      std::vector<int> idx(n);
      for (int i = 0; i < n; i++) idx[i] = i;
      if (plain) {
        g_adversary = &s;
        pl_qsort(idx.data(), n, sizeof(int), adversary_cmp_plain);
      } else {
        pl_sort_quick3(idx.data(), n, sizeof(int), adversary_cmp, &s);
      }
      for (int i = 1; i < n; i++) ASSERT_LT(s.val[idx[i - 1]], s.val[idx[i]]);
      EXPECT_LT(static_cast<double>(s.compares), 4.0 * n * std::log2(n));
    }
  }
}

template <class R>
int by_key_plain(const void* a, const void* b) {
  return by_key<R>(a, b, nullptr);
}

// Input whose pivots split it well never reaches the depth limit and comes out exactly as the
// quicksort without a limit leaves it, equal keys included; past the limit (here from the start)
// heapsort still orders the keys and keeps every record.
template <size_t W>
void check_depth_limit(size_t n, uint32_t keys, unsigned seed) {
  SCOPED_TRACE(testing::Message() << "width " << W << " n " << n << " keys " << keys);
  std::mt19937 rng(seed);
  std::vector<rec<W>> in(n);
  for (size_t i = 0; i < n; i++) {
    std::memset(&in[i], 0, sizeof in[i]);
    in[i].key = keys == 0 ? static_cast<uint32_t>(i) : rng() % keys;
    in[i].pos = static_cast<uint32_t>(i);
  }
  auto run_unlimited = [&](std::vector<rec<W>>& v, size_t depth) {
    sort_impl::with_width(W, [&](const auto& w) {
      sort_impl::quick3_limited(reinterpret_cast<sort_impl::byte*>(v.data()), n, w,
                                sort_impl::user_cmp{by_key<rec<W>>, nullptr}, depth);
    });
  };
  std::vector<rec<W>> want = in, got_r = in, got_plain = in, heap = in;
  run_unlimited(want, SIZE_MAX);
  pl_sort_quick3(got_r.data(), n, W, by_key<rec<W>>, nullptr);
  pl_qsort(got_plain.data(), n, W, by_key_plain<rec<W>>);
  for (size_t i = 0; i < n; i++) {
    ASSERT_EQ(got_r[i].pos, want[i].pos) << i;
    ASSERT_EQ(got_plain[i].pos, want[i].pos) << i;
  }
  run_unlimited(heap, 0);
  std::vector<uint32_t> seen(n, 0);
  for (size_t i = 0; i < n; i++) {
    if (i > 0) {
      ASSERT_LE(heap[i - 1].key, heap[i].key) << i;
    }
    seen[heap[i].pos]++;
  }
  for (size_t i = 0; i < n; i++) ASSERT_EQ(seen[i], 1u) << i;
}

TEST(Sort, DepthLimitKeepsTheOrderOfWellSplitInput) {
  unsigned seed = 1;
  for (size_t n : {size_t{0}, size_t{9}, size_t{10}, size_t{17}, size_t{1000}, size_t{100000}}) {
    for (uint32_t keys : {0u, 3u, 50u, 1000000u}) {
      check_depth_limit<8>(n, keys, seed++);
      check_depth_limit<12>(n, keys, seed++);
      check_depth_limit<16>(n, keys, seed++);
    }
  }
}

TEST(Sort, IsSortedUniqueDistinct) {
  struct {
    std::vector<int> v;
    int sorted;
    int distinct;
  } cases[] = {
      {{}, 1, 1},     {{7}, 1, 1},       {{1, 1}, 1, 0},    {{1, 2}, 2, 1},
      {{2, 1}, 3, 1}, {{1, 2, 1}, 0, 0}, {{1, 2, 2}, 2, 0}, {{3, 1, 2}, 0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.v));
    EXPECT_EQ(pl_is_sorted(c.v.data(), c.v.size(), sizeof(int), cmp_int_plain), c.sorted);
    EXPECT_EQ(pl_is_distinct(c.v.data(), c.v.size(), sizeof(int), cmp_int_plain), c.distinct);
  }
  std::vector<int> u = {1, 1, 2, 3, 3};
  ASSERT_EQ(pl_unique(u.data(), u.size(), sizeof(int), cmp_int_plain), 3u);
  EXPECT_EQ(std::vector<int>(u.begin(), u.begin() + 3), (std::vector<int>{1, 2, 3}));
  std::sort(u.begin(), u.end());
  EXPECT_EQ(u, (std::vector<int>{1, 1, 2, 3, 3}));  // nothing lost
  EXPECT_EQ(pl_unique(u.data(), 0, sizeof(int), cmp_int_plain), 0u);
  EXPECT_EQ(pl_unique(u.data(), 1, sizeof(int), cmp_int_plain), 1u);
}

TEST(Sort, SearchesAndFindComparators) {
  std::vector<int32_t> v = {-5, 0, 3, 3, 9, 12};
  cmp_proc find_int = cmp2_val_get_find_proc(CMP_VT_INT_ELEM);
  ASSERT_NE(find_int, nullptr);
  for (int32_t k : {-5, 0, 9, 12}) {
    SCOPED_TRACE(k);
    const void* key = reinterpret_cast<const void*>(static_cast<intptr_t>(k));
    const int64_t i = pl_bsearch(key, v.data(), v.size(), sizeof(int32_t), find_int);
    ASSERT_GE(i, 0);
    EXPECT_EQ(v[i], k);
  }
  const void* three = reinterpret_cast<const void*>(intptr_t{3});
  const void* absent = reinterpret_cast<const void*>(intptr_t{4});
  EXPECT_EQ(pl_bsearch(absent, v.data(), v.size(), sizeof(int32_t), find_int), -1);
  EXPECT_EQ(pl_bsearch(absent, v.data(), 0, sizeof(int32_t), find_int), -1);
  EXPECT_EQ(pl_lfind(three, v.data(), v.size(), sizeof(int32_t), find_int), 2);
  EXPECT_EQ(pl_lfind(absent, v.data(), v.size(), sizeof(int32_t), find_int), -1);
  EXPECT_EQ(pl_lcount(three, v.data(), v.size(), sizeof(int32_t), find_int), 2u);

  std::vector<uint64_t> u64 = {1, 1ull << 40, ~0ull};
  EXPECT_EQ(pl_bsearch(reinterpret_cast<const void*>(uintptr_t{1} << 40), u64.data(), 3, 8,
                       cmp2_val_get_find_proc(CMP_VT_U64_ELEM)),
            1);
  std::vector<uint8_t> u8 = {200, 3, 77, 3};
  vec_u8_sort_raw(u8.data(), u8.size());
  EXPECT_EQ(u8, (std::vector<uint8_t>{3, 3, 77, 200}));
  EXPECT_EQ(pl_bsearch(reinterpret_cast<const void*>(uintptr_t{0x1c8}), u8.data(), 4, 1,
                       cmp2_val_get_find_proc(CMP_VT_U8_ELEM)),
            3);  // only the key's low byte (200) counts

  EXPECT_EQ(cmp2_val_get_find_proc(CMP_VT_INT), nullptr);  // a by-value id has none
  EXPECT_EQ(cmp2_val_get_find_proc(CMP_VT_U16_ELEM), nullptr);
}

TEST(Sort, RawSortsAndSearchesOfTextsRecordsAndPointers) {
  char a[] = "pear", b[] = "apple", c[] = "fig";
  char* texts[] = {a, b, c};
  strv_sort_raw(texts, 3);
  EXPECT_STREQ(texts[0], "apple");
  EXPECT_STREQ(texts[2], "pear");
  EXPECT_EQ(strv_bsearch_raw(texts, 3, "fig"), 1);
  EXPECT_EQ(strv_bsearch_raw(texts, 3, "kiwi"), -1);

  struct named {
    const char* name;
    int v;
  } r1{"zeta", 1}, r2{"alpha", 2}, r3{"mid", 3};
  void* recs[] = {&r1, &r2, &r3};
  recv_sort_raw(recs, 3);
  EXPECT_EQ(static_cast<named*>(recs[0])->v, 2);
  EXPECT_EQ(static_cast<named*>(recs[2])->v, 1);
  EXPECT_EQ(recv_bsearch_raw(recs, 3, "mid"), 1);
  EXPECT_EQ(recv_bsearch_raw(recs, 3, "beta"), -1);

  int cells[3];
  void* ptrs[] = {&cells[2], &cells[0], &cells[1]};
  ptrv_sort_raw(ptrs, 3);
  EXPECT_EQ(ptrs[0], &cells[0]);
  EXPECT_EQ(ptrs[2], &cells[2]);
  EXPECT_EQ(pl_bsearch(&cells[1], ptrs, 3, sizeof(void*), cmp2_val_get_find_proc(CMP_VT_PTR_ELEM)),
            1);
  (void)by_u8;
}

}  // namespace

namespace {

class SortNoMemory : public testing::Test {
 protected:
  static void SetUpTestSuite() { alloc_fail::install(); }
};

// Without temporary storage TimSort gives -1 and keeps every element; under 32 elements it needs
// none; the quicksorts never allocate; the distinctness test reports that it could not check.
TEST_F(SortNoMemory, TimSortFailsCleanlyAndSmallArraysNeedNoHeap) {
  std::vector<int> big = random_ints(500, 1000, 5), small = random_ints(31, 1000, 6);
  std::vector<int> big_sorted = big;
  std::sort(big_sorted.begin(), big_sorted.end());
  std::vector<int> q = big;
  {
    alloc_fail::scope no_heap(0, true);
    EXPECT_EQ(pl_sort_tim(big.data(), big.size(), sizeof(int), by_int, nullptr), -1);
    EXPECT_EQ(pl_sort_tim(small.data(), small.size(), sizeof(int), by_int, nullptr), 0);
    pl_qsort(q.data(), q.size(), sizeof(int), cmp_int_plain);
    EXPECT_EQ(pl_is_distinct(big.data(), big.size(), sizeof(int), cmp_int_plain), -1);
  }
  EXPECT_TRUE(std::is_sorted(small.begin(), small.end()));
  EXPECT_EQ(q, big_sorted);
  std::sort(big.begin(), big.end());
  EXPECT_EQ(big, big_sorted);
}

}  // namespace
