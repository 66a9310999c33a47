// What several benchmark programs share: Google Benchmark's main with the platform library
// started in the controlled environment (bench_env.h), our side of a row run as a process of its
// own (bench_self.h) and the table of compared rows (bench_rounds.h); a file of random bytes kept
// in the page cache for the file benchmarks, outside tools run as child processes and timed as
// whole processes, and a connected TCP loopback pair of the socket layer.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_env.h"
#include "bench_rounds.h"
#include "bench_self.h"
#include "libpal/libpal.h"
#include "libpal/network/os_socket.h"

extern char** environ;

namespace qv_bench {

using clk = std::chrono::steady_clock;

inline double seconds_since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

// "PROGRAM: why" on standard error.
inline void say_failure(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
}

// Ends the run with why on standard error.
[[noreturn]] inline void die(const std::string& why) {
  say_failure(why);
  std::exit(1);
}

// Google Benchmark's main, starting the platform library once the arguments are accepted, in
// the controlled environment (bench_env.h), with the table of compared rows at the end; or our
// side of a row when the program was started as one (bench_self.h).
inline int main_with_pal(int argc, char** argv) {
  if (const int side = run_side_if_asked(argc, argv); side >= 0) return side;
  controlled_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  benchmark::RunSpecifiedBenchmarks();
  print_figure_table();
  benchmark::Shutdown();
  return 0;
}

// The size of the cached file in MiB: QV_BENCH_FILE_MIB, the program's default unless set.
inline size_t file_mib(size_t default_mib = 1024) {
  const char* mib_env = std::getenv("QV_BENCH_FILE_MIB");
  return mib_env != nullptr ? std::strtoul(mib_env, nullptr, 10) : default_mib;
}

// Writes mib MiB of random bytes (the same bytes in every run) into a new file
// "<TMPDIR or /tmp>/<stem>XXXXXX" and reads it once, so that every measurement finds it in the
// page cache. The name goes to *path as soon as the file exists, so that the caller can remove it
// after a failure. true when the whole file was written and read.
inline bool make_cached_file(const char* stem, std::string* path, size_t mib = file_mib()) {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + stem + "XXXXXX";
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) return false;
  *path = templ;
  std::vector<uint64_t> chunk((1u << 20) / 8);
  std::mt19937_64 rng(1);
  bool ok = true;
  for (size_t i = 0; i < mib && ok; ++i) {
    for (auto& w : chunk) w = rng();
    ok = ::write(fd, chunk.data(), 1u << 20) == (1 << 20);
  }
  ok = ok && ::lseek(fd, 0, SEEK_SET) == 0;
  for (ssize_t n = 1; n > 0 && ok;) {
    n = ::read(fd, chunk.data(), 1u << 20);
    ok = n >= 0;
  }
  ::close(fd);
  return ok;
}

// Google Benchmark's main around a cached file (make_cached_file): made before the first
// measurement, removed at the end.
inline int main_with_cached_file(int argc, char** argv, const char* stem, std::string* path) {
  if (const int side = run_side_if_asked(argc, argv); side >= 0) return side;
  controlled_env();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!make_cached_file(stem, path)) {
    std::fprintf(stderr, "cannot write the test file %s\n", path->c_str());
    if (!path->empty()) ::unlink(path->c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  print_figure_table();
  benchmark::Shutdown();
  ::unlink(path->c_str());
  return 0;
}

// Starts argv (argv[0] searched in PATH) with an empty signal mask (the platform library blocks
// the stop signals in every thread; a program started from here gets them back), its standard
// output on out_fd (-1: /dev/null). Its process id, or -1.
inline pid_t spawn_tool(const std::vector<const char*>& argv, int out_fd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Runs argv (spawn_tool) with its standard output in *out, or on /dev/null when out is NULL;
// true when it exits 0.
inline bool run_tool(const std::vector<const char*>& argv, std::string* out = nullptr) {
  int pipe_fd[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipe_fd, O_CLOEXEC) != 0) return false;
  const pid_t pid = spawn_tool(argv, out != nullptr ? pipe_fd[1] : -1);
  if (out != nullptr) ::close(pipe_fd[1]);
  if (pid < 0) {
    if (out != nullptr) ::close(pipe_fd[0]);
    return false;
  }
  if (out != nullptr) {
    out->clear();
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(pipe_fd[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same with the arguments as strings.
inline bool run_args(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return run_tool(argv, out);
}

// Runs args as run_args does (its output in *out when given) and returns the seconds from its
// start to its exit, or -1 when it could not start or did not exit 0: how a whole process is
// timed, ours (self_argv) or a peer's.
inline double timed_process(const std::vector<std::string>& args, std::string* out = nullptr) {
  const auto t0 = clk::now();
  return run_args(args, out) ? seconds_since(t0) : -1;
}

// A side of a compared row that runs args as a whole process each round: its seconds. A
// failure ends the run.
inline side process_side(std::string name, std::vector<std::string> args, double target = 0) {
  return side{std::move(name),
              [args = std::move(args)] {
                const double s = timed_process(args);
                if (s < 0) die(args[0] + " failed");
                return s;
              },
              target};
}

// A side that runs fn in this process each round: its seconds.
template <typename F>
side timed_side(std::string name, F fn, double target = 0) {
  return side{std::move(name),
              [fn = std::move(fn)]() mutable {
                const auto t0 = clk::now();
                fn();
                return seconds_since(t0);
              },
              target};
}

// The size of a file, 0 when it cannot be read.
inline uint64_t file_size(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Reads a file once so that every measurement finds it in the page cache.
inline void warm(const std::string& p) {
  std::vector<char> buf(1 << 20);
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot read " + p);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

// A new directory "<TMPDIR or /tmp>/<stem>XXXXXX"; the run ends when it cannot be made.
inline std::string make_temp_dir(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string t = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + stem + "XXXXXX";
  if (mkdtemp(t.data()) == nullptr) die("mkdtemp");
  return t;
}

// A connected TCP loopback pair of non-blocking sockets as handles (descriptor plus 1).
struct loopback_pair {
  uint64_t a = 0, b = 0;
  loopback_pair() {
    os_ipaddr any{};
    if (os_ipaddr_set(&any, "127.0.0.1", 0, OS_FAMILY_IPV4) != 1) std::abort();
    const uint64_t lsn = os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4);
    os_ipaddr bound{};
    if (lsn == 0 || os_socket_bind(lsn, &any) != 1 || os_socket_listen(lsn, 4) != 1 ||
        os_socket_local(lsn, &bound) != 1) {
      std::abort();
    }
    a = os_socket_init(OS_SOCKET_TCP, OS_FAMILY_IPV4);
    while (os_socket_connect(a, &bound) != 1) {
      if (os_socket_wait_impl(a, 2, 1000) < 0) std::abort();
    }
    if (os_socket_wait_impl(lsn, 1, 1000) != 1) std::abort();
    b = os_socket_accept(lsn, nullptr);
    if (b == 0) std::abort();
    (void)os_socket_exit(lsn);
  }
  ~loopback_pair() {
    (void)os_socket_exit(a);
    (void)os_socket_exit(b);
  }
  loopback_pair(const loopback_pair&) = delete;
  loopback_pair& operator=(const loopback_pair&) = delete;
};

}  // namespace qv_bench
