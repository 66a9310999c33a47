// Bounded strings against the C library in the same run: the strict whole-text copy against memcpy
// of the same text (length known beforehand), and the strict formatted write against snprintf of
// the same format and arguments. Text lengths 16, 64 and 512 bytes into a 4096-byte path buffer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/string/str_safe.h"

namespace {

std::string text_of(int64_t len) {
  std::string s(static_cast<size_t>(len), 'a');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

void BM_str_safecopy(benchmark::State& st) {
  std::string src = text_of(st.range(0));
  char dst[4096];
  for (auto _ : st) {
    benchmark::DoNotOptimize(src.data());
    int r = str_safecopy(dst, sizeof dst, src.c_str());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_memcpy(benchmark::State& st) {
  std::string src = text_of(st.range(0));
  char dst[4096];
  size_t n = src.size() + 1;
  for (auto _ : st) {
    benchmark::DoNotOptimize(src.data());
    benchmark::DoNotOptimize(n);
    std::memcpy(dst, src.c_str(), n);
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_str_sprintf_s(benchmark::State& st) {
  std::string name = text_of(st.range(0));
  char dst[4096];
  for (auto _ : st) {
    benchmark::DoNotOptimize(name.data());
    int r = str_sprintf_s(dst, sizeof dst, "/data/%s.%d:%08x", name.c_str(), 42, 0xbeefu);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

void BM_snprintf(benchmark::State& st) {
  std::string name = text_of(st.range(0));
  char dst[4096];
  for (auto _ : st) {
    benchmark::DoNotOptimize(name.data());
    int r = std::snprintf(dst, sizeof dst, "/data/%s.%d:%08x", name.c_str(), 42, 0xbeefu);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_memcpy)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_str_safecopy)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_snprintf)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(BM_str_sprintf_s)->Arg(16)->Arg(64)->Arg(512);

BENCHMARK_MAIN();
