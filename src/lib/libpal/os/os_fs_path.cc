// Path tests, real paths and link targets, stat records by path, permission, owner and time
// changes, renames, and the per-client working directory of the service's connections.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/cond.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

// Serialises os_realpath_in_dir; it guards no field.
pl_mutex* g_os_global_mutex = nullptr;

// Strict copy that keeps errno ERANGE on overflow; true when it fit.
bool copy_path(char* out, size_t size, const char* src) {
  if (out == nullptr || size == 0) {
    errno = EINVAL;
    return false;
  }
  if (strlen(src) >= size) {
    out[0] = '\0';
    errno = ERANGE;
    return false;
  }
  memcpy(out, src, strlen(src) + 1);
  return true;
}

timespec to_timespec(const os_file_time_pair& p) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(p.sec);
  ts.tv_nsec = static_cast<long>(static_cast<uint32_t>(p.nsec));
  return ts;
}

}  // namespace

int os_global_mutex_init() {
  if (g_os_global_mutex == nullptr) g_os_global_mutex = mutex_malloc();
  return 0;
}

int os_global_mutex_exit() {
  mutex_free(g_os_global_mutex);
  g_os_global_mutex = nullptr;
  return 0;
}

int os_file_exist(const char* path) {
  struct stat st {};
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (stat(path, &st) == 0) return S_ISDIR(st.st_mode) ? 0 : 1;
  return errno == ENOENT || errno == ENOTDIR ? 2 : -1;
}

