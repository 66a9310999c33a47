// Log lines to the text log file, with 1 and 8 logging threads, against fprintf of a line of the
// same length to a file (flushed per line, as the log file is) in this process, taking turns over
// rounds (bench_rounds.h). The log file's maximum size is 1 MiB, so the run crosses many size
// trims.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "liblog/liblog.h"
#include "libpal/libpal.h"

namespace {

std::string g_dir;
FILE* g_ref = nullptr;

const void* iv(intptr_t v) {
  return reinterpret_cast<const void*>(v);
}

// kLines lines a round from each of the row's threads: to the log file, against fprintf of a
// line of the same length to a file, flushed per line as the log file is. Seconds per line.
constexpr int kLines = 20000;

template <typename F>
double lines_on_threads(int threads, F line) {
  const auto t0 = qv_bench::clk::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&line] {
      for (int i = 0; i < kLines; ++i) line(i);
    });
  }
  for (std::thread& t : ts) t.join();
  return qv_bench::seconds_since(t0) / (static_cast<double>(threads) * kLines);
}

void BM_FileLine(benchmark::State& st) {
  const int threads = static_cast<int>(st.range(0));
  const std::string what = "log file line from " + std::to_string(threads) +
                           " thread(s) vs fprintf to a file";
  qv_bench::compare(
      st, {.what = what.c_str(), .rounds = 7},
      qv_bench::side{"log", [&] {
                       return lines_on_threads(threads, [](int i) {
                         benchmark::DoNotOptimize(
                             LOGI("bench", "request %d done in %d ms, status ok\n", i, i * 3));
                       });
                     }},
      qv_bench::side{"fprintf", [&] {
                       return lines_on_threads(threads, [](int i) {
                         benchmark::DoNotOptimize(std::fprintf(
                             g_ref,
                             "2026-12-14 08:00:00.000000 INFO  %d --- [main_0001] bench "
                             "BM_FprintfFileLine(): request %d done in %d ms, status ok\n",
                             4711, i, i * 3));
                         std::fflush(g_ref);
                       });
                     }});
}
BENCHMARK(BM_FileLine)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

  const int rc = qv_bench::main_with_pal(argc, argv);

  std::fclose(g_ref);
  (void)log2_exit(nullptr);
  unlink(log_path.c_str());
  unlink(ref_path.c_str());
  rmdir(g_dir.c_str());
  return rc;
}
