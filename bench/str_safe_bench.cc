// Bounded strings against the C library, taking turns over rounds (bench_rounds.h): the strict
// whole-text copy against memcpy of the same text (length known beforehand), and the strict
// formatted write against snprintf of the same format and arguments. Text lengths 16, 64 and 512
// bytes into a 4096-byte path buffer; each figure is the ratio of the times per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "libpal/string/str_safe.h"

namespace {

std::string text_of(int64_t len) {
  std::string s(static_cast<size_t>(len), 'a');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

using qv_bench::per_call;

// The strict whole-text copy against memcpy of the same text, its length known beforehand.
void BM_CopyVsMemcpy(benchmark::State& st) {
  const std::string src = text_of(st.range(0));
  char dst[4096];
  const size_t n = src.size() + 1;
  const std::string what = "strict copy of " + std::to_string(st.range(0)) + " bytes vs memcpy";
  qv_bench::compare(st, {.what = what.c_str(), .rounds = 7},
                    per_call("safecopy",
                             [&] {
                               benchmark::DoNotOptimize(src.data());
                               int r = str_safecopy(dst, sizeof dst, src.c_str());
                               benchmark::DoNotOptimize(r);
                               benchmark::ClobberMemory();
                             }),
                    per_call("memcpy", [&] {
                      benchmark::DoNotOptimize(src.data());
                      size_t len = n;
                      benchmark::DoNotOptimize(len);
                      std::memcpy(dst, src.c_str(), len);
                      benchmark::ClobberMemory();
                    }));
}

// The strict formatted write against snprintf of the same format and arguments.
void BM_SprintfVsSnprintf(benchmark::State& st) {
  const std::string name = text_of(st.range(0));
  char dst[4096];
  const std::string what =
      "strict formatted write of " + std::to_string(st.range(0)) + " bytes vs snprintf";
  qv_bench::compare(st, {.what = what.c_str(), .rounds = 7},
                    per_call("sprintf_s",
                             [&] {
                               benchmark::DoNotOptimize(name.data());
                               int r = str_sprintf_s(dst, sizeof dst, "/data/%s.%d:%08x",
                                                     name.c_str(), 42, 0xbeefu);
                               benchmark::DoNotOptimize(r);
                               benchmark::ClobberMemory();
                             }),
                    per_call("snprintf", [&] {
                      benchmark::DoNotOptimize(name.data());
                      int r = std::snprintf(dst, sizeof dst, "/data/%s.%d:%08x", name.c_str(), 42,
                                            0xbeefu);
                      benchmark::DoNotOptimize(r);
                      benchmark::ClobberMemory();
                    }));
}

}  // namespace

BENCHMARK(BM_CopyVsMemcpy)->Arg(16)->Arg(64)->Arg(512)->Iterations(1)->UseManualTime();
BENCHMARK(BM_SprintfVsSnprintf)->Arg(16)->Arg(64)->Arg(512)->Iterations(1)->UseManualTime();

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
