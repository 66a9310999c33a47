// Detaching from the terminal: the double fork, the new session, and the standard streams pointed
// at /dev/null while every descriptor the process owns stays open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "liblog/liblog.h"
#include "libpal/os/os_sig.h"

int32_t daemon_close_all_fd = 0;

namespace {

// Every descriptor this system opens is close-on-exec; one without the flag came from the
// process that started us.
bool inherited(int fd) {
  const int fl = fcntl(fd, F_GETFD);
  return fl >= 0 && (fl & FD_CLOEXEC) == 0;
}

// Closes the inherited descriptors above 2, up to limit.
void close_inherited(rlim_t limit) {
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const long fd = strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
      if (static_cast<rlim_t>(fd) < limit && inherited(static_cast<int>(fd))) {
        (void)close(static_cast<int>(fd));
      }
    }
    closedir(d);
    return;
  }
  for (rlim_t fd = 3; fd < limit; ++fd) {
    if (inherited(static_cast<int>(fd))) (void)close(static_cast<int>(fd));
  }
}

// Points 0, 1 and 2 at /dev/null, leaving a standard slot alone that holds a descriptor of the
// process's own (a log file opened while the slot was free).
void null_standard_streams() {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "pal", "open /dev/null fail\n");
    return;
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd == null_fd) {
      (void)fcntl(fd, F_SETFD, 0);  // took a free slot: becomes that stream
      continue;
    }
    if (fcntl(fd, F_GETFD) >= 0 && !inherited(fd)) continue;
    if (dup2(null_fd, fd) < 0) LOG_AT(LV_DBG | LOG_F_ERRNO, "pal", "dup(0)fail\n");
  }
  if (null_fd > 2) (void)close(null_fd);
}

}  // namespace

int os_daemonize() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "can't get file limit\n");
    rl.rlim_max = 1024;
  }
  pid_t pid = fork();
  if (pid < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "can't fork\n");
    return -1;
  }
  if (pid > 0) exit(0);

  (void)setsid();
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGHUP, &sa, nullptr) < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "can't ignore SIGHUP\n");
  }
  // A second fork: the daemon is no session leader, so it can never get a terminal again.
  pid = fork();
  if (pid < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "can't fork\n");
    return -1;
  }
  if (pid > 0) _exit(0);

  (void)umask(022);
  if (daemon_close_all_fd != 0) {
    close_inherited(rl.rlim_max == RLIM_INFINITY ? 1024 : rl.rlim_max);
  }
  null_standard_streams();
  // Only the forking thread came along: the new process needs its own signal thread.
  (void)os_sig_install();
  return 0;
}
