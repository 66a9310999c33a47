// The command runner: posix_spawn with both output streams on pipes, every other descriptor
// closed in the child, the pipes drained together with poll, and a polled wait for the end.
#include "libpal/os/os_proc_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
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

// Result of a wait status; logs a killed or stopped child under its command text.
int decode_status(int pid, int status, const char* label) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    LOGE("pal", "[%s] pid=%d killed by the %d signal", label, pid, WTERMSIG(status));
    return WTERMSIG(status);
  }
  if (WIFSTOPPED(status)) {
    LOGE("pal", "[%s] pid=%d stop by the %d signal", label, pid, WSTOPSIG(status));
    return WSTOPSIG(status);
  }
  LOGE("pal", "[%s] pid=%d wait_ret status=0x%x", label, pid, static_cast<unsigned>(status));
  return -1;
}

// Reads both descriptors to their ends, whichever has data first. When a text cannot grow, the
// rest of the output is still read (so the child never blocks on a full pipe) but dropped, and
// the result is false.
bool drain(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* dst[2] = {out, err};
  bool kept = true;
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof(buf));
      if (r > 0) {
        if (kept) kept = pl_border_void([&] { dst[i]->append(buf, static_cast<size_t>(r)); });
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  return kept;
}

char* take_text(const std::string& s) {
  return s.empty() ? nullptr : os_strndup(s.data(), s.size());
}

}  // namespace

int os_proc_run_capture(bool use_shell, const char* cmd, char** out, char** err) {
  if (out != nullptr) *out = nullptr;
  if (err != nullptr) *err = nullptr;
  if (cmd == nullptr) return -1;
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) != 0) return -1;
  qv::unique_fd out_r(po[0]), out_w(po[1]);
  if (pipe2(pe, O_CLOEXEC) != 0) return -1;
  qv::unique_fd err_r(pe[0]), err_w(pe[1]);

  spawn_actions sa;
  if (!sa.ok) return -1;
  // The duplicated standard streams lose close-on-exec; everything above them is closed.
  if (posix_spawn_file_actions_adddup2(&sa.fa, out_w.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(&sa.fa, err_w.get(), 2) != 0 ||
      posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3) != 0) {
    return -1;
  }

  char** argv = nullptr;
  char* shell_argv[4] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(cmd),
                         nullptr};
  if (use_shell) {
    argv = shell_argv;
  } else {
    int count = 0;
    argv = str_split_args(cmd, &count);
    if (argv == nullptr || argv[0] == nullptr) {
      os_free(argv);
      errno = EINVAL;
      return -1;
    }
  }
  // The platform keeps the stop signals blocked in its own threads; a program starts with none
  // blocked.
  posix_spawnattr_t attr;
  sigset_t none;
  sigemptyset(&none);
  const bool attr_ok = posix_spawnattr_init(&attr) == 0 &&
                       posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK) == 0;
  pid_t pid = 0;
  int rc = use_shell
               ? posix_spawn(&pid, "/bin/sh", &sa.fa, attr_ok ? &attr : nullptr, argv, environ)
               : posix_spawnp(&pid, argv[0], &sa.fa, attr_ok ? &attr : nullptr, argv, environ);
  (void)posix_spawnattr_destroy(&attr);
  if (!use_shell) os_free(argv);
  // A program that cannot be started gives the errno of the failed start as its result.
  if (rc != 0) return rc;
  out_w.reset();
  err_w.reset();

  std::string so, se;
  const bool kept = drain(out_r.get(), err_r.get(), &so, &se);
  if (kept) {
    if (out != nullptr) *out = take_text(so);
    if (err != nullptr) *err = take_text(se);
  }

  constexpr unsigned kWaitMs = 1000;
  for (unsigned i = 0; i < kWaitMs; i++) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR) continue;
      LOG_AT(LV_VERB | LOG_F_ERRNO, "pal", "waitpid pid=%d error: ", static_cast<int>(pid));
      return -1;
    }
    if (r == pid) {
      if (!kept) {
        // The child has been reaped; its output could not be held.
        errno = ENOMEM;
        return -1;
      }
      return decode_status(pid, status, cmd);
    }
    os_sleep_ms(1);
  }
  LOGE("pal", "waitpid pid=%d timeout_ms=%u...", static_cast<int>(pid), kWaitMs);
  return -1;
}
