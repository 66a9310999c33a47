// Cost of the log call, each against a reference in the same run:
// - a call filtered out by level (through the LOG* shorthand, and as a direct log2_printf call)
//   against an empty function call that takes the same arguments;
// - an emitted console line (default display flags, coloured) against a plain fprintf of the same
//   text, both with standard error sent to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "libpal/env/clock.h"
#include "liblog/liblog.h"

namespace {

__attribute__((noinline)) int empty_call(log_ctx* ctx, int flags, const char* tag,
                                         const char* file, int line, const char* func,
                                         const char* fmt, ...) {
  asm volatile("" ::: "memory");
  return ctx ? flags : line;
}

void BM_LogFilteredOut(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(LOGV("bench", "request %d done in %d ms\n", i, i * 3));
    ++i;
  }
}
BENCHMARK(BM_LogFilteredOut);

// The same call without the call-site gate: the gate is tested inside log2_printf.
void BM_Log2PrintfFilteredOut(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(log2_printf(nullptr, LV_VERB, "bench", __FILE__, __LINE__, __func__,
                                         "request %d done in %d ms\n", i, i * 3));
    ++i;
  }
}
BENCHMARK(BM_Log2PrintfFilteredOut);

void BM_EmptyCall(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(empty_call(nullptr, LV_VERB, "bench", __FILE__, __LINE__, __func__,
                                        "request %d done in %d ms\n", i, i * 3));
    ++i;
  }
}
BENCHMARK(BM_EmptyCall);

// Standard error goes to /dev/null while the benchmark runs.
class stderr_to_null {
 public:
  stderr_to_null() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~stderr_to_null() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

void BM_LogConsoleLine(benchmark::State& st) {
  stderr_to_null guard;
  int i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(LOGE("bench", "request %d done in %d ms\n", i, i * 3));
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LogConsoleLine);

void BM_FprintfSameLine(benchmark::State& st) {
  stderr_to_null guard;
  const time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  const unsigned tid = os_gettid();
  int i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(std::fprintf(
        stderr, "\33[01;31m%02d:%02d:%02d [%u] %s(): request %d done in %d ms\n\33[0m",
        tm.tm_hour, tm.tm_min, tm.tm_sec, tid, __func__, i, i * 3));
    std::fflush(stderr);
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FprintfSameLine);

}  // namespace

BENCHMARK_MAIN();
