// The hash map against std::unordered_map (insert, lookup, delete, churn) and the library sort
// against std::sort (random, sorted and adversarial input), in this process, taking turns over
// rounds (bench_rounds.h); each figure is the ratio of the times per item.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench_util.h"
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

using qv_bench::side;

// Rounds of a container or sort row: n passes, each set up, timed and taken down; the round's
// cost is the timed part's seconds per item.
template <typename Setup, typename Timed, typename Teardown>
double passes(int n, double items, Setup setup, Timed timed, Teardown teardown) {
  double secs = 0;
  for (int i = 0; i < n; ++i) {
    setup();
    const auto t0 = qv_bench::clk::now();
    timed();
    secs += qv_bench::seconds_since(t0);
    teardown();
  }
  return secs / (n * items);
}

constexpr int kPasses = 8;
const char* const kKindText[] = {"integer keys", "text keys"};

template <int Kind>
void BM_Insert(benchmark::State& st) {
  const auto& k = keys<Kind>();
  dict* d = nullptr;
  std_map<Kind>* m = nullptr;
  const std::string what = std::string("dict insert, ") + kKindText[Kind] + ", vs unordered_map";
  qv_bench::compare(
      st, {.what = what.c_str(), .rounds = 7},
      side{"dict",
           [&] {
             return passes(
                 kPasses, kKeys, [&] { d = new_dict<Kind>(); },
                 [&] {
                   for (const auto& key : k) benchmark::DoNotOptimize(dict_put(d, key_of(key), nullptr));
                 },
                 [&] { dict_exit(d); });
           }},
      side{"std", [&] {
             return passes(
                 kPasses, kKeys, [&] { m = new std_map<Kind>; },
                 [&] {
                   for (const auto& key : k) m->emplace(key, nullptr);
                 },
                 [&] { delete m; });
           }});
}

template <int Kind>
void BM_Lookup(benchmark::State& st) {
  const auto& k = keys<Kind>();
  dict* d = new_dict<Kind>();
  for (const auto& key : k) (void)dict_put(d, key_of(key), d);
  std_map<Kind> m;
  for (const auto& key : k) m.emplace(key, &m);
  const auto none = [] {};
  const std::string what = std::string("dict lookup, ") + kKindText[Kind] + ", vs unordered_map";
  qv_bench::compare(
      st, {.what = what.c_str(), .rounds = 7},
      side{"dict",
           [&] {
             return passes(
                 kPasses, kKeys, none,
                 [&] {
                   for (const auto& key : k)
                     benchmark::DoNotOptimize(dict_value(d, key_of(key), nullptr));
                 },
                 none);
           }},
      side{"std", [&] {
             return passes(
                 kPasses, kKeys, none,
                 [&] {
                   for (const auto& key : k) benchmark::DoNotOptimize(m.find(key));
                 },
                 none);
           }});
  dict_exit(d);
}

template <int Kind>
void BM_Delete(benchmark::State& st) {
  const auto& k = keys<Kind>();
  dict* d = nullptr;
  std_map<Kind>* m = nullptr;
  const std::string what = std::string("dict delete, ") + kKindText[Kind] + ", vs unordered_map";
  qv_bench::compare(
      st, {.what = what.c_str(), .rounds = 7},
      side{"dict",
           [&] {
             return passes(
                 kPasses, kKeys,
                 [&] {
                   d = new_dict<Kind>();
                   for (const auto& key : k) (void)dict_put(d, key_of(key), nullptr);
                 },
                 [&] {
                   for (const auto& key : k) benchmark::DoNotOptimize(dict_del(d, key_of(key)));
                 },
                 [&] { dict_exit(d); });
           }},
      side{"std", [&] {
             return passes(
                 kPasses, kKeys,
                 [&] {
                   m = new std_map<Kind>;
                   for (const auto& key : k) m->emplace(key, nullptr);
                 },
                 [&] {
                   for (const auto& key : k) benchmark::DoNotOptimize(m->erase(key));
                 },
                 [&] { delete m; });
           }});
}

// Steady churn: 1024 live keys, each step stores a new key and deletes the oldest.
constexpr size_t kLive = 1024;

template <int Kind>
void BM_Churn(benchmark::State& st) {
  const auto& k = keys<Kind>();
  dict* d = new_dict<Kind>();
  for (size_t i = 0; i < kLive; i++) (void)dict_put(d, key_of(k[i]), nullptr);
  std_map<Kind> m;
  for (size_t i = 0; i < kLive; i++) m.emplace(k[i], nullptr);
  size_t dh = kLive, mh = kLive;
  const std::string what = std::string("dict churn, ") + kKindText[Kind] + ", vs unordered_map";
  qv_bench::compare(st, {.what = what.c_str(), .rounds = 7},
                    qv_bench::per_call("dict",
                                       [&] {
                                         (void)dict_put(d, key_of(k[dh % kKeys]), nullptr);
                                         (void)dict_del(d, key_of(k[(dh - kLive) % kKeys]));
                                         benchmark::DoNotOptimize(
                                             dict_value(d, key_of(k[(dh + 7) % kKeys]), nullptr));
                                         dh++;
                                       }),
                    qv_bench::per_call("std", [&] {
                      m.emplace(k[mh % kKeys], nullptr);
                      m.erase(k[(mh - kLive) % kKeys]);
                      benchmark::DoNotOptimize(m.find(k[(mh + 7) % kKeys]));
                      mh++;
                    }));
  dict_exit(d);
}

#define CONTAINER_BENCH(name)                                                              \
  BENCHMARK_TEMPLATE(BM_##name, 0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond); \
  BENCHMARK_TEMPLATE(BM_##name, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond)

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

const char* const kInputText[] = {"random", "sorted", "adversarial"};

// The library sort against std::sort with the same comparator function (one indirect call per
// comparison) and with the inlined default order; the library sort's deepest stack on the
// adversarial input is shown too.
void BM_Sort(benchmark::State& st) {
  const int kind = static_cast<int>(st.range(0));
  const auto input = make_input(kind, sort_size(kind));
  const double n = static_cast<double>(input.size());
  const int reps = kind == 2 ? 64 : 4;
  std::vector<int> v;
  const auto copy = [&] { v = input; };
  const auto none = [] {};
  int (*volatile fn)(const void*, const void*) = cmp_int;
  g_low_sp = UINTPTR_MAX;
  g_high_sp = 0;
  const std::string what = std::string("sort, ") + kInputText[kind] + " input, vs";
  qv_bench::compare(
      st, {.what = what.c_str(), .rounds = 7},
      {side{"pl_qsort",
            [&] {
              return passes(
                  reps, n, copy,
                  [&] { pl_qsort(v.data(), v.size(), sizeof(int), kind == 2 ? cmp_int_stack : cmp_int); },
                  none);
            }},
       side{"std_sort_same_cmp",
            [&] {
              return passes(
                  reps, n, copy,
                  [&] {
                    std::sort(v.begin(), v.end(),
                              [f = fn](const int& a, const int& b) { return f(&a, &b) < 0; });
                  },
                  none);
            }},
       side{"std_sort", [&] {
              return passes(reps, n, copy, [&] { std::sort(v.begin(), v.end()); }, none);
            }}});
  if (kind == 2) st.counters["stack_bytes"] = static_cast<double>(g_high_sp - g_low_sp);
}

// Inputs: 0 random, 1 sorted, 2 adversarial.
BENCHMARK(BM_Sort)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
