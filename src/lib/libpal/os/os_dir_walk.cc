// Work over whole directories and trees: the pruner that keeps the newest files of a pattern, the
// recursive delete, and the two walks (depth first unsorted; breadth first sorted by name, the
// one the recursive listing job drives). None of them recurses on the stack, and none enters a
// symbolic link: only real directories (low type bits exactly 1) are descended.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_dir_owner.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_path.h"

namespace {

using dir_owner = qv::dir_ptr;
using os_dir_owner = qv::os_dir_ptr;

bool is_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A real directory: not a link, not a device shown as one; the subdirectory and sparse bits do
// not count.
bool is_real_dir(uint32_t type) {
  return (type & 0x1ff) == OS_ST_DIR;
}

std::string join(const std::string& dir, const char* name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The names of one directory of the sorted walk, held compactly until it has been read in full:
// every name with its NUL in one text, and the offsets of the subdirectories' names and of the
// others' in two lists.
struct dir_names {
  std::string text;
  std::vector<uint32_t> dirs, others;
  void add(const char* name, bool is_dir) {
    (is_dir ? dirs : others).push_back(static_cast<uint32_t>(text.size()));
    text.append(name, strlen(name) + 1);
  }
  const char* at(uint32_t off) const { return text.data() + off; }
  void sort() {
    const auto by_name = [this](uint32_t a, uint32_t b) { return strcmp(at(a), at(b)) < 0; };
    std::sort(dirs.begin(), dirs.end(), by_name);
    std::sort(others.begin(), others.end(), by_name);
  }
  // Gives the memory back: a large directory's lists are not kept for the rest of the walk.
  void release() {
    std::string().swap(text);
    std::vector<uint32_t>().swap(dirs);
    std::vector<uint32_t>().swap(others);
  }
};

}  // namespace

int os_dir_prune_files(const char* dir, const char* pattern, int n) {
  if (dir == nullptr || n < 0) {
    errno = EINVAL;
    return -1;
  }
  os_dir_owner d(os_opendir_pattern(dir, pattern));
  if (!d) return -1;
  return pl_border(-1, [&] {
    std::vector<std::string> names;
    for (os_dirent* e = os_readdir(d.get()); e != nullptr; e = os_readdir(d.get())) {
      if ((e->st.type & 0xff) == OS_ST_FILE && !is_dot(e->name)) names.emplace_back(e->name);
    }
    d.reset();
    if (names.size() <= static_cast<size_t>(n)) return 0;
    // Byte order: names that carry a sortable time stamp lose their oldest files first.
    std::sort(names.begin(), names.end());
    int rc = 0;
    const size_t drop = names.size() - static_cast<size_t>(n);
    for (size_t i = 0; i < drop; ++i) {
      if (os_remove2(join(dir, names[i].c_str()).c_str(), 1, 0) != 0) rc = -1;
    }
    return rc;
  });
}

namespace {

int remove_tree(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const size_t top_len = strlen(path);
  if (top_len >= PATH_BUF_SIZE) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Trailing separators would make the platform resolve a link at the top ("link/" is the
  // directory it points to); without them the top is examined as itself.
  std::string top_path(path, top_len);
  while (top_path.size() > 1 && top_path.back() == '/') top_path.pop_back();
  path = top_path.c_str();
  struct stat st {};
  if (lstat(path, &st) != 0) return -1;
  // A link at the top is removed as a link; what it points to is left alone.
  if (S_ISLNK(st.st_mode)) return unlink(path);
  const int top = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) return -1;

  // Members are reached relative to an open level, so a directory swapped for a link during the
  // walk is unlinked as a link and never entered. Only the top and the deepest kHeldLevels levels
  // stay open, so any depth fits in a few descriptors: a level closed on the way down is opened
  // again from the nearest open ancestor, one name at a time and never through a link, when the
  // walk comes back up to it, and read again from its start (what was removed is gone).
  constexpr size_t kHeldLevels = OS_REMOVE_TREE_LEVELS;
  struct level {
    dir_owner dir;     // NULL while closed
    std::string name;  // name in the parent level
    size_t path_len;   // length of the level's full path
  };
  std::vector<level> stack;
  const auto reopen_back = [&stack]() -> bool {
    size_t from = stack.size() - 1;
    while (!stack[from].dir) --from;  // the top is never closed
    int parent = dirfd(stack[from].dir.get());
    qv::unique_fd passing;  // an ancestor walked through that is not held
    for (size_t i = from + 1; i < stack.size(); ++i) {
      qv::unique_fd fd(
          openat(parent, stack[i].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return false;
      if (i + kHeldLevels < stack.size()) {
        parent = fd.get();
        passing = std::move(fd);
        continue;
      }
      DIR* d = fdopendir(fd.get());
      if (d == nullptr) return false;
      (void)fd.release();
      stack[i].dir.reset(d);
      parent = dirfd(d);
    }
    return true;
  };
  {
    DIR* d = fdopendir(top);
    if (d == nullptr) {
      close(top);
      return -1;
    }
    stack.push_back({dir_owner(d), std::string(), top_len});
  }
  while (!stack.empty()) {
    DIR* cur = stack.back().dir.get();
    const int cur_fd = dirfd(cur);
    errno = 0;
    const dirent* de = readdir(cur);
    if (de == nullptr) {
      if (errno != 0) return -1;
      const std::string name = stack.back().name;
      stack.pop_back();
      if (stack.empty()) return rmdir(path);
      if (!stack.back().dir && !reopen_back()) return -1;
      if (unlinkat(dirfd(stack.back().dir.get()), name.c_str(), AT_REMOVEDIR) != 0) return -1;
      continue;
    }
    if (is_dot(de->d_name)) continue;
    const size_t len = stack.back().path_len + 1 + strlen(de->d_name);
    if (len >= PATH_BUF_SIZE) {
      errno = ENAMETOOLONG;
      return -1;
    }
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat est {};
      if (fstatat(cur_fd, de->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile: nothing left to remove
        return -1;
      }
      is_dir = S_ISDIR(est.st_mode);
    }
    if (!is_dir) {
      if (unlinkat(cur_fd, de->d_name, 0) != 0 && errno != ENOENT) return -1;
      continue;
    }
    const int fd = openat(cur_fd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Replaced by a link or a file since it was read: remove that instead.
      if ((errno == ENOTDIR || errno == ELOOP) && unlinkat(cur_fd, de->d_name, 0) == 0) continue;
      return -1;
    }
    DIR* sub = fdopendir(fd);
    if (sub == nullptr) {
      close(fd);
      return -1;
    }
    stack.push_back({dir_owner(sub), std::string(de->d_name), len});
    if (stack.size() > kHeldLevels + 1) stack[stack.size() - 1 - kHeldLevels].dir.reset();
  }
  return 0;
}

}  // namespace

int os_remove_tree(const char* path, int, uint64_t) {
  return pl_border(-1, [&] { return remove_tree(path); });
}

int os_lsdir_iterative(const char* path, os_lsdir_proc proc, void* user) {
  if (path == nullptr || proc == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return pl_border(-1, [&] {
    std::vector<std::string> stack{path};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      (void)proc(dir.c_str(), OS_LSDIR_BEGIN, 0, nullptr, user);
      os_dir_owner d(os_opendir(dir.c_str()));
      if (!d) {
        (void)proc(dir.c_str(), OS_LSDIR_OPEN_ERR, os_verr_get(errno), nullptr, user);
        continue;
      }
      os_dirent* e;
      while ((e = os_readdir(d.get())) != nullptr) {
        if (is_dot(e->name)) continue;
        const int r = proc(dir.c_str(), OS_LSDIR_ENTRY, 0, e, user);
        if (r == OS_LSDIR_SKIP || !is_real_dir(e->st.type)) continue;
        std::string sub = join(dir, e->name);
        if (sub.size() < PATH_BUF_SIZE) stack.push_back(std::move(sub));
      }
      const int status = os_verr_get(errno);
      (void)proc(dir.c_str(), OS_LSDIR_END, status, nullptr, user);
    }
    return 0;
  });
}

int os_lsdir_iterative_sort(const char* path, uint32_t flags, const char* hash_alg,
                            int32_t hash_limit, os_lsdir_proc proc, void* user) {
  const os_lsdir_sort_param p{.path = path, .flags = flags, .hash_alg = hash_alg,
                              .hash_limit = hash_limit, .proc = proc, .user = user,
                              .open_dir = nullptr, .stop = nullptr};
  return os_lsdir_iterative_sort2(&p);
}

int os_lsdir_iterative_sort2(const os_lsdir_sort_param* p) {
  if (p == nullptr || p->path == nullptr || p->proc == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const char* const path = p->path;
  const os_lsdir_proc proc = p->proc;
  void* const user = p->user;
  const auto stopped = [p] { return p->stop != nullptr && p->stop->load() != 0; };
  const auto open_one = [p](const std::string& dir, bool sub) -> os_dir* {
    if (p->open_dir == nullptr) {
      // A subdirectory the walk itself read as a real directory needs no look for a link
      // first: it opens as it is, and only one that is no directory now takes the root's way.
      const int fd =
          sub ? open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
      if (fd >= 0)
        return os_opendir3_fd(fd, dir.c_str(), nullptr, p->hash_alg, p->hash_limit, p->flags);
      return os_opendir3(dir.c_str(), nullptr, p->hash_alg, p->hash_limit, p->flags);
    }
    const int fd = p->open_dir(dir.c_str(), sub ? 1 : 0, p->user);
    if (fd < 0) return nullptr;
    return os_opendir3_fd(fd, dir.c_str(), nullptr, p->hash_alg, p->hash_limit, p->flags);
  };
  // Without memory the walk stops where it is; every entry read so far is released.
  const char* const fn = "os_lsdir_iterative_sort";
  return pl_border(-1, [&] {
    std::deque<std::string> queue{path};
    dir_names names;
    const auto cancel = [] {
      errno = ECANCELED;
      return -1;
    };
    int64_t dropped = 0;
    bool top = true;
    while (!queue.empty()) {
      const std::string dir = std::move(queue.front());
      queue.pop_front();
      if (stopped() || proc(dir.c_str(), OS_LSDIR_BEGIN, 0, nullptr, user) == OS_LSDIR_STOP) {
        return cancel();
      }
      os_dir_owner d(open_one(dir, !top));
      top = false;
      if (!d) {
        const int eno = errno;
        LOG_AT_FN(fn, LV_ERR | LOG_F_ERRNO, "pal", "opendir [%s] eno=%u err: ", dir.c_str(),
                  static_cast<unsigned>(eno));
        if (proc(dir.c_str(), OS_LSDIR_OPEN_ERR, os_verr_get(eno), nullptr, user) ==
            OS_LSDIR_STOP) {
          return cancel();
        }
        continue;
      }
      // The flag reaches into an entry's content hash too: a large file is not read to its end.
      d->stop = p->stop;
      // First pass: the names, and which are directories, without attribute lists or hashes.
      os_dirent* e;
      while (!stopped() && (e = os_readdir_brief(d.get())) != nullptr) {
        if (!is_dot(e->name)) names.add(e->name, is_real_dir(e->st.type));
      }
      if (stopped()) return cancel();
      const int status = os_verr_get(errno);
      names.sort();
      // Second pass: each entry described in full as it is reported (one the selection flags
      // leave out now is skipped; a directory replaced by something else meanwhile is not
      // entered). Without memory the walk stops there.
      for (const uint32_t off : names.dirs) {
        const char* name = names.at(off);
        e = stopped() ? nullptr : os_dir_describe(d.get(), name);
        if (stopped()) return cancel();
        if (e == nullptr && errno == ENOMEM) return -1;
        if (e == nullptr) continue;
        const int r = proc(dir.c_str(), OS_LSDIR_ENTRY, 0, e, user);
        if (r == OS_LSDIR_STOP) return cancel();
        if (r == OS_LSDIR_SKIP || !is_real_dir(e->st.type)) continue;
        std::string sub = join(dir, name);
        if (sub.size() >= PATH_BUF_SIZE) {
          LOG_AT_FN(fn, LV_WARN, "pal", "drop_long_dir=[%s/%s]", dir.c_str(), name);
          ++dropped;
          continue;
        }
        queue.push_back(std::move(sub));
      }
      for (const uint32_t off : names.others) {
        e = stopped() ? nullptr : os_dir_describe(d.get(), names.at(off));
        if (stopped()) return cancel();
        if (e == nullptr && errno == ENOMEM) return -1;
        if (e == nullptr) continue;
        if (proc(dir.c_str(), OS_LSDIR_ENTRY, 0, e, user) == OS_LSDIR_STOP) return cancel();
      }
      if (proc(dir.c_str(), OS_LSDIR_END, status, nullptr, user) == OS_LSDIR_STOP) {
        return cancel();
      }
      d.reset();
      names.release();
    }
    if (proc(path, OS_LSDIR_DONE, 0, &dropped, user) == OS_LSDIR_STOP) return cancel();
    return 0;
  });
}
