// The registry of started children and the wait-for-all that respects it, the exit-status
// decoding, waits and kills.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/os/internal/os_child.h"
#include "libpal/os/os_proc_run.h"

namespace {

struct child_slot {
  pid_t pid;   // 0: free
  bool kept;   // reaped by os_waitpid_all; status holds its wait status
  int status;
};

// Runners rarely overlap; a child started while every slot is taken goes unregistered.
constexpr int kSlots = 256;

std::mutex g_child_mu;
child_slot g_child[kSlots];

child_slot* find_locked(pid_t pid) {
  for (child_slot& s : g_child) {
    if (s.pid == pid) return &s;
  }
  return nullptr;
}

}  // namespace

int os_child_spawn(int (*spawn)(void* user), void* user) {
  std::lock_guard lk(g_child_mu);
  const int pid = spawn(user);
  if (pid > 0) {
    child_slot* s = find_locked(0);
    if (s != nullptr) *s = {static_cast<pid_t>(pid), false, 0};
  }
  return pid;
}

pid_t os_child_wait(pid_t pid, int* status, int options) {
  pid_t r;
  do {
    r = waitpid(pid, status, options);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    // Reaped here: the pid is free for the kernel to give to a new child.
    os_child_forget(r);
    return r;
  }
  if (r == 0 || errno != ECHILD) return r;
  std::lock_guard lk(g_child_mu);
  child_slot* s = find_locked(pid);
  if (s == nullptr || !s->kept) {
    errno = ECHILD;
    return -1;
  }
  *status = s->status;
  s->kept = false;
  s->pid = 0;
  return pid;
}

void os_child_forget(pid_t pid) {
  if (pid <= 0) return;
  std::lock_guard lk(g_child_mu);
  child_slot* s = find_locked(pid);
  if (s != nullptr) *s = {0, false, 0};
}

int os_child_fd_above_std(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  (void)close(fd);
  return moved;
}

int os_waitpid_status_2_eno(int pid, int status, const char* label) {
  const char* l = label != nullptr ? label : "";
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    if (pid > 0) LOGE("pal", "[%s] pid=%d killed by the %d signal", l, pid, WTERMSIG(status));
    return WTERMSIG(status);
  }
  if (WIFSTOPPED(status)) {
    if (pid > 0) LOGE("pal", "[%s] pid=%d stop by the %d signal", l, pid, WSTOPSIG(status));
    return WSTOPSIG(status);
  }
  if (pid > 0) LOGE("pal", "[%s] pid=%d wait_ret status=0x%x", l, pid, static_cast<unsigned>(status));
  return -1;
}

int os_waitpid(int pid, int timeout_ms, int* result) {
  const uint64_t t0 = os_clock_ms();
  for (;;) {
    int status = 0;
    const pid_t r = os_child_wait(pid, &status, WNOHANG);
    if (r < 0) return -1;
    if (r == pid) {
      if (result != nullptr) *result = os_waitpid_status_2_eno(0, status, nullptr);
      return 0;
    }
    if (timeout_ms >= 0 && os_clock_ms() - t0 >= static_cast<uint64_t>(timeout_ms)) return -2;
    os_sleep_ms(10);
  }
}

int os_waitpid_all() {
  int last = -1;
  std::lock_guard lk(g_child_mu);
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(0, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    child_slot* s = find_locked(r);
    if (s != nullptr) {
      // Its starter collects this one: keep the status for it.
      s->kept = true;
      s->status = status;
      continue;
    }
    last = os_waitpid_status_2_eno(r, status, nullptr);
  }
  return last;
}

int os_kill_pid(int pid) {
  if (pid <= 0) return 0;
  return kill(pid, SIGKILL) == 0 ? 1 : 0;
}

uint32_t os_self_pid() {
  return static_cast<uint32_t>(getpid());
}
