// The "xattr" driver: one extended attribute of a path as a small file. Opened read-only, the
// whole value is read into memory and served from there; opened for writing, each write sets the
// whole value in one call. Links at the path are never followed.
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_drv.h"
#include "libpal/os/os_fs.h"

namespace {

os_xattr_file* rec_of(uint64_t h) {
  return reinterpret_cast<os_xattr_file*>(h);
}

void free_rec(os_xattr_file* r) {
  if (r == nullptr) return;
  if (r->fd1 > 0) close(r->fd1 - 1);
  os_free(r->path);
  os_free(r->name);
  (void)mem_buf_free(r->value);
  os_free(r);
}

// The attribute's value into buf (size bytes; 0 asks for its length): through the descriptor
// when the record has one, else by path without following a link.
ssize_t get_value(const os_xattr_file* r, void* buf, size_t size) {
  return r->fd1 > 0 ? fgetxattr(r->fd1 - 1, r->name, buf, size)
                    : lgetxattr(r->path, r->name, buf, size);
}

// Reads the attribute's value into r->value; true on success.
bool load_value(os_xattr_file* r) {
  const ssize_t size = get_value(r, nullptr, 0);
  if (size < 0) return false;
  r->value = mem_buf_new(static_cast<uint64_t>(size));
  if (r->value == nullptr || mem_buf_resize(r->value, static_cast<uint64_t>(size)) != 0) {
    errno = ENOMEM;
    return false;
  }
  if (size == 0) return true;
  const ssize_t got = get_value(r, r->value->data, static_cast<size_t>(size));
  if (got < 0) return false;  // ERANGE when the value grew meanwhile
  r->value->len = static_cast<uint64_t>(got);
  return true;
}

}  // namespace

namespace {

// The record for path and the attribute name, holding fd (-1: none; taken over either way).
uint64_t open_rec(int fd, const char* path, const char* name, uint32_t flags) {
  if (path == nullptr || name == nullptr) {
    if (fd >= 0) close(fd);
    errno = EINVAL;
    return 0;
  }
  auto* r = static_cast<os_xattr_file*>(os_malloc0(sizeof(os_xattr_file)));
  if (r == nullptr) {
    if (fd >= 0) close(fd);
    errno = ENOMEM;
    return 0;
  }
  r->fd1 = fd + 1;
  r->path = os_strdup(path);
  r->name = os_strdup(name);
  bool ok = r->path != nullptr && r->name != nullptr;
  if (!ok) errno = ENOMEM;
  if (ok && (flags & OS_PF_RO)) {
    ok = load_value(r);
  } else if (ok && fd < 0) {
    ok = os_touch(path) == 0;
  }
  if (!ok) {
    const qv::errno_saver keep;
    free_rec(r);
    return 0;
  }
  return reinterpret_cast<uint64_t>(r);
}

}  // namespace

uint64_t os_xattr_file_open(const char* path, const char*, const char* name, uint32_t flags) {
  return open_rec(-1, path, name, flags);
}

uint64_t os_xattr_file_open_fd(int fd, const char* path, const char* name, uint32_t flags) {
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  return open_rec(fd, path, name, flags);
}

bool os_xattr_file_exit(uint64_t h) {
  free_rec(rec_of(h));
  return true;
}

int os_xattr_file_remove(uint64_t h) {
  const os_xattr_file* r = rec_of(h);
  PL_CHK_ASSERT("pal", r, -1);
  return r->fd1 > 0 ? fremovexattr(r->fd1 - 1, r->name) : lremovexattr(r->path, r->name);
}

int64_t os_xattr_file_read(uint64_t h, void* buf, size_t len) {
  os_xattr_file* r = rec_of(h);
  PL_CHK_ASSERT("pal", r && buf, -1);
  if (r->value == nullptr) {
    errno = EBADF;  // opened for writing
    return -1;
  }
  if (r->pos >= r->value->len) return 0;
  const uint64_t left = r->value->len - r->pos;
  const size_t n = left < len ? static_cast<size_t>(left) : len;
  memcpy(buf, r->value->data + r->pos, n);
  r->pos += n;
  return static_cast<int64_t>(n);
}

