// Rule evaluation: a 10-clause rule set in "and" mode, every clause holding, over one million
// records of typed fields read through the value callback; reported in records per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libpal/qexpr/qexpr.h"

namespace {

struct rec {
  uint64_t level, pid, line, size;
  const char* tag;
  const char* msg;
  const char* file;
};

int get_field(const char* name, qexpr_val* out, void* user) {
  const auto* r = static_cast<const rec*>(user);
  switch (name[0]) {
    case 'l':
      *out = {name[1] == 'e' ? QEXPR_T_U8 : QEXPR_T_U32, name[1] == 'e' ? r->level : r->line,
              nullptr};
      return 0;
    case 'p':
      *out = {QEXPR_T_U32, r->pid, nullptr};
      return 0;
    case 's':
      *out = {QEXPR_T_U64, r->size, nullptr};
      return 0;
    case 't':
      *out = {QEXPR_T_STR, 0, r->tag};
      return 0;
    case 'm':
      *out = {QEXPR_T_STR, 0, r->msg};
      return 0;
    case 'f':
      *out = {QEXPR_T_STR, 0, r->file};
      return 0;
  }
  return -1;
}

constexpr const char* kRules =
    "@ rule_mode and\n"
    "level <= 6\n"
    "level >= 1\n"
    "pid != 0\n"
    "line < 100000\n"
    "size > 10\n"
    "tag == pal\n"
    "!tag == net\n"
    "msg find request\n"
    "file endswith .cc\n"
    "file glob src/*.cc|lib/*.cc\n";

void BM_QexprFilter(benchmark::State& st) {
  qexpr* h = qexpr_new(nullptr);
  char err[QEXPR_ERR_SIZE];
  if (h == nullptr || qexpr_set_rules(h, kRules, err) != 0) {
    st.SkipWithError(err);
    return;
  }
  std::vector<rec> recs;
  for (uint64_t i = 0; i < 1024; i++) {
    recs.push_back({1 + i % 6, 1000 + i, i * 7, 11 + i, "PAL", "a request was served",
                    i % 2 != 0 ? "src/a.cc" : "lib/b.cc"});
  }
  constexpr int64_t kRecords = 1000000;
  for (auto _ : st) {
    int64_t kept = 0;
    for (int64_t i = 0; i < kRecords; i++) {
      kept += qexpr_filter_drop(h, get_field, &recs[static_cast<size_t>(i) & 1023]) == 0 ? 1 : 0;
    }
    if (kept != kRecords) st.SkipWithError("a record was dropped");
    benchmark::DoNotOptimize(kept);
  }
  st.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(kRecords), benchmark::Counter::kIsIterationInvariantRate);
  (void)qexpr_free(h);
}
BENCHMARK(BM_QexprFilter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_pal(argc, argv);
}
