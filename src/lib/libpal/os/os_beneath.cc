// The confined open: openat2 with RESOLVE_BENEATH where the kernel has it, else (and for an
// absolute link target beneath the directory) a walk of the names from the directory's
// descriptor that opens each name without following a link.
#include "libpal/os/os_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "libpal/env/pl_border.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
  uint64_t flags;
  uint64_t mode;
  uint64_t resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_BENEATH 0x08
#endif
#ifndef SYS_openat2
#define SYS_openat2 437  // one number on every architecture
#endif

namespace {

constexpr int kMaxLinks = 40;

// -1 not probed yet, 0 the kernel has no openat2 (or it is filtered), 1 it has.
std::atomic<int> g_have_openat2{-1};
std::atomic<int> g_force_walk{0};

long call_openat2(int dirfd, const char* path, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_CLOEXEC));
  how.mode = (flags & O_CREAT) == O_CREAT || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

bool have_openat2() {
  int have = g_have_openat2.load(std::memory_order_relaxed);
  if (have < 0) {
    // A filter that refuses unknown calls answers EPERM rather than ENOSYS.
    const long fd = call_openat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY, 0);
    have = fd >= 0 || (errno != ENOSYS && errno != EPERM) ? 1 : 0;
    if (fd >= 0) close(static_cast<int>(fd));
    g_have_openat2.store(have, std::memory_order_relaxed);
  }
  return have == 1;
}

// The walk: a stack of directory descriptors from dirfd (not owned) down to where the
// resolution stands, and the names still to resolve.
class walker {
 public:
  walker(int dirfd, const char* root) : base_(dirfd), has_root_(root != nullptr) {
    if (root != nullptr) root_ = qv::path_names(root);
  }
  ~walker() {
    for (const int fd : stack_) close(fd);
  }
  walker(const walker&) = delete;
  walker& operator=(const walker&) = delete;

  int open(const char* path, int flags, unsigned mode) {
    if (path[0] == '/') return fail(EXDEV);
    for (std::string& n : qv::path_names(path)) names_.push_back(std::move(n));
    const bool nofollow = (flags & O_NOFOLLOW) != 0;
    if (names_.empty()) names_.push_back(".");
    while (!names_.empty()) {
      const std::string name = std::move(names_.front());
      names_.pop_front();
      if (name == "..") {
        if (stack_.empty()) return fail(EXDEV);
        close(stack_.back());
        stack_.pop_back();
        if (names_.empty()) names_.push_back(".");
        continue;
      }
      if (!names_.empty()) {
        if (!step_into(name)) return -1;
        continue;
      }
      // The last name: opened with the caller's flags, never through a link.
      const int fd = openat(top(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        struct stat st {};
        if ((flags & O_PATH) && !nofollow && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
          // O_PATH opens a link itself instead of failing: follow it here.
          const bool ok = follow(fd, "");
          close(fd);
          if (!ok) return -1;
          if (names_.empty()) names_.push_back(".");
          continue;
        }
        return fd;
      }
      // A link as the last name fails with ELOOP, or ENOTDIR when a directory is asked for.
      const int eno = errno;
      if ((eno != ELOOP && eno != ENOTDIR) || nofollow) return -1;
      if (!follow(top(), name.c_str(), eno)) return -1;
      if (names_.empty()) names_.push_back(".");
    }
    return fail(ENOENT);
  }

 private:
  static int fail(int eno) {
    errno = eno;
    return -1;
  }
  int top() const { return stack_.empty() ? base_ : stack_.back(); }

  // Moves into the directory name, or follows the link there. false with errno set.
  bool step_into(const std::string& name) {
    const int fd = openat(top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      const int eno = errno;
      close(fd);
      errno = eno;
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      const bool ok = follow(fd, "");
      close(fd);
      return ok;
    }
    if (!S_ISDIR(st.st_mode)) {
      close(fd);
      errno = ENOTDIR;
      return false;
    }
    stack_.push_back(fd);
    return true;
  }

  // Reads the link (dirfd, name) and puts its target before the names still to resolve: a
  // relative target from where the walk stands, an absolute one from the start directory when
  // it begins with root. false with errno set (not_link when the name is no link).
  bool follow(int dirfd, const char* name, int not_link = ELOOP) {
    if (++links_ > kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    char target[PATH_MAX];
    const ssize_t n = readlinkat(dirfd, name, target, sizeof target - 1);
    if (n < 0) {
      if (errno == EINVAL) errno = not_link;  // not a link after all: the open's own failure
      return false;
    }
    if (n == 0) {
      errno = ENOENT;
      return false;
    }
    target[n] = 0;
    std::vector<std::string> parts = qv::path_names(target);
    if (target[0] == '/') {
      if (!has_root_ || parts.size() < root_.size() ||
          !std::equal(root_.begin(), root_.end(), parts.begin())) {
        errno = EXDEV;
        return false;
      }
      parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_.size()));
      for (const int fd : stack_) close(fd);
      stack_.clear();
    }
    names_.insert(names_.begin(), parts.begin(), parts.end());
    return true;
  }

  int base_;
  bool has_root_;
  std::vector<std::string> root_;
  std::vector<int> stack_;
  std::deque<std::string> names_;
  int links_ = 0;
};

int walk_open(int dirfd, const char* root, const char* path, int flags, unsigned mode) {
  return pl_border<int>(-1, [&] {
    walker w(dirfd, root);
    return w.open(path, flags, mode);
  });
}

}  // namespace

int os_open_beneath(int dirfd, const char* root, const char* path, int flags, unsigned mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (path[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  const char* rel = path[0] == 0 ? "." : path;
  if (g_force_walk.load(std::memory_order_relaxed) == 0 && have_openat2()) {
    // EAGAIN: a rename raced with a ".." of the path; the kernel asks for another try, and
    // after a few the walk takes over.
    long fd = -1;
    int tries = 0;
    do {
      fd = call_openat2(dirfd, rel, flags, mode);
    } while (fd < 0 && errno == EAGAIN && ++tries < 4);
    if (fd >= 0) return static_cast<int>(fd);
    // openat2 refuses every absolute link; the walk lets those beneath root through.
    if (errno != EAGAIN && (errno != EXDEV || root == nullptr)) return -1;
  }
  return walk_open(dirfd, root, rel, flags, mode);
}

int os_fd_path(int fd, char* out, size_t size) {
  if (out == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) >= size - 1) {
    errno = ENAMETOOLONG;
    return -1;
  }
  out[n] = 0;
  return 0;
}

void os_open_beneath_force_walk(int on) { g_force_walk.store(on != 0 ? 1 : 0); }

std::vector<std::string> qv::path_names(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > i) {
      std::string name = path.substr(i, end - i);
      if (name != ".") out.push_back(std::move(name));
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  return out;
}
