// Starting /bin/true and collecting its exit code: through the command runner (os_exec_get_output:
// two pipes, every descriptor above 2 closed in the child, both pipes drained, the end collected)
// against posix_spawn and waitpid written plainly, in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bench_util.h"
#include "libpal/os/os_proc_run.h"

namespace {

void BM_ExecGetOutput(benchmark::State& st) {
  for (auto _ : st) {
    if (os_exec_get_output("/bin/true", 0, nullptr, nullptr) != 0) {
      st.SkipWithError("runner failed");
      break;
    }
  }
}
BENCHMARK(BM_ExecGetOutput)->UseRealTime();

void BM_PlainSpawnWait(benchmark::State& st) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : st) {
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
      st.SkipWithError("spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainSpawnWait)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_pal(argc, argv);
}
