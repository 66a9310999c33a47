// The handle's data calls: a request enters the device's stack at its top (the window) with a
// window-relative offset, or -1 for a positioned driver's own position, under the device's lock;
// and the handle's identity and error calls.
#include <cstring>
#include <mutex>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/basic/pl_check.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_mutex.h"

namespace {

// The offset a request goes down with: window-relative, or -1 for the position of a positioned
// driver; the handle's own position otherwise.
int64_t entry_offset(const bd_dev* dev, int64_t off) {
  return off == -1 && !dev->positioned ? dev->pos : off;
}

}  // namespace

int bd_is_invalid_handle(const bd_dev* dev) {
  PL_ASSERT_T(BD_TAG, dev != nullptr, "ctx!=NULL");
  if (dev->magic == BD_MAGIC) return 0;
  LOGE(BD_TAG, "invalid_handle=%zx\n", reinterpret_cast<size_t>(dev));
  return 1;
}

int64_t bd_pread(bd_dev* dev, void* buf, size_t len, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  const qv::lock lock(dev->io_lock);
  return dev->top.drv->read(dev, dev->top.priv, entry_offset(dev, off), buf, len);
}

int64_t bd_pwrite(bd_dev* dev, const void* data, size_t len, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (dev->drv->write == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  const qv::lock lock(dev->io_lock);
  return dev->top.drv->write(dev, dev->top.priv, entry_offset(dev, off), data, len);
}

int bd_pwrite_check(bd_dev* dev, size_t len, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (dev->drv->write == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  const qv::lock lock(dev->io_lock);
  bd_write_check a{entry_offset(dev, off), len};
  return bd_stack_ask(dev, dev->top, BD_CTL_WRITE_CHECK, &a, sizeof a) < 0 ? -1 : 0;
}

int64_t bd_read(bd_dev* dev, void* buf, size_t len) {
  const int64_t r = bd_pread(dev, buf, len, -1);
  if (r > 0 && !dev->positioned) dev->pos += r;
  return r;
}

int64_t bd_write(bd_dev* dev, const void* data, size_t len) {
  const int64_t r = bd_pwrite(dev, data, len, -1);
  if (r > 0 && !dev->positioned) dev->pos += r;
  return r;
}

int64_t bd_preadz(bd_dev* dev, void* buf, size_t len, uint32_t* out, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (!dev->readz) return bd_pread(dev, buf, len, off);
  PL_ASSERT_T(BD_TAG, dev->drv->bdrv_readz != nullptr, "dev->drv->bdrv_readz!=NULL");
  const qv::lock lock(dev->io_lock);
  return dev->top.drv->bdrv_readz(dev, dev->top.priv, entry_offset(dev, off), buf, len, out);
}

int64_t bd_pwritez(bd_dev* dev, const void* data, size_t len, uint32_t zlen, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (!dev->writez) return bd_pwrite(dev, data, len, off);
  if (dev->drv->write == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  PL_ASSERT_T(BD_TAG, dev->drv->bdrv_writez != nullptr, "dev->drv->bdrv_writez!=NULL");
  const qv::lock lock(dev->io_lock);
  return dev->top.drv->bdrv_writez(dev, dev->top.priv, entry_offset(dev, off), data, len, zlen);
}

int64_t bd_readz(bd_dev* dev, void* buf, size_t len, uint32_t* out) {
  const int64_t r = bd_preadz(dev, buf, len, out, -1);
  if (r > 0 && !dev->positioned) dev->pos += r;
  return r;
}

int64_t bd_writez(bd_dev* dev, const void* data, size_t len, uint32_t zlen) {
  const int64_t r = bd_pwritez(dev, data, len, zlen, -1);
  if (r > 0 && !dev->positioned) dev->pos += r;
  return r;
}

int64_t bd_pread_buf(bd_dev* dev, void* buf, size_t len, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (off < 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  const int64_t s = dev->sector_size > 0 ? dev->sector_size : 512;
  alignas(64) uint8_t sec[4096];
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  int64_t at = off / s * s;
  size_t skip = static_cast<size_t>(off - at);
  while (done < len) {
    const int64_t r = bd_pread(dev, sec, static_cast<size_t>(s), at);
    if (r < 0) return -1;
    // A short sector (at the device end) reads as zeros past what came back.
    if (r < s) memset(sec + r, 0, static_cast<size_t>(s - r));
    const size_t n = std::min(len - done, static_cast<size_t>(s) - skip);
    memcpy(out + done, sec + skip, n);
    done += n;
    skip = 0;
    at += s;
  }
  return static_cast<int64_t>(len);
}

int64_t bd_size(bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  return dev->top.drv->size(dev, dev->top.priv);
}

int bd_last_errno(const bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  return dev->errp.code;
}

const char* bd_last_error(const bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return nullptr;
  return errp_get_msg(&dev->errp);
}

int bd_drv_type(const bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  return static_cast<int>(dev->drv->type);
}

const char* bd_drv_name(const bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return nullptr;
  return dev->drv->name;
}
