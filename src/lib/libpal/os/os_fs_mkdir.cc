// Directories by path, with their parents, and the bare creation of a file with its parent
// directories (os_touch). Only system calls and status checks: the file handles and the stream
// driver create through this file, so it sits below them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "libpal/env/pl_border.h"
#include "libpal/os/os_fs.h"

namespace {

constexpr uint32_t kNoOwner = static_cast<uint32_t>(-1);

}  // namespace

int os_touch(const char* path) {
  switch (os_file_exist(path)) {
    case 1:
      return 0;
    case 0:
      errno = EACCES;
      return -1;
    case 2:
      break;
    default:
      return -1;
  }
  if (os_mkdir_parent(path) != 0) return -1;
  // Exclusive creation also refuses a dangling link planted at the name.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int os_mkdir3(const char* path, uint32_t mode, uint32_t uid, uint32_t gid) {
  switch (os_file_exist(path)) {
    case 0:
      return 0;
    case 1:
      errno = EACCES;
      return -1;
    default:
      break;
  }
  if (mkdir(path, static_cast<mode_t>(mode)) != 0) {
    // Another thread or process may have made it meanwhile; that is what was asked for.
    if (errno == EEXIST) {
      const int e = os_file_exist(path);
      if (e == 0) return 0;
      if (e == 1) errno = EACCES;
    }
    return -1;
  }
  if (uid == kNoOwner || gid == kNoOwner) return 0;
  return lchown(path, uid, gid);
}

int os_mkdir2(const char* path, uint32_t mode) {
  return os_mkdir3(path, mode, kNoOwner, kNoOwner);
}

int os_mkdir(const char* path) {
  return os_mkdir2(path, 0755);
}

int os_mkdirs(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  return pl_border(-1, [&] {
    std::string p = path;
    for (size_t i = 1; i < p.size(); ++i) {
      if (p[i] != '/' && p[i] != '\\') continue;
      p[i] = '\0';
      if (p[i - 1] != '/' && os_is_dir(p.c_str()) != 1 && os_mkdir(p.c_str()) != 0) return -1;
      p[i] = '/';
    }
    return os_mkdir(p.c_str());
  });
}

int os_mkdir_parent(const char* path) {
  if (path == nullptr) return -1;
  const char* sep = nullptr;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\') sep = c;
  }
  if (sep == nullptr) return -1;
  if (sep == path) return os_mkdirs("/");
  return pl_border(-1, [&] {
    return os_mkdirs(std::string(path, static_cast<size_t>(sep - path)).c_str());
  });
}
