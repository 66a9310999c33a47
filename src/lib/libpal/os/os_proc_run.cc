// The command runner: posix_spawn with the chosen standard streams on pipes and every other
// descriptor closed in the child, the child record and its polled waits, and the output
// collector that drains both pipes together with poll under one deadline.
#include "libpal/os/os_proc_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/internal/os_child.h"
#include "libpal/string/str_escape.h"

extern char** environ;

namespace {

struct spawn_actions {
  posix_spawn_file_actions_t fa;
  bool ok;
  spawn_actions() { ok = posix_spawn_file_actions_init(&fa) == 0; }
  ~spawn_actions() {
    if (ok) (void)posix_spawn_file_actions_destroy(&fa);
  }
};

// Everything posix_spawn needs, prepared in the parent.
struct spawn_req {
  bool path_search;
  const char* file;
  const posix_spawn_file_actions_t* fa;
  char* const* argv;
  pid_t pid;
  int rc;
  bool own_group = false;  // the child leads a new process group (its id is the child's)
};

// The platform keeps the stop signals blocked in its threads and ignores SIGPIPE; a program
// starts with nothing blocked and SIGPIPE at its default, as it would from a shell.
struct spawn_attr {
  posix_spawnattr_t attr;
  bool ok;
  explicit spawn_attr(bool own_group) {
    sigset_t none, pipe_only;
    sigemptyset(&none);
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    ok = posix_spawnattr_init(&attr) == 0;
    if (ok && (posix_spawnattr_setsigmask(&attr, &none) != 0 ||
               posix_spawnattr_setsigdefault(&attr, &pipe_only) != 0 ||
               (own_group && posix_spawnattr_setpgroup(&attr, 0) != 0) ||
               posix_spawnattr_setflags(&attr, flags) != 0)) {
      (void)posix_spawnattr_destroy(&attr);
      ok = false;
    }
  }
  ~spawn_attr() {
    if (ok) (void)posix_spawnattr_destroy(&attr);
  }
  spawn_attr(const spawn_attr&) = delete;
  spawn_attr& operator=(const spawn_attr&) = delete;
};

int spawn_locked(void* user) {
  auto* r = static_cast<spawn_req*>(user);
  spawn_attr sa(r->own_group);
  if (!sa.ok) {
    r->rc = ENOMEM;
    return -1;
  }
  r->rc = r->path_search ? posix_spawnp(&r->pid, r->file, r->fa, &sa.attr, r->argv, environ)
                         : posix_spawn(&r->pid, r->file, r->fa, &sa.attr, r->argv, environ);
  return r->rc == 0 ? r->pid : -1;
}

// A pipe whose two ends both lie above the standard descriptors, close-on-exec.
bool make_pipe(qv::unique_fd* rd, qv::unique_fd* wr) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  rd->reset(os_child_fd_above_std(p[0]));
  wr->reset(os_child_fd_above_std(p[1]));
  return *rd && *wr;
}

// Reaps p's child with one look; updates the record. 0 running, the code, or -1.
int look(os_perrno* p, int options) {
  int status = 0;
  const pid_t r = os_child_wait(p->pid, &status, options);
  if (r < 0) {
    LOG_AT(LV_VERB | LOG_F_ERRNO, "pal", "waitpid pid=%d error: ", p->pid);
    return -1;
  }
  if (r != p->pid) return 0;
  p->code = os_waitpid_status_2_eno(p->pid, status, p->command);
  p->exited = 1;
  return p->code;
}

// Kills a child that overran its time, with the whole process group it leads (what it started
// goes with it, whether it still holds the pipes or not), and reaps it, so nothing is left
// behind. The child is not reaped before this, so its id still names its group.
void kill_and_reap(os_perrno* p) {
  if (p->exited != 0 || p->pid <= 0) return;
  (void)kill(-p->pid, SIGKILL);
  (void)kill(p->pid, SIGKILL);
  (void)look(p, 0);
}

}  // namespace

