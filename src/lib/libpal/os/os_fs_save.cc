// Safe replacement of a file's whole content: the new content is written into a new file beside the
// target and put in its place by rename, so a crash leaves either the old file or the new one,
// never a part of either. The writers of files that may hold secrets (configuration, login
// records) save through here. Names are built in fixed buffers so that a save allocates nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/env/pl_owner.h"
#include "libpal/os/os_fs.h"
#include "libpal/utils/random.h"

bool os_fd_write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (len > 0) {
    const ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

constexpr int kTempTries = 256;
constexpr size_t kSuffix = 1 + 17;  // "_" and 17 letters and digits

// Creates "<path>_<17 letters and digits>" exclusively with mode 0600; the name goes to tmp.
int create_temp(const char* path, char* tmp, size_t size) {
  const size_t n = strlen(path);
  if (n + kSuffix >= size) {
    tmp[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(tmp, path, n);
  tmp[n] = '_';
  for (int i = 0; i < kTempTries; ++i) {
    random_str_alnum(tmp + n + 1, kSuffix);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The owner first, then the permission bits: an owner change may clear set-id bits.
bool copy_access(int fd, const struct stat& like) {
  struct stat own {};
  if (fstat(fd, &own) != 0) return false;
  if ((own.st_uid != like.st_uid || own.st_gid != like.st_gid) &&
      fchown(fd, like.st_uid, like.st_gid) != 0) {
    return false;
  }
  return fchmod(fd, like.st_mode & 07777) == 0;
}

os_save_step write_synced(int fd, const os_save_piece* pieces, size_t count,
                          const struct stat* like) {
  if (like != nullptr && !copy_access(fd, *like)) return OS_SAVE_ACCESS;
  for (size_t i = 0; i < count; ++i) {
    if (!os_fd_write_all(fd, pieces[i].data, pieces[i].len)) return OS_SAVE_WRITE;
  }
  return fsync(fd) == 0 ? OS_SAVE_OK : OS_SAVE_WRITE;
}

}  // namespace

int os_file_save_safe(const char* path, const os_save_piece* pieces, size_t count,
                      const struct stat* like, os_save_fail* fail) {
  os_save_fail local;
  os_save_fail& f = fail != nullptr ? *fail : local;
  f.tmp[0] = '\0';
  if (path == nullptr || (pieces == nullptr && count > 0)) {
    f.step = OS_SAVE_CREATE;
    errno = EINVAL;
    return -1;
  }
  qv::unique_fd fd(create_temp(path, f.tmp, sizeof(f.tmp)));
  if (!fd) {
    f.step = OS_SAVE_CREATE;
    return -1;
  }
  f.step = write_synced(fd.get(), pieces, count, like);
  // The close is always made and checked: only then has the data surely reached the file.
  if (fd.close() != 0 && f.step == OS_SAVE_OK) f.step = OS_SAVE_CLOSE;
  if (f.step == OS_SAVE_OK && rename(f.tmp, path) != 0) f.step = OS_SAVE_RENAME;
  if (f.step == OS_SAVE_OK) return 0;
  const qv::errno_saver keep;
  (void)unlink(f.tmp);
  return -1;
}

int os_fsync_dir_of(const char* path, char* dir, size_t size) {
  char name[4096];
  const char* slash = path != nullptr ? strrchr(path, '/') : nullptr;
  const char* from = slash == nullptr ? "." : slash == path ? "/" : path;
  const size_t n = slash == nullptr || slash == path ? strlen(from)
                                                     : static_cast<size_t>(slash - path);
  if (dir != nullptr && size > 0) dir[0] = '\0';
  if (path == nullptr || n >= sizeof(name)) {
    errno = path == nullptr ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  memcpy(name, from, n);
  name[n] = '\0';
  if (dir != nullptr && n < size) memcpy(dir, name, n + 1);
  qv::unique_fd fd(open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || fsync(fd.get()) != 0) return -1;
  return 0;
}
