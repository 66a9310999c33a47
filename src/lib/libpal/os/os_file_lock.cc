// Byte-range locks as open-file-description locks: they belong to the handle that took them,
// so separate handles of one process exclude each other and one handle's close leaves the
// locks of the others in place.
#include "libpal/os/os_file_lock.h"

#include <fcntl.h>

#include <cerrno>

namespace {

int ofd_lock(int fd, int cmd, short kind, int64_t off, int64_t len) {
  struct flock fl {};
  fl.l_type = kind;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  fl.l_pid = 0;  // required for open-file-description locks
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

}  // namespace

int os_file_lock_range(int fd, int32_t type, int64_t off, int64_t len) {
  const short kind = (type & 0xf) == 1 ? F_RDLCK : F_WRLCK;
  const int cmd = (type & 0x10) ? F_OFD_SETLK : F_OFD_SETLKW;
  return ofd_lock(fd, cmd, kind, off, len);
}

int os_file_unlock_range(int fd, int32_t, int64_t off, int64_t len) {
  return ofd_lock(fd, F_OFD_SETLK, F_UNLCK, off, len);
}
