// Stand-alone helpers of the file drivers: creating an empty file, and finding out whether the
// file system under a path keeps sparse files (a probe file with one byte far from its start).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/os/os_drv.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_path.h"

int os_file_create_empty(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  (void)os_mkdir_parent(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  return close(fd) == 0 ? 0 : -1;
}

namespace {

// Allocated bytes below the size: the file holds at least one hole.
bool has_holes(const struct stat& st) {
  return static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size);
}

constexpr off_t kProbeOffset = 0x4000;

}  // namespace

int os_path_sparse_probe(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st {};
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && has_holes(st)) return 1;
  char probe[PATH_BUF_SIZE];
  if (path_make_tmp_name(path, probe) == nullptr) return -1;
  // A fresh random name, created exclusively and never through a planted link.
  const int fd = open(probe, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int result = -1;
  struct stat pst {};
  if (lseek(fd, kProbeOffset, SEEK_SET) == kProbeOffset && write(fd, "x", 1) == 1 &&
      fstat(fd, &pst) == 0) {
    result = has_holes(pst) ? 1 : 0;
  }
  if (close(fd) != 0) result = -1;
  const qv::errno_saver keep;
  (void)unlink(probe);
  return result;
}

bool os_path_is_sparse_capable(const char* path) {
  return os_path_sparse_probe(path) == 1;
}
