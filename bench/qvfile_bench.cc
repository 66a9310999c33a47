// Buffered streams against the C library's streams in the same run: short lines written to a
// file, and lines read back from one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "libpal/libpal.h"
#include "libpal/os/os_fd.h"
#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"

namespace {

const char kLine[] = "2026-07-14 10:11:12.123456 INFO  4242 --- [main_1a2b_4242] pal some log text here\n";
const char kPath[] = "/tmp/qvfile_bench.txt";

void start() {
  (void)pl_init();
  (void)pl_file_init();
  (void)qvfile_init();
}

void BM_qvwrite_lines(benchmark::State& state) {
  start();
  qvfile_handle* f = qvopen(kPath, "w", 0x20);
  for (auto _ : state) benchmark::DoNotOptimize(qvwrite(kLine, 1, sizeof kLine - 1, f));
  (void)qvclose(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof kLine - 1));
}
BENCHMARK(BM_qvwrite_lines);

void BM_fwrite_lines(benchmark::State& state) {
  FILE* f = fopen(kPath, "we");
  for (auto _ : state) benchmark::DoNotOptimize(fwrite(kLine, 1, sizeof kLine - 1, f));
  fclose(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof kLine - 1));
}
BENCHMARK(BM_fwrite_lines);

void write_sample() {
  FILE* f = fopen(kPath, "we");
  for (int i = 0; i < 20000; i++) fwrite(kLine, 1, sizeof kLine - 1, f);
  fclose(f);
}

void BM_qvgets_lines(benchmark::State& state) {
  start();
  write_sample();
  char buf[1024];
  for (auto _ : state) {
    qvfile_handle* f = qvopen(kPath, "r", 0);
    int n = 0;
    while (qvgets(buf, sizeof buf, f) != nullptr) n++;
    (void)qvclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 20000);
}
BENCHMARK(BM_qvgets_lines);

void BM_fgets_lines(benchmark::State& state) {
  write_sample();
  char buf[1024];
  for (auto _ : state) {
    FILE* f = fopen(kPath, "re");
    int n = 0;
    while (fgets(buf, sizeof buf, f) != nullptr) n++;
    fclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 20000);
  unlink(kPath);
}
BENCHMARK(BM_fgets_lines);

}  // namespace

BENCHMARK_MAIN();
