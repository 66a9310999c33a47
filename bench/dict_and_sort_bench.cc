// The hash map against std::unordered_map (insert, lookup, delete, churn) and the library sort
// against std::sort (random, sorted and adversarial input), measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libpal/basic/dict.h"
#include "libpal/basic/sort.h"

namespace {

constexpr size_t kKeys = 1 << 16;

std::vector<uintptr_t> int_keys() {
  std::mt19937_64 rng(1);
  std::vector<uintptr_t> k(kKeys);
  for (auto& x : k) x = (rng() | 1) & 0xffffffffffffull;
  return k;
}

std::vector<std::string> text_keys() {
  std::vector<std::string> k(kKeys);
  for (size_t i = 0; i < kKeys; i++) k[i] = "/srv/share/file_" + std::to_string(i * 7919);
  return k;
}

const void* key_of(uintptr_t k) {
  return reinterpret_cast<const void*>(k);
}
const void* key_of(const std::string& k) {
  return k.c_str();
}

// Key sets: 0 integers (pointer keys), 1 texts.
template <int Kind>
const auto& keys() {
  if constexpr (Kind == 0) {
    static const auto k = int_keys();
    return k;
  } else {
    static const auto k = text_keys();
    return k;
  }
}

template <int Kind>
dict* new_dict() {
  return dict_new_flags(Kind == 0 ? 0 : PL_MAP_F_KEY_STR);
}

template <int Kind>
using std_map = std::conditional_t<Kind == 0, std::unordered_map<uintptr_t, void*>,
                                   std::unordered_map<std::string_view, void*>>;

template <int Kind>
void BM_DictInsert(benchmark::State& st) {
  const auto& k = keys<Kind>();
  for (auto _ : st) {
    dict* d = new_dict<Kind>();
    for (const auto& key : k) benchmark::DoNotOptimize(dict_put(d, key_of(key), nullptr));
    st.PauseTiming();
    dict_exit(d);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

template <int Kind>
void BM_StdInsert(benchmark::State& st) {
  const auto& k = keys<Kind>();
  for (auto _ : st) {
    auto* m = new std_map<Kind>;
    for (const auto& key : k) m->emplace(key, nullptr);
    st.PauseTiming();
    delete m;
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

template <int Kind>
void BM_DictLookup(benchmark::State& st) {
  const auto& k = keys<Kind>();
  dict* d = new_dict<Kind>();
  for (const auto& key : k) (void)dict_put(d, key_of(key), d);
  for (auto _ : st)
    for (const auto& key : k) benchmark::DoNotOptimize(dict_value(d, key_of(key), nullptr));
  st.SetItemsProcessed(st.iterations() * kKeys);
  dict_exit(d);
}

template <int Kind>
void BM_StdLookup(benchmark::State& st) {
  const auto& k = keys<Kind>();
  std_map<Kind> m;
  for (const auto& key : k) m.emplace(key, &m);
  for (auto _ : st)
    for (const auto& key : k) benchmark::DoNotOptimize(m.find(key));
  st.SetItemsProcessed(st.iterations() * kKeys);
}

template <int Kind>
void BM_DictDelete(benchmark::State& st) {
  const auto& k = keys<Kind>();
  for (auto _ : st) {
    st.PauseTiming();
    dict* d = new_dict<Kind>();
    for (const auto& key : k) (void)dict_put(d, key_of(key), nullptr);
    st.ResumeTiming();
    for (const auto& key : k) benchmark::DoNotOptimize(dict_del(d, key_of(key)));
    st.PauseTiming();
    dict_exit(d);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

template <int Kind>
void BM_StdDelete(benchmark::State& st) {
  const auto& k = keys<Kind>();
  for (auto _ : st) {
    st.PauseTiming();
    auto* m = new std_map<Kind>;
    for (const auto& key : k) m->emplace(key, nullptr);
    st.ResumeTiming();
    for (const auto& key : k) benchmark::DoNotOptimize(m->erase(key));
    st.PauseTiming();
    delete m;
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kKeys);
}

// Steady churn: 1024 live keys, each step stores a new key and deletes the oldest.
constexpr size_t kLive = 1024;

template <int Kind>
void BM_DictChurn(benchmark::State& st) {
  const auto& k = keys<Kind>();
  dict* d = new_dict<Kind>();
  for (size_t i = 0; i < kLive; i++) (void)dict_put(d, key_of(k[i]), nullptr);
  size_t head = kLive;
  for (auto _ : st) {
    (void)dict_put(d, key_of(k[head % kKeys]), nullptr);
    (void)dict_del(d, key_of(k[(head - kLive) % kKeys]));
    benchmark::DoNotOptimize(dict_value(d, key_of(k[(head + 7) % kKeys]), nullptr));
    head++;
  }
  st.SetItemsProcessed(st.iterations());
  dict_exit(d);
}

template <int Kind>
void BM_StdChurn(benchmark::State& st) {
  const auto& k = keys<Kind>();
  std_map<Kind> m;
  for (size_t i = 0; i < kLive; i++) m.emplace(k[i], nullptr);
  size_t head = kLive;
  for (auto _ : st) {
    m.emplace(k[head % kKeys], nullptr);
    m.erase(k[(head - kLive) % kKeys]);
    benchmark::DoNotOptimize(m.find(k[(head + 7) % kKeys]));
    head++;
  }
  st.SetItemsProcessed(st.iterations());
}

#define CONTAINER_BENCH(name)           \
  BENCHMARK_TEMPLATE(BM_Dict##name, 0); \
  BENCHMARK_TEMPLATE(BM_Std##name, 0);  \
  BENCHMARK_TEMPLATE(BM_Dict##name, 1); \
  BENCHMARK_TEMPLATE(BM_Std##name, 1)

CONTAINER_BENCH(Insert);
CONTAINER_BENCH(Lookup);
CONTAINER_BENCH(Delete);
CONTAINER_BENCH(Churn);

// ---- sorting ----

uintptr_t g_low_sp, g_high_sp;

inline void note_stack() {
  volatile char marker;
  const auto sp = reinterpret_cast<uintptr_t>(&marker);
  if (sp < g_low_sp) g_low_sp = sp;
  if (sp > g_high_sp) g_high_sp = sp;
}

int cmp_int(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int cmp_int_stack(const void* a, const void* b) {
  note_stack();
  return cmp_int(a, b);
}

// An input built against the three-way quicksort: the comparator fixes the values of elements as
// late as possible so that every pivot is a poor one; the values it fixed are the input.
struct adversary {
  std::vector<int> val;
  int gas, nsolid = 0, candidate = 0;
};
adversary* g_adv;

int adversary_cmp(const void* a, const void* b) {
  adversary& s = *g_adv;
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  if (s.val[x] == s.gas && s.val[y] == s.gas) s.val[x == s.candidate ? x : y] = s.nsolid++;
  if (s.val[x] == s.gas)
    s.candidate = x;
  else if (s.val[y] == s.gas)
    s.candidate = y;
  return s.val[x] - s.val[y];
}

std::vector<int> make_input(int kind, size_t n) {
  std::vector<int> v(n);
  if (kind == 0) {
    std::mt19937 rng(7);
    for (auto& x : v) x = static_cast<int>(rng());
  } else if (kind == 1) {
    for (size_t i = 0; i < n; i++) v[i] = static_cast<int>(i);
  } else {
    adversary s;
    s.gas = static_cast<int>(n);
    s.val.assign(n, s.gas);
    std::vector<int> idx(n);
    for (size_t i = 0; i < n; i++) idx[i] = static_cast<int>(i);
    g_adv = &s;
    pl_qsort(idx.data(), n, sizeof(int), adversary_cmp);
    v = s.val;
  }
  return v;
}

size_t sort_size(int kind) {
  return kind == 2 ? 8192 : 1 << 20;
}

void BM_PlQsort(benchmark::State& st) {
  const int kind = static_cast<int>(st.range(0));
  const auto input = make_input(kind, sort_size(kind));
  std::vector<int> v;
  g_low_sp = UINTPTR_MAX;
  g_high_sp = 0;
  for (auto _ : st) {
    st.PauseTiming();
    v = input;
    st.ResumeTiming();
    pl_qsort(v.data(), v.size(), sizeof(int), kind == 2 ? cmp_int_stack : cmp_int);
  }
  if (kind == 2) st.counters["stack_bytes"] = static_cast<double>(g_high_sp - g_low_sp);
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(input.size()));
}

// std::sort with the same comparator function (one indirect call per comparison), and with the
// inlined default order.
void BM_StdSortSameCmp(benchmark::State& st) {
  const int kind = static_cast<int>(st.range(0));
  const auto input = make_input(kind, sort_size(kind));
  std::vector<int> v;
  int (*volatile fn)(const void*, const void*) = cmp_int;
  for (auto _ : st) {
    st.PauseTiming();
    v = input;
    st.ResumeTiming();
    std::sort(v.begin(), v.end(), [f = fn](const int& a, const int& b) { return f(&a, &b) < 0; });
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(input.size()));
}

void BM_StdSort(benchmark::State& st) {
  const int kind = static_cast<int>(st.range(0));
  const auto input = make_input(kind, sort_size(kind));
  std::vector<int> v;
  for (auto _ : st) {
    st.PauseTiming();
    v = input;
    st.ResumeTiming();
    std::sort(v.begin(), v.end());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(input.size()));
}

// Inputs: 0 random, 1 sorted, 2 adversarial.
BENCHMARK(BM_PlQsort)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSortSameCmp)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdSort)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
