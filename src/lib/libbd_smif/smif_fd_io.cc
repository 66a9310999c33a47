// libbfio handles over a driver's own descriptors: the I/O callbacks and the pool of them.
#include "libbd_smif/smif_fd_io.h"

#include <libbfio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "libpal/os/os_file.h"

namespace {

struct fd_io {
  int fd = -1;
  off64_t off = 0;
  bool open = false;
};

fd_io* io_of(intptr_t* h) { return reinterpret_cast<fd_io*>(h); }

int io_free(intptr_t** h, libbfio_error_t**) {
  if (h != nullptr) {
    delete io_of(*h);
    *h = nullptr;
  }
  return 1;
}

int io_clone(intptr_t** dst, intptr_t* src, libbfio_error_t**) {
  if (dst == nullptr || src == nullptr) return -1;
  auto* c = new (std::nothrow) fd_io(*io_of(src));
  if (c == nullptr) return -1;
  c->open = false;
  *dst = reinterpret_cast<intptr_t*>(c);
  return 1;
}

int io_open(intptr_t* h, int access, libbfio_error_t**) {
  if ((access & LIBBFIO_ACCESS_FLAG_WRITE) != 0) return -1;  // read-only descriptors
  io_of(h)->open = true;
  io_of(h)->off = 0;
  return 1;
}

int io_close(intptr_t* h, libbfio_error_t**) {
  io_of(h)->open = false;
  return 0;
}

ssize_t io_read(intptr_t* h, uint8_t* buf, size_t size, libbfio_error_t**) {
  fd_io* io = io_of(h);
  ssize_t n;
  do {
    n = pread(io->fd, buf, size, io->off);
  } while (n < 0 && errno == EINTR);
  if (n > 0) io->off += n;
  return n;
}

ssize_t io_write(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) { return -1; }

off64_t io_seek(intptr_t* h, off64_t offset, int whence, libbfio_error_t**) {
  fd_io* io = io_of(h);
  off64_t base = 0;
  if (whence == SEEK_CUR) {
    base = io->off;
  } else if (whence == SEEK_END) {
    struct stat st {};
    if (fstat(io->fd, &st) != 0) return -1;
    base = st.st_size;
  } else if (whence != SEEK_SET) {
    return -1;
  }
  if (offset < 0 && base < -offset) return -1;
  io->off = base + offset;
  return io->off;
}

int io_exists(intptr_t*, libbfio_error_t**) { return 1; }

int io_is_open(intptr_t* h, libbfio_error_t**) { return io_of(h)->open ? 1 : 0; }

int io_size(intptr_t* h, size64_t* size, libbfio_error_t**) {
  struct stat st {};
  if (fstat(io_of(h)->fd, &st) != 0) return -1;
  *size = static_cast<size64_t>(st.st_size);
  return 1;
}

}  // namespace

intptr_t* smif_fd_io_new(os_file* f) {
  auto* io = new (std::nothrow) fd_io();
  if (io == nullptr) return nullptr;
  io->fd = os_file_fd(f);
  libbfio_handle_t* h = nullptr;
  libbfio_error_t* e = nullptr;
  if (libbfio_handle_initialize(&h, reinterpret_cast<intptr_t*>(io), io_free, io_clone, io_open,
                                io_close, io_read, io_write, io_seek, io_exists, io_is_open,
                                io_size, LIBBFIO_FLAG_IO_HANDLE_MANAGED, &e) != 1) {
    libbfio_error_free(&e);
    delete io;
    return nullptr;
  }
  return h;
}

void smif_fd_io_free(intptr_t** handle) {
  if (handle == nullptr || *handle == nullptr) return;
  libbfio_error_t* e = nullptr;
  if (libbfio_handle_free(handle, &e) != 1) libbfio_error_free(&e);
}

intptr_t* smif_fd_pool_new(os_file* const* files, int n) {
  libbfio_pool_t* pool = nullptr;
  libbfio_error_t* e = nullptr;
  if (libbfio_pool_initialize(&pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, &e) != 1) {
    libbfio_error_free(&e);
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    intptr_t* h = smif_fd_io_new(files[i]);
    int entry = 0;
    if (h == nullptr || libbfio_pool_append_handle(pool, &entry, h, LIBBFIO_OPEN_READ, &e) != 1) {
      libbfio_error_free(&e);
      smif_fd_io_free(&h);
      smif_fd_pool_free(&pool);
      return nullptr;
    }
  }
  return pool;
}

void smif_fd_pool_free(intptr_t** pool) {
  if (pool == nullptr || *pool == nullptr) return;
  libbfio_error_t* e = nullptr;
  if (libbfio_pool_free(pool, &e) != 1) libbfio_error_free(&e);
}
