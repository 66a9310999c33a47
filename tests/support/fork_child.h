// Test helper: runs a body in a forked child of the test program with its standard output and
// error captured, and reports how the child ended. The child gets its own signal thread (the
// fork left the parent's behind), so signal tests behave as in a started program. A child that
// outlives the time limit (the suite's wait limit unless given) is killed and reported as hung.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>

#include "libpal/os/os_sig.h"
#include "support/wait_until.h"

namespace qv_test {

struct child_result {
  int exit_code = -1;  // the exit status, or -1 when it did not exit normally
  int signo = 0;       // the signal that ended it, 0 when it exited
  bool hung = false;   // killed after the time limit
  std::string output;  // standard output and error together
  pid_t pid = -1;
};

// Runs body() in a child; when body returns, the child ends with _exit(0). ready_fd, when the
// body wants to tell the parent it is ready, is the write end of a pipe; on_ready (may be empty)
// runs in the parent once a byte arrived there, with the child's pid.
inline child_result run_child(const std::function<void(int ready_fd)>& body,
                              const std::function<void(pid_t)>& on_ready = {},
                              int timeout_ms = static_cast<int>(kWaitLimit.count())) {
  child_result r;
  int out[2], ready[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(ready[0]);
    (void)os_sig_install();
    body(ready[1]);
    _exit(0);
  }
  r.pid = pid;
  close(out[1]);
  close(ready[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, ready_open = true;
  while (out_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      r.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {ready_open ? ready[0] : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (p[1].revents != 0) {
      char b;
      const ssize_t n = read(ready[0], &b, 1);
      if (n > 0 && on_ready) on_ready(pid);
      if (n <= 0) ready_open = false;
    }
    if (p[0].revents != 0) {
      char buf[4096];
      const ssize_t n = read(out[0], buf, sizeof(buf));
      if (n > 0) {
        r.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        out_open = false;
      }
    }
  }
  close(out[0]);
  close(ready[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signo = WTERMSIG(st);
  return r;
}

// Writes one byte to the ready pipe of run_child.
inline void tell_ready(int ready_fd) {
  const char b = 'r';
  (void)!write(ready_fd, &b, 1);
}

}  // namespace qv_test
