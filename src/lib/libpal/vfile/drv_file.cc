// The two stream drivers over the operating system's files: the OS file driver (an os_file
// handle; the default driver and the driver of the standard streams) and the descriptor driver (a
// raw OS descriptor, carried as the descriptor plus one so that no handle word is 0).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/os/os_file.h"
#include "libpal/vfile/internal/qvfile_internal.h"

namespace {

os_file* as_file(void* h) { return static_cast<os_file*>(h); }

void* file_open(void* /*user*/, const char* name, uint32_t pf_flags) {
  return os_file_open(name, pf_flags);
}
int file_close(void* h) { return os_file_close_status(as_file(h)); }
int64_t file_size(void* h) { return os_file_size(as_file(h)); }
int64_t file_seek(void* h, int64_t off, int whence) { return os_file_seek(as_file(h), off, whence); }
int64_t file_read(void* h, void* buf, size_t n) { return os_file_read(as_file(h), buf, n); }
int64_t file_write(void* h, const void* data, size_t n) {
  return os_file_write(as_file(h), data, n);
}
int file_flush(void* h) { return os_file_fsync(as_file(h)) ? 0 : -1; }

int as_fd(void* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h) - 1); }

int fd_close(void* h) { return close(as_fd(h)); }
int64_t fd_size(void* h) {
  struct stat st {};
  if (fstat(as_fd(h), &st) != 0) return -1;
  return st.st_size;
}
int64_t fd_seek(void* h, int64_t off, int whence) { return lseek(as_fd(h), off, whence); }
int64_t fd_read(void* h, void* buf, size_t n) { return read(as_fd(h), buf, n); }
int64_t fd_write(void* h, const void* data, size_t n) { return write(as_fd(h), data, n); }
int fd_flush(void* h) { return fsync(as_fd(h)) == 0 ? 0 : -1; }

}  // namespace

const qvfile_drv g_qvfile_file_drv = {
    .open = file_open,
    .close = file_close,
    .size = file_size,
    .seek = file_seek,
    .read = file_read,
    .write = file_write,
    .flush = file_flush,
};

const qvfile_drv g_qvfile_fd_drv = {
    .close = fd_close,
    .size = fd_size,
    .seek = fd_seek,
    .read = fd_read,
    .write = fd_write,
    .flush = fd_flush,
};
