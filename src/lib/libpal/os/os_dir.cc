// The directory reader: opening a directory handle, reading one os_dirent at a time with the
// reader's type bits, link targets and attribute lists, moving within the listing, the entry of a
// single path, and the subdirectory test. Entries are examined relative to the handle's own
// descriptor, so a listing stays on the directory it opened even when its path is replaced.
#include "libpal/os/os_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/internal/os_dir_internal.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_path.h"
#include "libpal/tframe/file_hash2.h"

namespace {

// Content hashing of listed files: the whole-file digest record of the file jobs. An unknown
// algorithm cannot be opened (EINVAL).
void* dir_hash_init(const char* alg, int32_t limit) {
  errno = 0;
  mfile_hash* h = mfile_hash_init(alg, limit);
  if (h == nullptr && errno == 0) errno = EINVAL;
  return h;
}

void dir_hash_free(void* h) {
  mfile_hash_free(static_cast<mfile_hash*>(h));
}

// "dir/name" of an entry into out (PATH_BUF_SIZE bytes); false when it does not fit (out then
// holds its head).
bool entry_path(const char* dir, const char* name, char* out) {
  const size_t dlen = strlen(dir);
  const char* sep = dlen == 0 || dir[dlen - 1] != '/' ? "/" : "";
  const int n = snprintf(out, PATH_BUF_SIZE, "%s%s%s", dir, sep, name);
  return n >= 0 && static_cast<size_t>(n) < PATH_BUF_SIZE;
}

// The attribute list text of the entry name of the directory open as dir_fd ("%s\tX\t%lld\n"
// per attribute whose length can be read, then a tab and its value's hash when hash is set), or
// NULL when it has none or they cannot be listed. The attributes are read through the entry's
// own descriptor, opened by name under the directory's descriptor without following a link (a
// link's own attributes), and only while it is still the entry st describes: the path text that
// named the directory is never looked up again, so a folder on it that was swapped for a link
// since the listing began leads nowhere else.
char* build_xattr_list(int dir_fd, const char* entry, const struct stat& st, mfile_hash* hash) {
  const qv::unique_fd fd(openat(dir_fd, entry, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat now {};
  if (!fd || fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return nullptr;
  }
  const ssize_t n = os_fd_lsxattr(fd.get(), nullptr, 0);
  if (n <= 0) return nullptr;
  std::vector<char> names(static_cast<size_t>(n) + 1);
  const ssize_t got = os_fd_lsxattr(fd.get(), names.data(), names.size() - 1);
  if (got <= 0) return nullptr;
  names[static_cast<size_t>(got)] = '\0';
  std::string text;
  for (size_t i = 0; i < static_cast<size_t>(got); i += strlen(&names[i]) + 1) {
    const char* name = &names[i];
    if (name[0] == '\0') continue;
    const ssize_t len = os_fd_getxattr(fd.get(), name, nullptr, 0);
    if (len < 0) continue;
    text += name;
    text += "\tX\t";
    text += std::to_string(static_cast<long long>(len));
    if (hash != nullptr) {
      char value_hash[64] = "";
      mfile_hash_xattr(hash, fd.get(), name, len, value_hash, sizeof(value_hash));
      text += '\t';
      text += value_hash;
    }
    text += '\n';
  }
  return text.empty() ? nullptr : os_strdup(text.c_str());
}

// Reads the link target of name in the directory open at dirfd into out (4096 bytes); with
// absolute set a relative target is joined to dir.
void read_link_at(int dirfd, const char* dir, const char* name, bool absolute, char* out) {
  char target[PATH_BUF_SIZE];
  const ssize_t n = readlinkat(dirfd, name, target, sizeof(target) - 1);
  if (n < 0) {
    out[0] = '\0';
    return;
  }
  target[n] = '\0';
  if (!absolute || target[0] == '/') {
    memcpy(out, target, static_cast<size_t>(n) + 1);
    return;
  }
  if (path_join(out, PATH_BUF_SIZE, dir, target) == nullptr) out[0] = '\0';
}

}  // namespace

uint32_t get_file_type(const char* dir, const char* item, uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return OS_ST_DIR;
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
      return OS_ST_DEV;
    case S_IFREG:
    case S_IFLNK:
      return OS_ST_FILE;
    default:
      LOGE("pal", "dir=[%s] item=[%s] unrecognized mode 0x%x", dir != nullptr ? dir : "",
           item != nullptr ? item : "", mode);
      return OS_ST_FILE;
  }
}

uint32_t os_entry_type(const char* dir, const char* item, const struct stat* own,
                       const struct stat* target) {
  if (!S_ISLNK(own->st_mode)) {
    uint32_t type = get_file_type(dir, item, own->st_mode);
    // Only a regular file is sparse: a link's or a device's blocks say nothing of holes.
    if (S_ISREG(own->st_mode) &&
        static_cast<int64_t>(own->st_blocks) * 512 < static_cast<int64_t>(own->st_size)) {
      type |= OS_ST_SPARSE;
    }
    return type;
  }
  const uint32_t kind = target != nullptr ? get_file_type(dir, item, target->st_mode) : OS_ST_FILE;
  return kind | OS_ST_LINK;
}

int os_dir_has_subdir_fd(int fd) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return -1;
  }
  int found = 0;
  const int dfd = dirfd(dir);
  errno = 0;
  for (dirent* de = readdir(dir); de != nullptr; de = readdir(dir)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      found = 1;
      break;
    }
  }
  closedir(dir);
  return found;
}

