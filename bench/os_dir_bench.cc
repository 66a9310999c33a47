// The sorted breadth-first directory walk (what the recursive listing job drives) over a tree of
// 100,000 entries, against std::filesystem::recursive_directory_iterator collecting the paths
// plus one sort of them, in this process, taking turns over rounds (bench_rounds.h). A second
// reference also takes each entry's own stat record, which the walk always reports. The tree is
// built under /tmp before the runs and removed afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "libpal/libpal.h"
#include "libpal/os/os_dir.h"

namespace {

// 10 top directories, 10 subdirectories in each, 999 files in each of those: 100,000 entries.
constexpr int kTop = 10;
constexpr int kSub = 10;
constexpr int kFiles = 999;

std::string g_root;

bool build_tree() {
  char tmpl[] = "/tmp/qv_dirbench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  for (int i = 0; i < kTop; ++i) {
    const std::string top = g_root + "/top" + std::to_string(i);
    if (mkdir(top.c_str(), 0755) != 0) return false;
    for (int j = 0; j < kSub; ++j) {
      const std::string sub = top + "/sub" + std::to_string(j);
      if (mkdir(sub.c_str(), 0755) != 0) return false;
      for (int k = 0; k < kFiles; ++k) {
        // Names in a scrambled order, so that the sort has work to do.
        const std::string f = sub + "/f" + std::to_string((k * 7919) % kFiles);
        const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        close(fd);
      }
    }
  }
  return true;
}

int rm_entry(const char* p, const struct stat*, int, struct FTW*) {
  return remove(p);
}

struct walk_count {
  int64_t entries;
  uint64_t bytes;
};

int count_entry(const char*, int event, int, void* arg, void* user) {
  if (event == OS_LSDIR_ENTRY) {
    auto* c = static_cast<walk_count*>(user);
    ++c->entries;
    c->bytes += static_cast<os_dirent*>(arg)->st.size;
  }
  return 0;
}

// The sorted walk against the standard library's recursive iterator collecting the paths plus
// one sort of them, and against the same also taking each entry's own stat record (which the walk
// always reports).
void BM_Walk(benchmark::State& st) {
  namespace fs = std::filesystem;
  using qv_bench::timed_side;
  qv_bench::compare(
      st,
      {.what = "sorted walk of 100,000 entries vs", .rounds = 5,
       .amount = kTop * (1 + kSub * (1 + kFiles)), .unit = "entries/s"},
      {timed_side("walk",
                  [] {
                    walk_count c{0, 0};
                    (void)os_lsdir_iterative_sort(g_root.c_str(), 0, nullptr, 0, count_entry, &c);
                    if (c.entries != kTop * (1 + kSub * (1 + kFiles)))
                      qv_bench::die("wrong entry count");
                    benchmark::DoNotOptimize(c);
                  }),
       timed_side("fs_iterator_sort",
                  [] {
                    std::vector<std::string> paths;
                    for (const fs::directory_entry& de : fs::recursive_directory_iterator(g_root))
                      paths.push_back(de.path().string());
                    std::sort(paths.begin(), paths.end());
                    benchmark::DoNotOptimize(paths.data());
                  }),
       timed_side("fs_iterator_stat_sort", [] {
         std::vector<std::pair<std::string, uintmax_t>> entries;
         for (const fs::directory_entry& de : fs::recursive_directory_iterator(g_root)) {
           const fs::file_status s = de.symlink_status();
           entries.emplace_back(de.path().string(),
                                fs::is_regular_file(s) ? de.file_size() : uintmax_t{0});
         }
         std::sort(entries.begin(), entries.end());
         benchmark::DoNotOptimize(entries.data());
       })});
}
BENCHMARK(BM_Walk)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  int rc = 1;
  if (build_tree()) {
    rc = qv_bench::main_with_pal(argc, argv);
  } else {
    perror("building the benchmark tree");
  }
  if (!g_root.empty()) nftw(g_root.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
  return rc;
}