namespace {

// Starts file with argv (searched on PATH when path_search) with its standard output (read_mode)
// or input on a pipe and its standard error on another; label is the record's command text. With
// own_group the child leads a process group of its own.
os_perrno* popen_spawn(const char* file, char* const* argv, bool path_search, const char* label,
                       bool read_mode, bool own_group) {
  qv::unique_fd data_r, data_w, err_r, err_w;
  if (!make_pipe(&data_r, &data_w) || !make_pipe(&err_r, &err_w)) return nullptr;
  qv::heap_ptr<os_perrno> rec(static_cast<os_perrno*>(os_calloc(1, sizeof(os_perrno))));
  if (!rec) return nullptr;
  rec->command = os_strdup(label);
  if (rec->command == nullptr) return nullptr;
  qv::heap_ptr<char> cmd_owner(rec->command);

  spawn_actions sa;
  if (!sa.ok) return nullptr;
  const int child_data = read_mode ? data_w.get() : data_r.get();
  // The duplicated standard streams lose close-on-exec; everything above them is closed.
  if (posix_spawn_file_actions_adddup2(&sa.fa, child_data, read_mode ? 1 : 0) != 0 ||
      posix_spawn_file_actions_adddup2(&sa.fa, err_w.get(), 2) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3) != 0) {
    return nullptr;
  }
  spawn_req req{.path_search = path_search,
                .file = file,
                .fa = &sa.fa,
                .argv = argv,
                .pid = -1,
                .rc = 0,
                .own_group = own_group};
  (void)os_child_spawn(spawn_locked, &req);
  if (read_mode) {
    data_w.reset();
    rec->fd = data_r.release();
  } else {
    data_r.reset();
    rec->fd = data_w.release();
  }
  err_w.reset();
  rec->efd = err_r.release();
  if (req.rc != 0) {
    // The program could not be executed: the record reports the errno of the failed start as
    // the child's exit code, as a child that failed its exec would.
    rec->pid = -1;
    rec->exited = 1;
    rec->code = req.rc;
  } else {
    rec->pid = req.pid;
  }
  (void)cmd_owner.release();
  return rec.release();
}

}  // namespace

namespace {

os_perrno* popen_command(int use_shell, const char* command, bool read_mode, bool own_group) {
  // The argument list is split here, in the parent: the child only places its streams and
  // executes.
  qv::heap_ptr<char*> args;
  char* shell_argv[4] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                         const_cast<char*>(command), nullptr};
  if (use_shell == 0) {
    int count = 0;
    args.reset(str_split_args(command, &count));
    if (!args) return nullptr;
    if (count == 0 || args.get()[0] == nullptr || args.get()[0][0] == '\0') {
      errno = EINVAL;
      return nullptr;
    }
  }
  return popen_spawn(use_shell != 0 ? "/bin/sh" : args.get()[0],
                     use_shell != 0 ? shell_argv : args.get(), use_shell == 0, command,
                     read_mode, own_group);
}

}  // namespace

os_perrno* os_popen_imp(int use_shell, const char* command, const char* mode) {
  if (command == nullptr || mode == nullptr ||
      (std::strcmp(mode, "r") != 0 && std::strcmp(mode, "w") != 0)) {
    errno = EINVAL;
    return nullptr;
  }
  return popen_command(use_shell, command, mode[0] == 'r', false);
}

os_perrno* os_popen(const char* command, const char* mode) {
  return os_popen_imp(1, command, mode);
}

os_perrno* os_popen_args(const char* command, const char* mode) {
  return os_popen_imp(0, command, mode);
}

char* os_fd_read_all(int fd) {
  return pl_border<char*>(nullptr, [&]() -> char* {
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text.empty() ? nullptr : os_strndup(text.data(), text.size());
  });
}

char* os_perrno_read_stdout(os_perrno* p) {
  return p != nullptr ? os_fd_read_all(p->fd) : nullptr;
}

