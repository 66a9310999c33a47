// The registry of started children and the wait-for-all that respects it, the exit-status
// decoding, waits and kills (of one process, and of a whole session found in /proc).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_mutex.h"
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

qv::mutex g_child_mu;
child_slot g_child[kSlots] GUARDED_BY(g_child_mu);

child_slot* find_locked(pid_t pid) REQUIRES(g_child_mu) {
  for (child_slot& s : g_child) {
    if (s.pid == pid) return &s;
  }
  return nullptr;
}

}  // namespace

int os_child_spawn(int (*spawn)(void* user), void* user) {
  const qv::lock lk(g_child_mu);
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
  const qv::lock lk(g_child_mu);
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
  const qv::lock lk(g_child_mu);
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
  const qv::lock lk(g_child_mu);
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

namespace {

// The session id of a live process from /proc/<pid>/stat: 0 with *sid set; -1 when the process
// is gone or is a zombie (it holds nothing any more).
int live_session_of(int pid, int* sid) {
  char path[64];
  (void)snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  (void)close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The command name may hold any byte, ")" too: the fields follow the last one.
  const char* end = nullptr;
  for (const char* c = buf; *c != '\0'; ++c) {
    if (*c == ')') end = c;
  }
  char state = 0;
  int ppid = 0, pgrp = 0, session = 0;
  if (end == nullptr || sscanf(end + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) {
    return -1;
  }
  if (state == 'Z' || state == 'X') return -1;
  *sid = session;
  return 0;
}

// SIGKILL to pid when it is still a live member of session sid. The process is held through a
// process descriptor while its membership is read again, so a pid taken over by another process
// meanwhile is never signalled. 1 when the signal went out.
int kill_member(int pid, int sid) {
  const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int now = 0;
  if (pfd < 0) {
    // A kernel without process descriptors: the plain kill, right after the look.
    return live_session_of(pid, &now) == 0 && now == sid && kill(pid, SIGKILL) == 0 ? 1 : 0;
  }
  int sent = 0;
  if (live_session_of(pid, &now) == 0 && now == sid) {
    sent = syscall(SYS_pidfd_send_signal, pfd, SIGKILL, nullptr, 0) == 0 ? 1 : 0;
    if (sent == 0 && errno == ENOSYS) sent = kill(pid, SIGKILL) == 0 ? 1 : 0;
  }
  (void)close(pfd);
  return sent;
}

}  // namespace

int os_kill_session(int sid) {
  if (sid < 2) return 0;
  // The leader's own group first, in one call; then every member of the session, whatever
  // group it moved to. Members may start others meanwhile: the look is repeated until it finds
  // no live member, a bounded number of times.
  (void)kill(-sid, SIGKILL);
  int sent = 0;
  for (int round = 0; round < 200; ++round) {
    DIR* d = opendir("/proc");
    if (d == nullptr) return sent;
    int found = 0;
    for (const dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
      char* end = nullptr;
      const long pid = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid < 2 || pid == getpid()) continue;
      int session = 0;
      if (live_session_of(static_cast<int>(pid), &session) != 0 || session != sid) continue;
      ++found;
      sent += kill_member(static_cast<int>(pid), sid);
    }
    (void)closedir(d);
    if (found == 0) break;
    os_sleep_ms(round < 10 ? 1 : 5);
  }
  return sent;
}

uint32_t os_self_pid() {
  return static_cast<uint32_t>(getpid());
}
