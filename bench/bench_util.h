// What several benchmark programs share: Google Benchmark's main with the platform library
// started, a file of random bytes kept in the page cache for the file benchmarks, outside tools
// run as child processes (the references the file jobs are measured against), and a connected
// TCP loopback pair of the socket layer.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include <map>
#include <random>
#include <string>
#include <vector>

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

// Google Benchmark's main, starting the platform library once the arguments are accepted.
inline int main_with_pal(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)pl_init();
  benchmark::RunSpecifiedBenchmarks();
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!make_cached_file(stem, path)) {
    std::fprintf(stderr, "cannot write the test file %s\n", path->c_str());
    if (!path->empty()) ::unlink(path->c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(path->c_str());
  return 0;
}

// Runs argv (argv[0] searched in PATH) with its standard output in *out, or on /dev/null when out
// is NULL; true when it exits 0.
inline bool run_tool(const std::vector<const char*>& argv, std::string* out = nullptr) {
  int pipe_fd[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipe_fd, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, pipe_fd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out != nullptr) ::close(pipe_fd[1]);
  if (rc != 0) {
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
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same with the arguments as strings.
inline bool run_args(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return run_tool(argv, out);
}

// The rounds of a benchmark that takes the best of several: QV_BENCH_ROUNDS, at least 1, or
// default_rounds unless set.
inline int rounds(int default_rounds = 2) {
  const char* r = std::getenv("QV_BENCH_ROUNDS");
  return r != nullptr ? std::max(1, std::atoi(r)) : default_rounds;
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

// One line of a closing table: the figure ours against the figure peer (by name in the run's
// figures) and the target of their ratio, which ours/peer must reach when higher_better and must
// not pass otherwise.
struct ratio_row {
  const char* what;
  const char* ours;
  const char* peer;
  bool higher_better;
  double target;
};

// The closing table of the rows whose two figures are there.
inline void print_ratio_table(const std::vector<ratio_row>& rows,
                              std::map<std::string, double>& fig) {
  std::printf("\n%-42s %12s %12s %8s %8s\n", "figure", "ours", "peer", "ratio", "target");
  for (const ratio_row& r : rows) {
    const double ours = fig[r.ours], peer = fig[r.peer];
    if (ours <= 0 || peer <= 0) continue;
    const double ratio = ours / peer;
    const bool met = r.higher_better ? ratio >= r.target : ratio <= r.target;
    std::printf("%-42s %12.3f %12.3f %7.2fx %s%.2fx %s\n", r.what, ours, peer, ratio,
                r.higher_better ? ">=" : "<=", r.target, met ? "met" : "MISSED");
  }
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