char* os_perrno_read_stderr(os_perrno* p) {
  return p != nullptr ? os_fd_read_all(p->efd) : nullptr;
}

int os_perrno_get(os_perrno* p) {
  if (p == nullptr) return -1;
  if (p->exited != 0) return p->code;
  return look(p, WNOHANG);
}

int os_perrno_wait(os_perrno* p, uint32_t timeout_ms) {
  if (p == nullptr) return -1;
  if (p->exited != 0) return p->code;
  // The child's end wakes the wait through a process descriptor; without one (an old kernel, a
  // child already reaped by the wait-for-all) the wait looks every millisecond.
  qv::unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, p->pid, 0)));
  const uint64_t t0 = os_clock_ms();
  for (uint32_t i = 0; i < timeout_ms; i++) {
    const int r = look(p, WNOHANG);
    if (r < 0 || p->exited != 0) return r;
    if (pidfd) {
      const uint64_t spent = os_clock_ms() - t0;
      if (spent >= timeout_ms) break;
      pollfd pf = {pidfd.get(), POLLIN, 0};
      (void)poll(&pf, 1, static_cast<int>(timeout_ms - spent));
      continue;
    }
    os_sleep_ms(1);
  }
  if (look(p, WNOHANG) < 0 || p->exited != 0) return p->exited != 0 ? p->code : -1;
  LOGE("pal", "waitpid pid=%d timeout_ms=%u...", p->pid, timeout_ms);
  return -1;
}

int os_pclose(os_perrno* p) {
  if (p == nullptr) return 0;
  if (p->fd >= 0) (void)close(p->fd);
  if (p->efd >= 0) (void)close(p->efd);
  (void)os_perrno_wait(p, 1000);
  // A child still running is no longer anybody's: a later wait-for-all may reap it.
  if (p->exited == 0) os_child_forget(p->pid);
  os_free(p->command);
  os_free(p);
  return 0;
}

