// Cost of the log call, each against a reference in this process, taking turns over rounds
// (bench_rounds.h; the figures are ratios of the times per call):
// - a call filtered out by level (through the LOG* shorthand, and as a direct log2_printf call)
//   against an empty function call that takes the same arguments;
// - an emitted console line (default display flags, coloured) against a plain fprintf of the same
//   text, both with standard error sent to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "bench_util.h"
#include "libpal/env/clock.h"
#include "liblog/liblog.h"

namespace {

__attribute__((noinline)) int empty_call(log_ctx* ctx, int flags, const char* tag,
                                         const char* file, int line, const char* func,
                                         const char* fmt, ...) {
  asm volatile("" ::: "memory");
  return ctx ? flags : line;
}

using qv_bench::per_call;

int g_i = 0;

qv_bench::side empty_side() {
  return per_call("empty_call", [] {
    benchmark::DoNotOptimize(empty_call(nullptr, LV_VERB, "bench", __FILE__, __LINE__, __func__,
                                        "request %d done in %d ms\n", g_i, g_i * 3));
    ++g_i;
  });
}

// A call filtered out by level, through the shorthand (the call-site gate) and as a direct call
// (the gate tested inside log2_printf), against an empty call taking the same arguments.
void BM_LogFilteredOut(benchmark::State& st) {
  qv_bench::compare(st, {.what = "log call filtered out (shorthand) vs an empty call", .rounds = 7},
                    per_call("LOGV",
                             [] {
                               benchmark::DoNotOptimize(
                                   LOGV("bench", "request %d done in %d ms\n", g_i, g_i * 3));
                               ++g_i;
                             }),
                    empty_side());
}
BENCHMARK(BM_LogFilteredOut)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);

void BM_Log2PrintfFilteredOut(benchmark::State& st) {
  qv_bench::compare(st, {.what = "log2_printf filtered out vs an empty call", .rounds = 7},
                    per_call("log2_printf",
                             [] {
                               benchmark::DoNotOptimize(log2_printf(
                                   nullptr, LV_VERB, "bench", __FILE__, __LINE__, __func__,
                                   "request %d done in %d ms\n", g_i, g_i * 3));
                               ++g_i;
                             }),
                    empty_side());
}
BENCHMARK(BM_Log2PrintfFilteredOut)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);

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

// An emitted console line (default display flags, coloured) against a plain fprintf of the same
// text, standard error on /dev/null.
void BM_LogConsoleLine(benchmark::State& st) {
  stderr_to_null guard;
  const time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  const unsigned tid = os_gettid();
  qv_bench::compare(
      st, {.what = "console log line vs fprintf of the same line", .rounds = 7},
      per_call("LOGE",
               [] {
                 benchmark::DoNotOptimize(LOGE("bench", "request %d done in %d ms\n", g_i, g_i * 3));
                 ++g_i;
               }),
      per_call("fprintf", [&] {
        benchmark::DoNotOptimize(std::fprintf(
            stderr, "\33[01;31m%02d:%02d:%02d [%u] %s(): request %d done in %d ms\n\33[0m",
            tm.tm_hour, tm.tm_min, tm.tm_sec, tid, __func__, g_i, g_i * 3));
        std::fflush(stderr);
        ++g_i;
      }));
}
BENCHMARK(BM_LogConsoleLine)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
