// Starting /bin/true and collecting its exit code: through the command runner (os_exec_get_output:
// two pipes, every descriptor above 2 closed in the child, both pipes drained, the end collected)
// against posix_spawn and waitpid written plainly, taking turns over rounds (bench_rounds.h).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bench_util.h"
#include "libpal/os/os_proc_run.h"

namespace {

// Fifty starts a round on each side.
void BM_Start(benchmark::State& st) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  qv_bench::compare(
      st, {.what = "start and end of /bin/true, runner vs posix_spawn + waitpid", .rounds = 7},
      qv_bench::per_call("runner",
                         [] {
                           if (os_exec_get_output("/bin/true", 0, nullptr, nullptr) != 0)
                             qv_bench::die("runner failed");
                         }),
      qv_bench::per_call("plain", [&] {
        pid_t pid = -1;
        int status = -1;
        if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0)
          qv_bench::die("spawn failed");
      }));
}
BENCHMARK(BM_Start)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return qv_bench::main_with_pal(argc, argv);
}
