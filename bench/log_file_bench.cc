// Log lines per second to the text log file, with 1 and 8 logging threads, against fprintf of a
// line of the same length to a file (flushed per line, as the log file is) in the same run. The log
// file's maximum size is 1 MiB, so the run crosses many size trims.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "liblog/liblog.h"
#include "libpal/libpal.h"

namespace {

std::string g_dir;
FILE* g_ref = nullptr;

const void* iv(intptr_t v) {
  return reinterpret_cast<const void*>(v);
}

void BM_LogFileLine(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(LOGI("bench", "request %d done in %d ms, status ok\n", i, i * 3));
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_LogFileLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_FprintfFileLine(benchmark::State& st) {
  int i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        std::fprintf(g_ref,
                     "2026-12-14 08:00:00.000000 INFO  %d --- [main_0001] bench "
                     "BM_FprintfFileLine(): request %d done in %d ms, status ok\n",
                     4711, i, i * 3));
    std::fflush(g_ref);
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FprintfFileLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (pl_init() != 0) return 1;
  char tmpl[] = "/tmp/log_file_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  const std::string log_path = g_dir + "/bench.log";
  const std::string ref_path = g_dir + "/ref.log";
  (void)log2_ioctl(nullptr, LOG_IOC_CONSOLE_ON, iv(0), 0);
  if (log2_ioctl(nullptr, LOG_IOC_FILE_OPEN, log_path.c_str(), 0) != 0) return 1;
  (void)log2_ioctl(nullptr, LOG_IOC_FILE_ON, iv(1), 0);
  (void)log2_ioctl(nullptr, LOG_IOC_FILE_MAX_SIZE, iv(1 << 20), 0);
  g_ref = std::fopen(ref_path.c_str(), "we");
  if (g_ref == nullptr) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::fclose(g_ref);
  (void)log2_exit(nullptr);
  unlink(log_path.c_str());
  unlink(ref_path.c_str());
  rmdir(g_dir.c_str());
  return 0;
}
