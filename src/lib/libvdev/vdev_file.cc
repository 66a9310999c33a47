// The "file" kind: a real file seen as a disk with its own sector size and model text. I/O goes
// to the local file driver; with a delay maximum m, the n-th read of a handle first sleeps
// n mod (m + 1) seconds (0, 1, ..., m, 0, ...), so slow disks can be imitated. Positioned reads
// never sleep.
#include <cerrno>
#include <memory>

#include "libpal/basic/pl_check.h"
#include "libpal/env/clock.h"
#include "libpal/os/os_drv.h"
#include "libvdev/internal/vdev_internal.h"

namespace {

struct file_handle {
  vdev_device* dev;
  int32_t reads;   // the next read's sleep in seconds
  uint64_t local;  // the local file driver's handle
};

file_handle* of(uint64_t h) { return reinterpret_cast<file_handle*>(h); }

uint64_t file_init(const char* name, uint32_t flags) {
  vdev_device* d = vdev_lookup(name);
  if (d == nullptr) {
    errno = ENOENT;
    return 0;
  }
  const uint64_t local = os_local_file_init(name, flags);
  if (local == 0) return 0;
  auto h = std::make_unique<file_handle>();
  h->dev = d;
  h->reads = 0;
  h->local = local;
  return reinterpret_cast<uint64_t>(h.release());
}

bool file_exit(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, false);
  std::unique_ptr<file_handle> owner(of(h));
  return os_local_file_exit(owner->local);
}

int64_t file_read(uint64_t h, void* buf, size_t len) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  PL_CHK_ASSERT(VDEV_TAG, buf, -1);
  file_handle* f = of(h);
  if (f->dev->has_delay) {
    if (f->reads > 0) os_sleep(f->reads);
    f->reads = f->reads + 1 > f->dev->delay_max ? 0 : f->reads + 1;
  }
  return os_local_file_read(f->local, buf, len);
}

int64_t file_writ(uint64_t h, const void* buf, size_t len) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  PL_CHK_ASSERT(VDEV_TAG, buf, -1);
  return os_local_file_writ(of(h)->local, buf, len);
}
int64_t file_pread(uint64_t h, void* buf, size_t len, int64_t off) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  PL_CHK_ASSERT(VDEV_TAG, buf, -1);
  return os_local_file_pread(of(h)->local, buf, len, off);
}
int64_t file_pwrit(uint64_t h, const void* buf, size_t len, int64_t off) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  PL_CHK_ASSERT(VDEV_TAG, buf, -1);
  return os_local_file_pwrit(of(h)->local, buf, len, off);
}
bool file_sync(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, false);
  return os_local_file_sync(of(h)->local);
}
int64_t file_seek(uint64_t h, int64_t off, int whence) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  return os_local_file_seek(of(h)->local, off, whence);
}
int64_t file_offset(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  return os_local_file_offset(of(h)->local);
}
int64_t file_size(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  return os_local_file_size(of(h)->local);
}
// The local file's record, with the device's kind, sector size and model text in place of its own.
bool file_ioctl(uint64_t h, int code, void* buf, size_t len) {
  PL_CHK_ASSERT(VDEV_TAG, h, false);
  if (code != OS_FILE_GET_INFO) return false;
  PL_CHK_ASSERT(VDEV_TAG, buf, false);
  if (len < sizeof(os_file_info) || !os_local_file_ioctl(of(h)->local, code, buf, len)) {
    return false;
  }
  const vdev_device* d = of(h)->dev;
  auto* info = static_cast<os_file_info*>(buf);
  info->type = OS_FILE_TYPE_BLOCK;
  info->sector_size = d->sector_bytes;
  static_assert(sizeof info->model == sizeof d->info);
  for (size_t i = 0; i < sizeof info->model; i++) info->model[i] = d->info[i];
  info->model[sizeof info->model - 1] = '\0';
  return true;
}

}  // namespace

const os_file_ops vdev_file_ops = {
    .name = "file", .init = file_init, .exit = file_exit, .read = file_read,
    .writ = file_writ, .pread = file_pread, .pwrit = file_pwrit, .sync = file_sync,
    .seek = file_seek, .offset = file_offset, .size = file_size, .ioctl = file_ioctl,
};