int os_dir_is_has_subdir(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return os_dir_has_subdir_fd(fd);
}

namespace {
// A directory handle over the descriptor fd (taken over; -1: the open failed, errno set),
// named real. The handle, or NULL with errno set (the hash context freed).
os_dir* dir_from_fd(int fd, const char* real, const char* pattern, void* hash, uint32_t flags);
}  // namespace

os_dir* os_opendir3(const char* path, const char* pattern, const char* hash_alg, int32_t hash_limit,
                    uint32_t flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  void* hash = nullptr;
  if (flags & OS_DIR_F_HASH) {
    hash = dir_hash_init(hash_alg, hash_limit);
    if (hash == nullptr) return nullptr;
  }
  char real[PATH_BUF_SIZE];
  if (strlen(path) >= sizeof(real)) errno = ENAMETOOLONG;
  if (strlen(path) >= sizeof(real) || os_path_resolve_link(path, real, sizeof(real)) != 0) {
    if (errno == ERANGE) errno = ENAMETOOLONG;
    dir_hash_free(hash);
    return nullptr;
  }
  return dir_from_fd(open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC), real, pattern, hash, flags);
}

os_dir* os_opendir3_fd(int fd, const char* path, const char* pattern, const char* hash_alg,
                       int32_t hash_limit, uint32_t flags) {
  if (fd < 0 || path == nullptr) {
    if (fd >= 0) close(fd);
    errno = EINVAL;
    return nullptr;
  }
  void* hash = nullptr;
  if (flags & OS_DIR_F_HASH) {
    hash = dir_hash_init(hash_alg, hash_limit);
    if (hash == nullptr) {
      const qv::errno_saver keep;
      close(fd);
      return nullptr;
    }
  }
  return dir_from_fd(fd, path, pattern, hash, flags);
}

os_dir* os_opendir_fd(int fd, const char* path, const char* pattern, uint32_t flags) {
  if (fd < 0 || path == nullptr || (flags & OS_DIR_F_HASH)) {
    if (fd >= 0) close(fd);
    errno = EINVAL;
    return nullptr;
  }
  return dir_from_fd(fd, path, pattern, nullptr, flags);
}

namespace {

os_dir* dir_from_fd(int fd, const char* real, const char* pattern, void* hash, uint32_t flags) {
  if (fd < 0) {
    const qv::errno_saver keep;
    dir_hash_free(hash);
    return nullptr;
  }
  auto* d = static_cast<os_dir*>(os_malloc0(sizeof(os_dir)));
  if (d == nullptr) {
    close(fd);
    dir_hash_free(hash);
    errno = ENOMEM;
    return nullptr;
  }
  d->fd = -1;
  d->hash_ctx = hash;
  // The stream takes the descriptor over: the handle holds one, which the calls relative to the
  // directory use as well (they leave the stream's position alone).
  struct stat st {};
  if (fstat(fd, &st) != 0 || (d->dir = fdopendir(fd)) == nullptr) {
    const qv::errno_saver keep;
    close(fd);
    (void)os_closedir(d);
    return nullptr;
  }
  d->fd = fd;
  d->dev = st.st_dev;
  d->path = os_strdup(real);
  if (pattern != nullptr && pattern[0] != '\0') d->pattern = os_strdup(pattern);
  if (d->path == nullptr || (pattern != nullptr && pattern[0] != '\0' && d->pattern == nullptr)) {
    (void)os_closedir(d);
    errno = ENOMEM;
    return nullptr;
  }
  d->flags = flags;
  return d;
}

}  // namespace

