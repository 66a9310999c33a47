// The "file" driver: local files and host devices over the POSIX calls. Its driver handle is
// the descriptor plus one. Opening, transfer and housekeeping slots; the size, sector and
// control slots are in os_drv_local_ctl.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/basic/pl_check.h"
#include "libpal/os/os_drv.h"
#include "libpal/os/os_fs.h"

namespace {

inline int fd_of(uint64_t file) {
  return static_cast<int>(file - 1);
}

uint64_t handle_of(int fd) {
  return fd < 0 ? 0 : static_cast<uint64_t>(fd) + 1;
}

}  // namespace

uint64_t os_local_file_init(const char* name, uint32_t pf) {
  if (name == nullptr) {
    errno = EINVAL;
    return 0;
  }
  int o = O_RDONLY;
  if (pf & OS_PF_RO) {
    o = O_RDONLY;
  } else if (pf & OS_PF_WO) {
    o = O_WRONLY;
  } else if (pf & OS_PF_RW) {
    o = O_RDWR;
  }
  if (pf & OS_PF_CREAT) o |= O_CREAT;
  if (pf & OS_PF_EXCL) o |= O_EXCL;
  if (pf & OS_PF_APPEND) o |= O_APPEND;
  if (pf & OS_PF_TRUNC) o |= O_TRUNC;
  if (pf & OS_PF_SYNC) o |= O_SYNC;
  if (pf & OS_PF_DIRECT) o |= O_DIRECT;
  o |= O_NONBLOCK | O_LARGEFILE | O_CLOEXEC;
  return handle_of(open(name, o, 0644));
}

uint64_t os_local_file_wopen(const char* name, uint32_t access, uint32_t, uint32_t disposition,
                             uint32_t) {
  if (name == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (disposition == OS_W_CREATE_NEW && os_file_exist(name) == 1) {
    errno = EEXIST;
    return 0;
  }
  return os_local_file_init(name, os_wopen_flags(access, disposition));
}

uint64_t os_local_file_open_posix(const char* name, int flags, uint32_t mode) {
  if (name == nullptr) {
    errno = EINVAL;
    return 0;
  }
  return handle_of(open(name, flags | O_CLOEXEC, static_cast<mode_t>(mode)));
}

bool os_local_file_exit(uint64_t file) {
  PL_CHK_ASSERT("pal", file, false);
  return close(fd_of(file)) == 0;
}

int64_t os_local_file_read(uint64_t file, void* data, size_t len) {
  PL_CHK_ASSERT("pal", file && data, -1);
  return read(fd_of(file), data, len);
}

int64_t os_local_file_writ(uint64_t file, const void* data, size_t len) {
  PL_CHK_ASSERT("pal", file && data, -1);
  return write(fd_of(file), data, len);
}

int64_t os_local_file_pread(uint64_t file, void* data, size_t len, int64_t off) {
  PL_CHK_ASSERT("pal", file, -1);
  return pread(fd_of(file), data, len, off);
}

int64_t os_local_file_pwrit(uint64_t file, const void* data, size_t len, int64_t off) {
  PL_CHK_ASSERT("pal", file, -1);
  return pwrite(fd_of(file), data, len, off);
}

int64_t os_local_file_readv(uint64_t file, const struct iovec* list, int size) {
  PL_CHK_ASSERT("pal", file && list && size, -1);
  return readv(fd_of(file), list, size);
}

int64_t os_local_file_writv(uint64_t file, const struct iovec* list, int size) {
  PL_CHK_ASSERT("pal", file && list && size, -1);
  return writev(fd_of(file), list, size);
}

// The positioned vector forms use the system's own calls: the descriptor offset is not moved,
// so they may run beside other positioned I/O on the handle.
int64_t os_local_file_preadv(uint64_t file, const struct iovec* list, int size, int64_t off) {
  PL_CHK_ASSERT("pal", file && list && size, -1);
  return preadv(fd_of(file), list, size, off);
}

int64_t os_local_file_pwritv(uint64_t file, const struct iovec* list, int size, int64_t off) {
  PL_CHK_ASSERT("pal", file && list && size, -1);
  return pwritev(fd_of(file), list, size, off);
}

bool os_local_file_sync(uint64_t file) {
  PL_CHK_ASSERT("pal", file, false);
  return fsync(fd_of(file)) == 0;
}

bool os_local_file_truncate(uint64_t file, int64_t size) {
  PL_CHK_ASSERT("pal", file, false);
  return ftruncate(fd_of(file), size) == 0;
}

int64_t os_local_file_seek(uint64_t file, int64_t off, int whence) {
  PL_CHK_ASSERT("pal", file, -1);
  return lseek(fd_of(file), off, whence);
}

int64_t os_local_file_offset(uint64_t file) {
  PL_CHK_ASSERT("pal", file, -1);
  return lseek(fd_of(file), 0, SEEK_CUR);
}

const os_file_ops os_local_file_ops = {
    .name = "file",
    .init = os_local_file_init,
    .wopen = os_local_file_wopen,
    .open_posix = os_local_file_open_posix,
    .exit = os_local_file_exit,
    .read = os_local_file_read,
    .writ = os_local_file_writ,
    .pread = os_local_file_pread,
    .pwrit = os_local_file_pwrit,
    .readv = os_local_file_readv,
    .writv = os_local_file_writv,
    .preadv = os_local_file_preadv,
    .pwritv = os_local_file_pwritv,
    .sync = os_local_file_sync,
    .truncate = os_local_file_truncate,
    .seek = os_local_file_seek,
    .offset = os_local_file_offset,
    .size = os_local_file_size,
    .ioctl = os_local_file_ioctl,
};