namespace {

// Reads both pipes to their ends, whichever has data first, until deadline (os_clock_ms). When a
// text cannot grow, the rest is still read (so the child never blocks on a full pipe) but
// dropped and *kept becomes false. True when both ends were reached.
bool drain(int out_fd, int err_fd, std::string* out, std::string* err, uint64_t deadline,
           bool* kept) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* dst[2] = {out, err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    const uint64_t now = os_clock_ms();
    if (now >= deadline) return false;
    const int n = poll(fds, 2, static_cast<int>(std::min<uint64_t>(deadline - now, 1000000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t r = read(fds[i].fd, buf, sizeof(buf));
      if (r > 0) {
        if (*kept) *kept = pl_border_void([&] { dst[i]->append(buf, static_cast<size_t>(r)); });
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  return true;
}

char* take_text(const std::string& s) {
  return s.empty() ? nullptr : os_strndup(s.data(), s.size());
}

}  // namespace

namespace {

// Drains p's two pipes until deadline (counted from t0), waits for its end, kills and reaps a child
// that overran, hands out the texts and frees p. The os_popen_output_deadline result.
int collect(os_perrno* p, uint64_t t0, uint32_t deadline_ms, char** out, char** err) {
  const uint64_t deadline = t0 + deadline_ms;
  std::string so, se;
  bool kept = true;
  int ret;
  if (!drain(p->fd, p->efd, &so, &se, deadline, &kept)) {
    LOGE("pal", "waitpid pid=%d timeout_ms=%u...", p->pid, deadline_ms);
    ret = -1;
  } else {
    const uint64_t now = os_clock_ms();
    const uint64_t left = now < deadline ? deadline - now : 1;
    ret = os_perrno_wait(p, static_cast<uint32_t>(std::min<uint64_t>(1000, left)));
  }
  kill_and_reap(p);
  if (kept) {
    if (out != nullptr) *out = take_text(so);
    if (err != nullptr) *err = take_text(se);
  }
  if (out != nullptr && *out == nullptr && !so.empty()) kept = false;
  if (err != nullptr && *err == nullptr && !se.empty()) kept = false;
  (void)os_pclose(p);
  if (!kept) {
    if (out != nullptr) {
      os_free(*out);
      *out = nullptr;
    }
    if (err != nullptr) {
      os_free(*err);
      *err = nullptr;
    }
    errno = ENOMEM;
    return -1;
  }
  return ret;
}

}  // namespace

int os_popen_output_deadline(const char* command, int way, char** out, char** err,
                             uint32_t deadline_ms) {
  if (out != nullptr) *out = nullptr;
  if (err != nullptr) *err = nullptr;
  if (command == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t t0 = os_clock_ms();
  os_perrno* p = popen_command(way == 1 ? 1 : 0, command, true, true);
  if (p == nullptr) return -1;
  return collect(p, t0, deadline_ms, out, err);
}

int os_exec_argv_output(const char* const* argv, char** out, char** err, uint32_t deadline_ms,
                        int* start_errno) {
  if (out != nullptr) *out = nullptr;
  if (err != nullptr) *err = nullptr;
  if (start_errno != nullptr) *start_errno = 0;
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') {
    errno = EINVAL;
    if (start_errno != nullptr) *start_errno = EINVAL;
    return -1;
  }
  const uint64_t t0 = os_clock_ms();
  os_perrno* p = popen_spawn(argv[0], const_cast<char* const*>(argv), false, argv[0], true, true);
  if (p == nullptr) {
    if (start_errno != nullptr) *start_errno = errno != 0 ? errno : ENOMEM;
    return -1;
  }
  if (p->pid < 0) {
    const int e = p->code;
    (void)os_pclose(p);
    errno = e;
    if (start_errno != nullptr) *start_errno = e;
    return -1;
  }
  return collect(p, t0, deadline_ms, out, err);
}

int os_popen_output(const char* command, int way, char** out, char** err) {
  return os_popen_output_deadline(command, way, out, err, OS_POPEN_DEADLINE_MS);
}

int os_system_get_output(const char* command, int, char** out, char** err) {
  return os_popen_output(command, 1, out, err);
}

int os_exec_get_output(const char* command, int, char** out, char** err) {
  return os_popen_output(command, 0, out, err);
}

int os_system1(const char* command) {
  if (command == nullptr) return -1;
  spawn_actions sa;
  char* argv[4] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                   nullptr};
  spawn_req req{.path_search = false, .file = "/bin/sh", .fa = &sa.fa, .argv = argv, .pid = -1,
                .rc = 0};
  if (!sa.ok) {
    req.rc = ENOMEM;
  } else if (const int rc = posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3); rc != 0) {
    req.rc = rc;
  } else {
    (void)os_child_spawn(spawn_locked, &req);
  }
  if (req.rc != 0) {
    errno = req.rc;
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "system [%s] error: ", command);
    return -1;
  }
  int status = 0;
  if (os_child_wait(req.pid, &status, 0) != req.pid) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "system [%s] error: ", command);
    os_child_forget(req.pid);
    return -1;
  }
  return status;
}

int os_system_eno(const char* command, int) {
  const int st = os_system1(command);
  if (st < 0) return st;
  return os_waitpid_status_2_eno(0, st, nullptr);
}

int os_kill_tree(int pid) {
  // Only a number formatted here reaches the shell. Below 2 the command would end the
  // children of the kernel or of init.
  if (pid < 2) return 0;
  char cmd[64];
  (void)snprintf(cmd, sizeof(cmd), "pgrep -P %u | xargs kill -TERM", static_cast<unsigned>(pid));
  (void)os_system_eno(cmd, 0);
  return 1;
}

int os_power_action(int type) {
  static constexpr const char* kCmds[] = {"halt", "poweroff", "reboot"};
  if (type < 0 || type > 2) return 0;
  return os_system_eno(kCmds[type], 0) == 0 ? 1 : 0;
}