int64_t os_xattr_file_pread(uint64_t h, void* buf, size_t len, int64_t off) {
  os_xattr_file* r = rec_of(h);
  PL_CHK_ASSERT("pal", r && buf, -1);
  if (off < 0) {
    errno = EINVAL;
    return -1;
  }
  r->pos = static_cast<uint64_t>(off);
  return os_xattr_file_read(h, buf, len);
}

int64_t os_xattr_file_writ(uint64_t h, const void* buf, size_t len) {
  if (len == 0) return 0;
  os_xattr_file* r = rec_of(h);
  PL_CHK_ASSERT("pal", h && buf, -1);
  const int rc = r->fd1 > 0 ? fsetxattr(r->fd1 - 1, r->name, buf, len, 0)
                            : lsetxattr(r->path, r->name, buf, len, 0);
  // The whole buffer is the value now: a count, as every write of a handle answers, so that a
  // caller writing until all is written sees an attribute it set as written.
  return rc == 0 ? static_cast<int64_t>(len) : -1;
}

int64_t os_xattr_file_pwrit(uint64_t h, const void* buf, size_t len, int64_t off) {
  if (off != 0) {
    LOGE("pal", "Must be written from scratch and completed in one go.");
    errno = EINVAL;
    return -1;
  }
  os_xattr_file* r = rec_of(h);
  if (r != nullptr) r->pos = 0;
  return os_xattr_file_writ(h, buf, len);
}

bool os_xattr_file_sync(uint64_t) {
  return false;
}
bool os_xattr_file_truncate(uint64_t, int64_t) {
  return false;
}
int64_t os_xattr_file_seek(uint64_t, int64_t, int) {
  return -1;
}

int64_t os_xattr_file_offset(uint64_t h) {
  os_xattr_file* r = rec_of(h);
  PL_CHK_ASSERT("pal", r, -1);
  return static_cast<int64_t>(r->pos);
}

int64_t os_xattr_file_size(uint64_t h) {
  os_xattr_file* r = rec_of(h);
  PL_CHK_ASSERT("pal", r, -1);
  if (r->value != nullptr) return static_cast<int64_t>(r->value->len);
  const qv::errno_saver keep;
  const ssize_t size = get_value(r, nullptr, 0);
  return size < 0 ? 0 : size;
}

bool os_xattr_file_ioctl(uint64_t h, int code, void* buf, size_t len) {
  os_xattr_file* r = rec_of(h);
  PL_CHK_ASSERT("pal", r, false);
  if (code == OS_FILE_GET_INFO && buf != nullptr && len >= sizeof(os_file_info)) {
    auto* info = static_cast<os_file_info*>(buf);
    info->type = OS_FILE_TYPE_FILE;
    info->size = os_xattr_file_size(h);
    info->offset = static_cast<int64_t>(r->pos);
    info->sector_size = 512;
    return true;
  }
  if (code == OS_FILE_GET_ERROR_CLASS && buf != nullptr) {
    *static_cast<uint64_t*>(buf) = static_cast<uint64_t>(os_errno_2_class(2, errno));
    return true;
  }
  return false;
}

const os_file_ops os_xattr_file_ops = {
    .name = "xattr",
    .open_stream = os_xattr_file_open,
    .exit = os_xattr_file_exit,
    .read = os_xattr_file_read,
    .writ = os_xattr_file_writ,
    .pread = os_xattr_file_pread,
    .pwrit = os_xattr_file_pwrit,
    .sync = os_xattr_file_sync,
    .truncate = os_xattr_file_truncate,
    .seek = os_xattr_file_seek,
    .offset = os_xattr_file_offset,
    .size = os_xattr_file_size,
    .ioctl = os_xattr_file_ioctl,
};
