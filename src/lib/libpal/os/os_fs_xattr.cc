// Extended attributes by path (never following a link at the path) or through a descriptor, and
// the free-space checks that writers run before they commit to a size.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace {

// Flags 0 (create or replace), 1 (create only) and 2 (replace only) have the same values in the
// system and on the platform.
int xattr_flag_check(int flag, const char* func) {
  if (flag == 0 || flag == XATTR_CREATE || flag == XATTR_REPLACE) return flag;
  log2_printf(nullptr, LV_ERR, "pal", __FILE__, __LINE__, func, "flag=%d error: unspport\n", flag);
  return 0;
}

// The descriptor's "/proc/self/fd/N" name into out.
void fd_name(int fd, char (&out)[32]) {
  (void)snprintf(out, sizeof out, "/proc/self/fd/%d", fd);
}

}  // namespace

int pl_setxattr_flag_2_os(int flag) {
  return xattr_flag_check(flag, __func__);
}

int os_setxattr_flag_2_pl(int flag) {
  return xattr_flag_check(flag, __func__);
}

ssize_t os_lgetxattr(const char* path, const char* name, void* buf, size_t size) {
  return lgetxattr(path, name, buf, size);
}

int os_lsetxattr(const char* path, const char* name, const void* value, size_t len, int flag) {
  return lsetxattr(path, name, value, len, pl_setxattr_flag_2_os(flag));
}

int os_lrmxattr(const char* path, const char* name) {
  return lremovexattr(path, name);
}

ssize_t os_llsxattr(const char* path, char* buf, size_t size) {
  return llistxattr(path, buf, size);
}

ssize_t os_fd_getxattr(int fd, const char* name, void* buf, size_t size) {
  const ssize_t n = fgetxattr(fd, name, buf, size);
  if (n >= 0 || errno != EBADF || fd < 0) return n;
  char self[32];
  fd_name(fd, self);
  return getxattr(self, name, buf, size);
}

ssize_t os_fd_lsxattr(int fd, char* buf, size_t size) {
  const ssize_t n = flistxattr(fd, buf, size);
  if (n >= 0 || errno != EBADF || fd < 0) return n;
  char self[32];
  fd_name(fd, self);
  return listxattr(self, buf, size);
}

int os_file_save_space_check(const char* path, int64_t need) {
  if (path == nullptr || need < 0) {
    errno = EINVAL;
    return -1;
  }
  qv::unique_fd f(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!f) return -1;
  struct stat st {};
  if (fstat(f.get(), &st) != 0) return -1;
  if (st.st_size >= need) return 0;
  // Reserving the blocks (not only raising the size, which makes a hole) is what shows that the
  // file system has the room.
  if (fallocate(f.get(), 0, 0, need) != 0) {
    if (errno != EOPNOTSUPP) return -1;
    if (ftruncate(f.get(), need) != 0) return -1;
  }
  if (ftruncate(f.get(), st.st_size) != 0) LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "ftruncate error:");
  return 0;
}

int os_disk_space_check(const char* path, uint64_t need, char* msg) {
  if (msg != nullptr) msg[0] = '\0';
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return pl_border(-1, [&] {
    // The path's directory, or its nearest existing ancestor when it is not there yet.
    std::string dir = path;
    const size_t cut = dir.find_last_of("/\\");
    if (cut == std::string::npos) {
      dir = ".";
    } else {
      dir.resize(cut == 0 ? 1 : cut);
    }
    struct statfs sf {};
    while (statfs(dir.c_str(), &sf) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return -1;
      const size_t up = dir.find_last_of("/\\");
      if (up == std::string::npos) {
        if (dir == ".") return -1;
        dir = ".";
      } else if (up == 0) {
        if (dir == "/") return -1;
        dir = "/";
      } else {
        dir.resize(up);
      }
    }
    const uint64_t free_bytes =
        static_cast<uint64_t>(sf.f_bfree) * static_cast<uint64_t>(sf.f_bsize);
    const bool enough = free_bytes >= need;
    if (msg != nullptr) {
      str_sprintf_s2(msg, 4096, "%s free=[%s] ", dir.c_str(), str_fmt_size_static(free_bytes, 0));
      if (!enough) {
        strcat_printf2(msg, 4096, " need=[%s] not enough space", str_fmt_size_static(need, 0));
      }
    }
    return enough ? 0 : 1;
  });
}