os_dir* os_opendir(const char* path) {
  return os_opendir3(path, nullptr, nullptr, 0, 0);
}

os_dir* os_opendir2(const char* path, const char* pattern, uint32_t flags) {
  return os_opendir3(path, pattern, nullptr, 0, flags);
}

os_dir* os_opendir_pattern(const char* path, const char* pattern) {
  return os_opendir2(path, pattern, 0);
}

namespace {

// Describes the entry name of the directory into d->entry: its stat record, type and link target,
// and with full the attribute list and content hash the handle's flags ask for. 1 described (an
// entry that cannot be examined keeps its name only); 0 left out by the handle's selection flags;
// -1 (errno ENOMEM) out of memory.
int describe(os_dir* d, const char* name, bool full) {
  os_dirent* e = &d->entry;
  os_free(e->xattr_list);
  e->xattr_list = nullptr;
  const uint32_t select = d->flags & (OS_DIR_F_NO_DIR | OS_DIR_F_DIR_ONLY);
  memset(&e->st, 0, sizeof(e->st));
  e->link[0] = '\0';
  e->hash[0] = '\0';
  const size_t nlen = strnlen(name, sizeof(e->name) - 1);
  memcpy(e->name, name, nlen);
  e->name[nlen] = '\0';

  struct stat st {};
  if (fstatat(d->fd, e->name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
  struct stat target {};
  bool has_target = false;
  if (S_ISLNK(st.st_mode)) {
    read_link_at(d->fd, d->path, e->name, (d->flags & OS_DIR_F_LINK_ABS) != 0, e->link);
    has_target = fstatat(d->fd, e->name, &target, 0) == 0;
  }
  uint32_t type = os_entry_type(d->path, e->name, &st, has_target ? &target : nullptr);
  const uint32_t low = type & 0xff;
  if (select == OS_DIR_F_DIR_ONLY && low != OS_ST_DIR) return 0;
  if (select == OS_DIR_F_NO_DIR && low == OS_ST_DIR) return 0;

  if (type == OS_ST_DIR) {
    if ((d->flags & OS_DIR_F_XDEV_LINK) && st.st_dev != d->dev) {
      type |= OS_ST_LINK;
      memcpy(e->link, ".", 2);
    } else if (d->flags & OS_DIR_F_SUBDIR) {
      const int fd = openat(d->fd, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int has = fd < 0 ? -1 : os_dir_has_subdir_fd(fd);
      if (has < 0) {
        char full_path[PATH_BUF_SIZE];
        (void)entry_path(d->path, e->name, full_path);
        LOG_AT(LV_WARN | LOG_F_ERRNO, "pal", "os_dir_is_has_subdir [%s] err: ", full_path);
      } else if (has == 1) {
        type |= OS_ST_HAS_SUBDIR;
      }
    }
  }
  os_stat_from_platform(&st, &e->st);
  e->st.type = type;

  if (full && (d->flags & (OS_DIR_F_XATTR | OS_DIR_F_HASH))) {
    auto* hash = static_cast<mfile_hash*>(d->hash_ctx);
    // Content and attributes are both reached by name under the directory's own descriptor, so
    // that a file swapped for a link since the check above is not followed.
    if (hash != nullptr && (type & 0x1ff) == OS_ST_FILE) {
      mfile_hash_file_at(hash, d->fd, e->name, static_cast<int64_t>(e->st.size), e->hash,
                         sizeof(e->hash), d->stop);
    }
    if (!pl_border_void([&] { e->xattr_list = build_xattr_list(d->fd, e->name, st, hash); })) {
      errno = ENOMEM;
      return -1;
    }
  }
  return 1;
}

// The next entry of the listing, described with or without what full adds.
os_dirent* read_next(os_dir* d, bool full) {
  if (d == nullptr || d->dir == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  for (;;) {
    errno = 0;
    const dirent* de = readdir(d->dir);
    if (de == nullptr) return nullptr;
    ++d->count;
    if (d->pattern != nullptr && !pl_glob_match_list(de->d_name, d->pattern)) continue;
    const int r = describe(d, de->d_name, full);
    if (r < 0) return nullptr;
    if (r == 0) continue;
    errno = 0;
    return &d->entry;
  }
}

}  // namespace

os_dirent* os_readdir(os_dir* d) { return read_next(d, true); }

os_dirent* os_readdir_brief(os_dir* d) { return read_next(d, false); }

os_dirent* os_dir_describe(os_dir* d, const char* name) {
  if (d == nullptr || name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  errno = 0;
  return describe(d, name, true) == 1 ? &d->entry : nullptr;
}

int os_closedir(os_dir* d) {
  if (d == nullptr) return 0;
  os_free(d->entry.xattr_list);
  if (d->dir != nullptr) {
    closedir(d->dir);  // and with it d->fd
  } else if (d->fd >= 0) {
    close(d->fd);
  }
  dir_hash_free(d->hash_ctx);
  os_free(d->pattern);
  os_free(d->path);
  os_free(d);
  return 0;
}

int64_t os_telldir(os_dir* d) {
  return d != nullptr ? d->count : -1;
}

int os_seekdir(os_dir* d, int64_t n) {
  if (d == nullptr || d->dir == nullptr || n < 0) {
    errno = EINVAL;
    return -1;
  }
  errno = 0;
  if (n == d->count) return 0;
  if (n < d->count) {
    // Backwards: the listing starts again on the same directory.
    rewinddir(d->dir);
    d->count = 0;
  }
  while (d->count < n && readdir(d->dir) != nullptr) ++d->count;
  d->count = n;
  return 0;
}

const char* os_dir_get_path(os_dir* d) {
  return d != nullptr ? d->path : nullptr;
}

int os_ldirent(const char* path, uint32_t flags, os_dirent* entry) {
  if (path == nullptr || entry == nullptr) {
    errno = EINVAL;
    return -1;
  }
  char p[PATH_BUF_SIZE];
  const size_t len = strlen(path);
  if (len >= sizeof(p)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(p, path, len + 1);
  if (len > 1 && (p[len - 1] == '/' || p[len - 1] == '\\')) p[len - 1] = '\0';
  memset(&entry->st, 0, sizeof(entry->st));
  entry->xattr_list = nullptr;
  entry->link[0] = '\0';
  entry->hash[0] = '\0';
  struct stat st {}, target {};
  if (lstat(p, &st) != 0) return -1;
  const bool has_target = S_ISLNK(st.st_mode) && stat(p, &target) == 0;
  os_stat_from_platform(&st, &entry->st);
  entry->st.type = os_entry_type(nullptr, p, &st, has_target ? &target : nullptr);
  const char* base = strrchr(p, '/');
  base = (base != nullptr && base[1] != '\0') ? base + 1 : p;
  const size_t blen = strnlen(base, sizeof(entry->name) - 1);
  memcpy(entry->name, base, blen);
  entry->name[blen] = '\0';
  if (entry->st.type & OS_ST_LINK) {
    if (flags & OS_DIR_F_LINK_ABS) {
      if (os_readlink_abs(p, entry->link, sizeof(entry->link)) != 0) entry->link[0] = '\0';
    } else {
      (void)os_readlink(p, entry->link, sizeof(entry->link));
    }
  } else if ((entry->st.type & 0xff) == OS_ST_DIR && (flags & OS_DIR_F_SUBDIR)) {
    const int has = os_dir_is_has_subdir(p);
    if (has < 0) {
      LOG_AT(LV_WARN | LOG_F_ERRNO, "pal", "os_dir_is_has_subdir [%s] err: ", p);
    } else if (has == 1) {
      entry->st.type |= OS_ST_HAS_SUBDIR;
    }
  }
  return 0;
}