int os_is_dir(const char* path) {
  struct stat st {};
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

char* os_realpath(const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return out;
  out[0] = '\0';
  if (path == nullptr) {
    errno = EINVAL;
    return out;
  }
  std::unique_ptr<char, decltype(&free)> real(realpath(path, nullptr), &free);
  if (real) (void)copy_path(out, size, real.get());
  return out;
}

char* os_realpath_4k(const char* path, char* out) {
  return os_realpath(path, out, PATH_BUF_SIZE);
}

ssize_t os_readlink(const char* path, char* buf, size_t size) {
  if (path == nullptr || buf == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  const ssize_t n = readlink(path, buf, size - 1);
  if (n < 0) {
    buf[0] = '\0';
    return -1;
  }
  buf[n] = '\0';
  return n;
}

ssize_t os_readlink_ex(const char* path, char* buf, size_t size, uint64_t) {
  return os_readlink(path, buf, size);
}

int os_readlink_abs(const char* path, char* buf, size_t size) {
  char target[PATH_BUF_SIZE];
  if (os_readlink(path, target, sizeof(target)) < 0) return -1;
  if (target[0] == '/') return copy_path(buf, size, target) ? 0 : -1;
  char dir[PATH_BUF_SIZE];
  if (!copy_path(dir, sizeof(dir), path)) return -1;
  char* slash = strrchr(dir, '/');
  if (slash == nullptr) {
    // A link in the working directory: its target is relative to that.
    if (getcwd(dir, sizeof(dir)) == nullptr) return -1;
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  if (path_join(buf, size, dir, target) == nullptr) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

int os_path_resolve_link(const char* path, char* out, size_t size) {
  struct stat st {};
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) return os_readlink_abs(path, out, size);
  return copy_path(out, size, path) ? 0 : -1;
}

char* os_path_copy_local(const char* path, char* out, size_t size) {
  if (path == nullptr) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return out;
  }
  (void)copy_path(out, size, path);
  return out;
}

int os_stat(const char* path, os_stat_info* info) {
  struct stat st {};
  if (path == nullptr || info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (stat(path, &st) != 0) return -1;
  os_stat_from_platform(&st, info);
  return 0;
}

int os_lstat(const char* path, os_stat_info* info) {
  struct stat st {};
  if (path == nullptr || info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (lstat(path, &st) != 0) return -1;
  os_stat_from_platform(&st, info);
  return 0;
}

int os_chmod(const char* path, uint32_t mode) {
  return chmod(path, static_cast<mode_t>(mode));
}

int os_lchmod(const char* path, uint32_t mode) {
  return fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
}

int os_chown(const char* path, uint32_t uid, uint32_t gid) {
  return chown(path, uid, gid);
}

int os_lchown(const char* path, uint32_t uid, uint32_t gid) {
  return lchown(path, uid, gid);
}

int os_truncate(const char* path, int64_t size) {
  return truncate(path, static_cast<off_t>(size));
}

uint32_t os_umask(uint32_t mask) {
  return umask(static_cast<mode_t>(mask));
}

namespace {
// Threads share one file-system context (working directory, root, mask) until one unshares it;
// a thread's own context ends with the thread and the threads it started.
thread_local bool t_own_fs = false;
}  // namespace

int os_fs_own_thread() {
  if (t_own_fs) return 0;
  if (unshare(CLONE_FS) != 0) return -1;
  t_own_fs = true;
  return 0;
}

int os_umask_thread(uint32_t mask, uint32_t* old) {
  if (os_fs_own_thread() != 0) return -1;
  const mode_t prev = umask(static_cast<mode_t>(mask & 0777));
  if (old != nullptr) *old = static_cast<uint32_t>(prev);
  return 0;
}

int os_rename(const char* old_path, const char* new_path) {
  return rename(old_path, new_path);
}

int os_rename2(const char* old_path, const char* new_path, int replace) {
  if (replace) return os_rename(old_path, new_path);
  if (old_path == nullptr || new_path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The file system decides atomically whether the target exists; a test before a plain rename
  // would let a target created meanwhile be overwritten.
  if (renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // File systems that cannot rename without replacing: a new link fails on an existing target.
  if (link(old_path, new_path) != 0) return -1;
  if (unlink(old_path) != 0) {
    const qv::errno_saver keep;
    (void)unlink(new_path);
    return -1;
  }
  return 0;
}

int os_utime(const char* path, const os_file_time_pair times[2]) {
  if (path == nullptr || times == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const timespec ts[2] = {to_timespec(times[0]), to_timespec(times[1])};
  return utimensat(AT_FDCWD, path, ts, 0);
}

int os_lutime(const char* path, const os_file_time_pair times[2]) {
  if (path == nullptr || times == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const timespec ts[2] = {to_timespec(times[0]), to_timespec(times[1])};
  return utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

int os_set_file_attrib(const char*, uint32_t) {
  return 0;
}

// ---- Per-client working directory -------------------------------------------------------------

char* realpath_mt(const char* client_dir, const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return nullptr;
  out[0] = '\0';
  if (client_dir == nullptr || path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char cdir[PATH_BUF_SIZE];
  char p[PATH_BUF_SIZE];
  if (path_to_unix(client_dir, cdir, sizeof(cdir)) == nullptr ||
      path_to_unix(path, p, sizeof(p)) == nullptr) {
    return nullptr;
  }
  if (strcmp(p, ".") == 0) return copy_path(out, size, cdir) ? out : nullptr;
  if (strcmp(p, "..") == 0) {
    size_t len = strlen(cdir);
    // A trailing separator does not count as a level.
    while (len > 1 && cdir[len - 1] == '/') cdir[--len] = '\0';
    char* slash = strrchr(cdir, '/');
    if (slash == nullptr) {
      cdir[0] = '\0';  // a relative client directory of one level: its parent is the start
    } else {
      slash[1] = '\0';
    }
    return copy_path(out, size, cdir) ? out : nullptr;
  }
  return path_resolve_unix(p, cdir, out, size);
}

int os_chdir_mt(char* client_dir, size_t size, const char* path) {
  char r[PATH_BUF_SIZE];
  if (client_dir == nullptr || size == 0 ||
      realpath_mt(client_dir, path, r, sizeof(r)) == nullptr) {
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  if (strcmp(r, "/") != 0) {
    const int is_dir = os_is_dir(r);
    if (is_dir < 0) {
      os_set_errno_verr(VERR_PATH_NOT_FOUND);
      return -1;
    }
    if (is_dir == 0) {
      char* slash = strrchr(r, '/');
      if (slash != nullptr) slash[1] = '\0';
    }
    const size_t len = strlen(r);
    if (len == 0 || r[len - 1] != '/') {
      if (len + 1 >= sizeof(r)) {
        errno = ENAMETOOLONG;
        return -1;
      }
      r[len] = '/';
      r[len + 1] = '\0';
    }
  }
  if (strlen(r) >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(client_dir, r, strlen(r) + 1);
  return 0;
}

char* os_realpath_in_dir(const char* path, const char* dir, char* out, size_t size) {
  if (path == nullptr || dir == nullptr || out == nullptr || size == 0) {
    errno = EINVAL;
    return out;
  }
  // The process's working directory is shared by every thread, so the path is resolved against
  // dir by name instead of changing into it; the result is the same canonical path.
  struct stat st {};
  if (stat(dir, &st) != 0) return out;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return out;
  }
  if (access(dir, X_OK) != 0) return out;
  const bool locked = g_os_global_mutex != nullptr && mutex_lock(g_os_global_mutex) != 0;
  char joined[PATH_BUF_SIZE];
  if (path[0] == '/') {
    os_realpath(path, out, size);
  } else if (path_join(joined, sizeof(joined), dir, path) != nullptr) {
    os_realpath(joined, out, size);
  } else {
    out[0] = '\0';
  }
  if (locked) mutex_unlock(g_os_global_mutex);
  return out;
}
