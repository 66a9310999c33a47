// The qvsd program started by the daemon tests: a child with its output on pipes that dies with
// the test program (and is killed when its owner goes), whose standard error a failed test
// shows, and a wait for a text in a log file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator.h"
#include "support/free_port.h"
#include "support/fs_fixture.h"
#include "support/wait_until.h"

// Whether the running test has failed (tests/test_main.cc); absent in the benchmarks, which
// start the daemon with these helpers too.
extern "C" bool qv_test_failed() __attribute__((weak));

namespace qv_test {

inline std::string qvsd_path() {
  const char* dir = getenv("QV_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/src/opt/qvsd/qvsd";
}

struct run_result {
  int exit_code = -1;
  int signo = 0;
  std::string out, err;
};

// A started program with its output on pipes, or both streams appended to console_file when one
// is named (a long-running instance's console output must not fill a pipe nobody reads); killed
// when the test ends or dies. With nofile the program starts with that descriptor limit; its
// standard input is /dev/null, or stdin_fd (the caller's, left open) when one is given.
class program {
 public:
  explicit program(std::vector<std::string> args, const std::string& console_file = "",
                   const rlimit* nofile = nullptr, int stdin_fd = -1) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    // The daemon itself starts through the emulator where the suite runs under one.
    if (!args.empty() && args[0] == qvsd_path()) args = own_program(std::move(args));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // A foreground qvsd reads its console from standard input: never the test's terminal.
      const int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (in < 0 || dup2(in, 0) < 0) _exit(127);
      if (console_file.empty()) {
        dup2(o[1], 1);
        dup2(e[1], 2);
      } else {
        const int fd = open(console_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (nofile != nullptr && setrlimit(RLIMIT_NOFILE, nofile) != 0) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(o[1]);
    close(e[1]);
    out_ = o[0];
    err_ = e[0];
    console_ = console_file;
  }
  // In a test that failed, the program's standard error is shown: a fault's stack, which the
  // daemon's own fault handler writes there, is often the only account of what happened.
  ~program() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      (void)finish();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (pid_ > 0 && qv_test_failed != nullptr && qv_test_failed()) show_err();
  }
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  pid_t pid() const { return pid_; }

  // Reads both streams to their end and waits for the exit; a program still running after the
  // suite's wait limit is killed (its result then has signo SIGKILL).
  run_result finish() {
    run_result r;
    if (done_) return last_;
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    bool o_open = true, e_open = true;
    while (o_open || e_open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) {
        kill(pid_, SIGKILL);
        break;
      }
      pollfd p[2] = {{o_open ? out_ : -1, POLLIN, 0}, {e_open ? err_ : -1, POLLIN, 0}};
      if (poll(p, 2, static_cast<int>(left)) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(p[i].fd, buf, sizeof(buf));
        std::string& dst = i == 0 ? r.out : r.err;
        if (n > 0) {
          dst.append(buf, static_cast<size_t>(n));
        } else {
          (i == 0 ? o_open : e_open) = false;
        }
      }
    }
    int st = status_;
    while (!reaped_) {
      const pid_t w = waitpid(pid_, &st, WNOHANG);
      if (w == pid_ || (w < 0 && errno != EINTR)) break;
      if (w == 0 && std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        deadline += std::chrono::seconds(5);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done_ = true;
    if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signo = WTERMSIG(st);
    last_ = r;
    return r;
  }

  // False once the program has ended (its status is kept for finish()).
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    reaped_ = true;
    status_ = st;
    return false;
  }

 private:
  // The end of the standard error: the console file when there is one (standard output is
  // there too), else what finish() read from the pipe.
  void show_err() const {
    constexpr size_t kTail = 16384;
    std::string err = console_.empty() ? last_.err : read_file(console_);
    if (err.size() > kTail) err = "[...]\n" + err.substr(err.size() - kTail);
    std::cerr << "---- "
              << (console_.empty() ? "standard error" : "console (standard output and error)")
              << " of pid " << pid_ << " ----\n"
              << err << "\n---- end of pid " << pid_ << " ----\n";
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool done_ = false;
  bool reaped_ = false;  // running() saw the end
  int status_ = 0;       // the wait status running() saw
  std::string console_;
  run_result last_;
};

// Waits until the file holds text; true when it did within the suite's wait limit.
inline bool wait_for_text(const std::string& path, const std::string& text) {
  return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, kWaitLimit,
                    std::chrono::milliseconds(20));
}

}  // namespace qv_test
