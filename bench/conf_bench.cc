// Configuration files: loading an ini file of 10,000 keys (100 sections of 100 keys, and one
// section of 10,000 keys), against reading the same file line by line with fgets in this process,
// taking turns over rounds (bench_rounds.h); plus a lookup of every key and a save of the loaded
// file, which have no reference.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "libconf/conf.h"
#include "libpal/libpal.h"
#include "libpal/vfile/qvfile_drv.h"

namespace {

std::string make_file(int sections, int keys_per_section) {
  static int n = 0;
  const std::string path =
      "/tmp/conf_bench_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ".ini";
  FILE* f = fopen(path.c_str(), "we");
  for (int s = 0; s < sections; ++s) {
    fprintf(f, "; section %d\n[section_%d]\n", s, s);
    for (int k = 0; k < keys_per_section; ++k) {
      fprintf(f, "key_%d = value number %d of section %d\n", k, k, s);
    }
    fputc('\n', f);
  }
  fclose(f);
  return path;
}

struct bench_file {
  std::string path;
  bench_file(int sections, int keys) : path(make_file(sections, keys)) {}
  ~bench_file() { unlink(path.c_str()); }
};

// Loading the file (arg: 100 sections of 100 keys, or one section of 10,000) against reading the
// same file line by line with fgets, in this process, taking turns over rounds.
void BM_conf_load(benchmark::State& st) {
  bench_file file(static_cast<int>(st.range(0)), static_cast<int>(10000 / st.range(0)));
  const std::string what = "ini load of " + std::to_string(st.range(0)) +
                           " section(s), 10,000 keys, vs fgets of its lines";
  qv_bench::compare(st, {.what = what.c_str(), .rounds = 7},
                    qv_bench::per_call("load",
                                       [&] {
                                         conf_handle* h = conf_load(file.path.c_str());
                                         if (h == nullptr) qv_bench::die("load failed");
                                         benchmark::DoNotOptimize(h);
                                         conf_free(h);
                                       }),
                    qv_bench::per_call("fgets", [&] {
                      char line[1024];
                      FILE* f = fopen(file.path.c_str(), "re");
                      size_t bytes = 0;
                      while (fgets(line, sizeof line, f) != nullptr) bytes += std::string(line).size();
                      fclose(f);
                      benchmark::DoNotOptimize(bytes);
                    }));
}

void BM_conf_get_every_key(benchmark::State& st) {
  bench_file file(100, 100);
  conf_handle* h = conf_load(file.path.c_str());
  for (auto _ : st) {
    char key[64];
    for (int s = 0; s < 100; ++s) {
      for (int k = 0; k < 100; ++k) {
        snprintf(key, sizeof key, "section_%d:key_%d", s, k);
        benchmark::DoNotOptimize(conf_get(h, key, nullptr));
      }
    }
  }
  conf_free(h);
  st.SetItemsProcessed(st.iterations() * 10000);
}

void BM_conf_save(benchmark::State& st) {
  bench_file file(100, 100);
  conf_handle* h = conf_load(file.path.c_str());
  for (auto _ : st) {
    if (conf_save(h) != 0) st.SkipWithError("save failed");
  }
  conf_free(h);
  st.SetItemsProcessed(st.iterations() * 10000);
}

BENCHMARK(BM_conf_load)->Arg(100)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_conf_get_every_key)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_conf_save)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)pl_init();
  (void)qvfile_init();
  return qv_bench::main_with_pal(argc, argv);
}
