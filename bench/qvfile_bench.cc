// Buffered streams against the C library's streams in this process, taking turns over rounds
// (bench_rounds.h): short lines written to a file, and lines read back from one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_util.h"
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

void write_sample() {
  FILE* f = fopen(kPath, "we");
  for (int i = 0; i < 20000; i++) fwrite(kLine, 1, sizeof kLine - 1, f);
  fclose(f);
}

// Short lines written to a file through a buffered stream against fwrite: time per line.
void BM_WriteLines(benchmark::State& state) {
  start();
  qvfile_handle* qf = qvopen(kPath, "w", 0x20);
  FILE* f = fopen((std::string(kPath) + ".c").c_str(), "we");
  qv_bench::compare(state, {.what = "lines written, buffered stream vs fwrite", .rounds = 7},
                    qv_bench::per_call("qvwrite",
                                       [&] {
                                         benchmark::DoNotOptimize(
                                             qvwrite(kLine, 1, sizeof kLine - 1, qf));
                                       }),
                    qv_bench::per_call("fwrite", [&] {
                      benchmark::DoNotOptimize(fwrite(kLine, 1, sizeof kLine - 1, f));
                    }));
  (void)qvclose(qf);
  fclose(f);
  unlink((std::string(kPath) + ".c").c_str());
}
BENCHMARK(BM_WriteLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kNanosecond);

// 20,000 lines read back from a file, opened and closed each time: against fgets.
void BM_ReadLines(benchmark::State& state) {
  start();
  write_sample();
  char buf[1024];
  qv_bench::compare(state, {.what = "lines read, buffered stream vs fgets", .rounds = 7},
                    qv_bench::per_call("qvgets",
                                       [&] {
                                         qvfile_handle* f = qvopen(kPath, "r", 0);
                                         int n = 0;
                                         while (qvgets(buf, sizeof buf, f) != nullptr) n++;
                                         (void)qvclose(f);
                                         benchmark::DoNotOptimize(n);
                                       }),
                    qv_bench::per_call("fgets", [&] {
                      FILE* f = fopen(kPath, "re");
                      int n = 0;
                      while (fgets(buf, sizeof buf, f) != nullptr) n++;
                      fclose(f);
                      benchmark::DoNotOptimize(n);
                    }));
  unlink(kPath);
}
BENCHMARK(BM_ReadLines)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qv_bench::main_with_pal(argc, argv); }
