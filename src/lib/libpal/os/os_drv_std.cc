// The "stdin", "stdout" and "stderr" drivers: the process's standard streams behind os_file
// handles. The driver handle is the descriptor plus one; nothing is opened or closed. The read
// and writ slots of these tables may be replaced process-wide to redirect the streams.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/basic/pl_check.h"
#include "libpal/os/os_drv.h"

namespace {

inline int fd_of(uint64_t h) {
  return static_cast<int>(h - 1);
}

}  // namespace

uint64_t os_std_file_init_in(const char*, uint32_t) {
  return 1;
}
uint64_t os_std_file_init_out(const char*, uint32_t) {
  return 2;
}
uint64_t os_std_file_init_err(const char*, uint32_t) {
  return 3;
}

bool os_std_file_exit(uint64_t) {
  return true;
}

int64_t os_std_file_read(uint64_t h, void* buf, size_t len) {
  PL_CHK_ASSERT("pal", h, -1);
  return read(fd_of(h), buf, len);
}

int64_t os_std_file_writ(uint64_t h, const void* buf, size_t len) {
  PL_CHK_ASSERT("pal", h, -1);
  return write(fd_of(h), buf, len);
}

int64_t os_std_file_pread(uint64_t h, void* buf, size_t len, int64_t off) {
  PL_CHK_ASSERT("pal", h, -1);
  return pread(fd_of(h), buf, len, off);
}

int64_t os_std_file_pwrit(uint64_t h, const void* buf, size_t len, int64_t off) {
  PL_CHK_ASSERT("pal", h, -1);
  return pwrite(fd_of(h), buf, len, off);
}

bool os_std_file_sync(uint64_t h) {
  PL_CHK_ASSERT("pal", h, false);
  return fsync(fd_of(h)) == 0;
}

bool os_std_file_truncate(uint64_t h, int64_t size) {
  PL_CHK_ASSERT("pal", h, false);
  return ftruncate(fd_of(h), size) == 0;
}

int64_t os_std_file_seek(uint64_t h, int64_t off, int whence) {
  PL_CHK_ASSERT("pal", h, -1);
  return lseek(fd_of(h), off, whence);
}

int64_t os_std_file_offset(uint64_t h) {
  PL_CHK_ASSERT("pal", h, -1);
  return lseek(fd_of(h), 0, SEEK_CUR);
}

int64_t os_std_file_size(uint64_t h) {
  PL_CHK_ASSERT("pal", h, -1);
  struct stat st {};
  if (fstat(fd_of(h), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

bool os_std_file_ioctl(uint64_t h, int code, void* buf, size_t len) {
  PL_CHK_ASSERT("pal", h, false);
  if (code == OS_FILE_GET_INFO && buf != nullptr && len >= sizeof(os_file_info)) {
    auto* info = static_cast<os_file_info*>(buf);
    info->type = OS_FILE_TYPE_CHAR;
    info->offset = lseek(fd_of(h), 0, SEEK_CUR);
    info->size = os_std_file_size(h);
    info->sector_size = 512;
    return true;
  }
  if (code == OS_FILE_GET_ERROR_CLASS && buf != nullptr) {
    *static_cast<uint64_t*>(buf) = 0;
    return true;
  }
  return false;
}

os_file_ops os_stdin_file_ops = {
    .name = "stdin",
    .init = os_std_file_init_in,
    .exit = os_std_file_exit,
    .read = os_std_file_read,
    .pread = os_std_file_pread,
    .sync = os_std_file_sync,
    .truncate = os_std_file_truncate,
    .seek = os_std_file_seek,
    .offset = os_std_file_offset,
    .size = os_std_file_size,
    .ioctl = os_std_file_ioctl,
};

os_file_ops os_stdout_file_ops = {
    .name = "stdout",
    .init = os_std_file_init_out,
    .exit = os_std_file_exit,
    .writ = os_std_file_writ,
    .pwrit = os_std_file_pwrit,
    .sync = os_std_file_sync,
    .truncate = os_std_file_truncate,
    .seek = os_std_file_seek,
    .offset = os_std_file_offset,
    .size = os_std_file_size,
    .ioctl = os_std_file_ioctl,
};

os_file_ops os_stderr_file_ops = {
    .name = "stderr",
    .init = os_std_file_init_err,
    .exit = os_std_file_exit,
    .writ = os_std_file_writ,
    .pwrit = os_std_file_pwrit,
    .sync = os_std_file_sync,
    .truncate = os_std_file_truncate,
    .seek = os_std_file_seek,
    .offset = os_std_file_offset,
    .size = os_std_file_size,
    .ioctl = os_std_file_ioctl,
};
