// The kinds without a backing file: "zero" (zeros), "random" (random bytes) and "bad_zero" (zeros
// with bad sector ranges that fail with EIO). Writes are accepted and dropped.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "libpal/basic/pl_check.h"
#include "libpal/memory/mem_random.h"
#include "libvdev/internal/vdev_internal.h"

namespace {

vdev_mem_handle* of(uint64_t h) { return reinterpret_cast<vdev_mem_handle*>(h); }

#define VDEV_CHECK_IO(h, buf)                                        \
  do {                                                               \
    PL_CHK_ASSERT(VDEV_TAG, h, -1);                                  \
    PL_CHK_ASSERT(VDEV_TAG, buf, -1);                                \
  } while (0)

int64_t zero_read(uint64_t h, void* buf, size_t len) {
  VDEV_CHECK_IO(h, buf);
  std::memset(buf, 0, len);
  return static_cast<int64_t>(len);
}
int64_t zero_pread(uint64_t h, void* buf, size_t len, int64_t) { return zero_read(h, buf, len); }

int64_t random_read(uint64_t h, void* buf, size_t len) {
  VDEV_CHECK_IO(h, buf);
  if (len == 0) return 0;
  return memory_random_fill(buf, len);
}
int64_t random_pread(uint64_t h, void* buf, size_t len, int64_t) {
  return random_read(h, buf, len);
}

int64_t discard_writ(uint64_t h, const void* buf, size_t len) {
  VDEV_CHECK_IO(h, buf);
  return static_cast<int64_t>(len);
}
int64_t discard_pwrit(uint64_t h, const void* buf, size_t len, int64_t) {
  return discard_writ(h, buf, len);
}

bool mem_sync(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, false);
  return true;
}
int64_t no_seek(uint64_t h, int64_t, int) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  return 0;
}
int64_t no_offset(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  return 0;
}
int64_t mem_size(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  return of(h)->dev->size;
}
bool mem_ioctl(uint64_t h, int code, void* buf, size_t len) {
  PL_CHK_ASSERT(VDEV_TAG, h, false);
  if (code != OS_FILE_GET_INFO) return false;
  return vdev_fill_info(of(h)->dev, of(h)->pos, buf, len);
}

// A read at byte offset off fails when its run of sectors meets a bad range. The run starts at
// the first sector that begins at or after off (the offset is rounded up) and is as long as
// len in whole sectors.
bool hits_bad_sector(const vdev_device* d, uint64_t off, uint64_t len) {
  const uint64_t s = d->sector_bytes;
  const uint64_t first = off / s + (off % s != 0 ? 1 : 0);
  const uint64_t count = len / s + (len % s != 0 ? 1 : 0);
  const uint64_t last = first + count - 1;
  for (const vdev_range& r : d->ranges) {
    const uint64_t rf = static_cast<uint64_t>(r.first);
    const uint64_t rl = rf + static_cast<uint64_t>(r.count) - 1;
    if (first <= rl && rf <= last) return true;
  }
  return false;
}

int64_t bad_pread(uint64_t h, void* buf, size_t len, int64_t off) {
  VDEV_CHECK_IO(h, buf);
  if (len == 0) return 0;
  if (off < 0) {
    errno = EINVAL;
    return -1;
  }
  if (hits_bad_sector(of(h)->dev, static_cast<uint64_t>(off), len)) {
    LOGD(VDEV_TAG, " br.offset=%lld  br.size=%d bad_sectors\n", static_cast<long long>(off),
         static_cast<int>(len));
    errno = EIO;
    return -1;
  }
  std::memset(buf, 0, len);
  return static_cast<int64_t>(len);
}
int64_t bad_read(uint64_t h, void* buf, size_t len) {
  VDEV_CHECK_IO(h, buf);
  const int64_t n = bad_pread(h, buf, len, of(h)->pos);
  if (n > 0) of(h)->pos += n;
  return n;
}
int64_t bad_seek(uint64_t h, int64_t off, int whence) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  if (whence == 0) of(h)->pos = off;
  return 0;
}
int64_t bad_offset(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, -1);
  return of(h)->pos;
}

uint64_t mem_init(const char* name, uint32_t) { return vdev_mem_open(name); }

}  // namespace

uint64_t vdev_mem_open(const char* name) {
  vdev_device* d = vdev_lookup(name);
  if (d == nullptr) {
    errno = ENOENT;
    return 0;
  }
  std::unique_ptr<vdev_mem_handle> h(new (std::nothrow) vdev_mem_handle());
  if (!h) {
    errno = ENOMEM;
    return 0;
  }
  h->dev = d;
  h->pos = 0;
  return reinterpret_cast<uint64_t>(h.release());
}

bool vdev_mem_close(uint64_t h) {
  PL_CHK_ASSERT(VDEV_TAG, h, false);
  std::unique_ptr<vdev_mem_handle> owner(of(h));
  return true;
}

bool vdev_fill_info(const vdev_device* dev, int64_t offset, void* buf, size_t len) {
  PL_CHK_ASSERT(VDEV_TAG, buf, false);
  if (len < sizeof(os_file_info)) return false;
  auto* info = static_cast<os_file_info*>(buf);
  std::memset(info, 0, sizeof *info);
  info->type = OS_FILE_TYPE_BLOCK;
  info->size = dev->size;
  info->offset = offset;
  info->sector_size = dev->sector_bytes;
  std::memcpy(info->model, dev->info, sizeof info->model);
  info->model[sizeof info->model - 1] = '\0';
  return true;
}

const os_file_ops vdev_zero_ops = {
    .name = "zero", .init = mem_init, .exit = vdev_mem_close, .read = zero_read,
    .writ = discard_writ, .pread = zero_pread, .pwrit = discard_pwrit, .sync = mem_sync,
    .seek = no_seek, .offset = no_offset, .size = mem_size, .ioctl = mem_ioctl,
};

const os_file_ops vdev_random_ops = {
    .name = "random", .init = mem_init, .exit = vdev_mem_close, .read = random_read,
    .writ = discard_writ, .pread = random_pread, .pwrit = discard_pwrit, .sync = mem_sync,
    .seek = no_seek, .offset = no_offset, .size = mem_size, .ioctl = mem_ioctl,
};

const os_file_ops vdev_bad_zero_ops = {
    .name = "bad_zero", .init = mem_init, .exit = vdev_mem_close, .read = bad_read,
    .writ = discard_writ, .pread = bad_pread, .pwrit = discard_pwrit, .sync = mem_sync,
    .seek = bad_seek, .offset = bad_offset, .size = mem_size, .ioctl = mem_ioctl,
};
