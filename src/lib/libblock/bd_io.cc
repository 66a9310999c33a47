// The data path: window-relative offsets made absolute, the sector-aligned read and
// read-modify-write for fixed-size devices (head, middle, tail), the cipher's alignment check
// and decipher step, and the handle's identity and error calls.
#include <cstring>
#include <memory>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/pl_border.h"
#include "liblog/liblog.h"

namespace {

bool aligned_kind(const bd_dev* dev) {
  return dev->kind == BD_KIND_BDEV || dev->kind == BD_KIND_IMAGE;
}

int crypt_check(bd_dev* dev, size_t len, int64_t abs_off) {
  if (len % 512 != 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "len=%u crypt must 512 alignment",
             static_cast<unsigned>(len));
    return -1;
  }
  if (abs_off < 0 || abs_off % 512 != 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "offset=%lld crypt must 512 alignment",
             static_cast<long long>(abs_off));
    return -1;
  }
  return 0;
}

// The driver's own position, for aligned I/O at offset -1 on a positioned device.
int64_t driver_pos(bd_dev* dev) {
  os_file_info fi{};
  if (dev->drv->ioctl(dev, dev->priv, BD_CTL_FILE_INFO, &fi, sizeof(fi)) < 0) return -1;
  return fi.offset;
}

int64_t sector_read(bd_dev* dev, int64_t off, uint8_t* sec, int32_t s) {
  return dev->drv->read(dev, dev->priv, off, sec, static_cast<size_t>(s));
}

// Head, middle and tail at absolute offset o (never -1).
int64_t pread_imp_at(bd_dev* dev, int64_t o, uint8_t* buf, size_t len) {
  const int32_t s = dev->sector_size;
  alignas(64) uint8_t sec[4096];
  size_t done = 0;
  if (o % s != 0 && len > 0) {
    const int64_t so = o - o % s;
    const int64_t r = sector_read(dev, so, sec, s);
    if (r < 0) return -1;
    if (r != s) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "head read failed: offset=%lld exp=%d got=%d",
               static_cast<long long>(so), s, static_cast<int>(r));
      return -1;
    }
    const size_t skip = static_cast<size_t>(o - so);
    const size_t n = std::min(len, static_cast<size_t>(s) - skip);
    memcpy(buf, sec + skip, n);
    done = n;
  }
  const size_t mid = (len - done) / s * s;
  if (mid > 0) {
    const int64_t r = dev->drv->read(dev, dev->priv, o + done, buf + done, mid);
    if (r < 0) return -1;
    if (static_cast<size_t>(r) != mid) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "middle read failed: offset=%lld exp=%d got=%d",
               static_cast<long long>(o + done), static_cast<int>(mid), static_cast<int>(r));
      return -1;
    }
    done += mid;
  }
  if (done < len) {
    const int64_t to = o + static_cast<int64_t>(done);
    const int64_t r = sector_read(dev, to, sec, s);
    if (r < 0) return -1;
    if (r != s) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "tail read failed: offset=%lld exp=%d got=%d",
               static_cast<long long>(to), s, static_cast<int>(r));
      return -1;
    }
    memcpy(buf + done, sec, len - done);
  }
  return static_cast<int64_t>(len);
}

int64_t rmw_sector(bd_dev* dev, int64_t so, size_t skip, const uint8_t* data, size_t n,
                   const char* which) {
  const int32_t s = dev->sector_size;
  alignas(64) uint8_t sec[4096];
  int64_t r = sector_read(dev, so, sec, s);
  if (r < 0) return -1;
  if (r != s) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "%s r-m-w read failed: offset=%lld exp=%d got=%d",
             which, static_cast<long long>(so), s, static_cast<int>(r));
    return -1;
  }
  memcpy(sec + skip, data, n);
  r = dev->drv->write(dev, dev->priv, so, sec, static_cast<size_t>(s));
  if (r < 0) return -1;
  if (r != s) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE,
             "%s r-m-w write failed: offset=%lld exp=%d got=%d", which,
             static_cast<long long>(so), s, static_cast<int>(r));
    return -1;
  }
  return 0;
}

int64_t pwrite_imp_at(bd_dev* dev, int64_t o, const uint8_t* data, size_t len) {
  const int32_t s = dev->sector_size;
  size_t done = 0;
  if (o % s != 0 && len > 0) {
    const int64_t so = o - o % s;
    const size_t skip = static_cast<size_t>(o - so);
    const size_t n = std::min(len, static_cast<size_t>(s) - skip);
    if (rmw_sector(dev, so, skip, data, n, "head") != 0) return -1;
    done = n;
  }
  const size_t mid = (len - done) / s * s;
  if (mid > 0) {
    const int64_t r = dev->drv->write(dev, dev->priv, o + done, data + done, mid);
    if (r < 0) return -1;
    if (static_cast<size_t>(r) != mid) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "middle write failed: offset=%lld exp=%d got=%d",
               static_cast<long long>(o + done), static_cast<int>(mid), static_cast<int>(r));
      return -1;
    }
    done += mid;
  }
  if (done < len) {
    if (rmw_sector(dev, o + done, 0, data + done, len - done, "tail") != 0) return -1;
  }
  return static_cast<int64_t>(len);
}

// Aligned I/O at -1 on a positioned device: at the driver's position, which then moves on.
template <class F>
int64_t at_position(bd_dev* dev, int64_t o, F&& io) {
  if (o >= 0) return io(o);
  const int64_t p = driver_pos(dev);
  if (p < 0) return -1;
  const int64_t r = io(p);
  if (r > 0) {
    int64_t np = p + r;
    if (dev->drv->ioctl(dev, dev->priv, BD_CTL_SET_POS, &np, sizeof(np)) < 0) return -1;
  }
  return r;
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
  const int64_t o = bd_abs_offset(dev, off);
  auto* b = static_cast<uint8_t*>(buf);
  std::scoped_lock lock(dev->io_lock);
  int64_t r;
  if (aligned_kind(dev)) {
    r = at_position(dev, o, [&](int64_t at) { return pread_imp_at(dev, at, b, len); });
  } else {
    r = dev->drv->read(dev, dev->priv, o, buf, len);
  }
  if (r >= 1 && dev->cipher != nullptr) {
    if (crypt_check(dev, len, o) != 0) return -1;
    if (bd_cipher_ops_get()->decrypt(dev->cipher, o, buf, static_cast<size_t>(r)) != 0) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "decrypt failed");
      return -1;
    }
  }
  return r;
}

int64_t bd_pwrite(bd_dev* dev, const void* data, size_t len, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (dev->drv->write == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  const int64_t o = bd_abs_offset(dev, off);
  const auto* d = static_cast<const uint8_t*>(data);
  std::scoped_lock lock(dev->io_lock);
  if (dev->cipher != nullptr) {
    if (crypt_check(dev, len, o) != 0) return -1;
    // The caller's buffer stays plain text: the ciphertext goes into the device's bounce buffer
    // (a mirrored write hands the same buffer to a second member, a pattern write reuses its
    // buffer for every chunk). The bounce buffer is the device's, so it is used under its lock.
    if (dev->bounce.size() < len && !pl_border_void([&] { dev->bounce.resize(len); })) {
      ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    const bd_cipher_ops* ops = bd_cipher_ops_get();
    int rc;
    if (ops->encrypt_to != nullptr) {
      rc = ops->encrypt_to(dev->cipher, o, d, dev->bounce.data(), len);
    } else {
      memcpy(dev->bounce.data(), d, len);
      rc = ops->encrypt(dev->cipher, o, dev->bounce.data(), len);
    }
    if (rc != 0) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "encrypt failed");
      return -1;
    }
    d = dev->bounce.data();
  }
  if (aligned_kind(dev)) {
    return at_position(dev, o, [&](int64_t at) { return pwrite_imp_at(dev, at, d, len); });
  }
  return dev->drv->write(dev, dev->priv, o, d, len);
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
  std::scoped_lock lock(dev->io_lock);
  return dev->drv->bdrv_readz(dev, dev->priv, bd_abs_offset(dev, off), buf, len, out);
}

int64_t bd_pwritez(bd_dev* dev, const void* data, size_t len, uint32_t zlen, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (!dev->writez) return bd_pwrite(dev, data, len, off);
  if (dev->drv->write == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  PL_ASSERT_T(BD_TAG, dev->drv->bdrv_writez != nullptr, "dev->drv->bdrv_writez!=NULL");
  std::scoped_lock lock(dev->io_lock);
  return dev->drv->bdrv_writez(dev, dev->priv, bd_abs_offset(dev, off), data, len, zlen);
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
  if (dev->window != 0) return dev->window;
  return dev->drv->size(dev, dev->priv);
}

int bd_truncate(bd_dev* dev, int64_t size) {
  return bd_ioctl(dev, BD_CTL_TRUNCATE, &size, sizeof(size)) < 0 ? -1 : 0;
}

int bd_sync(bd_dev* dev) { return bd_ioctl(dev, BD_CTL_SYNC, nullptr, 0) < 0 ? -1 : 0; }

int bd_last_errno(const bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  return dev->errp.code;
}

const char* bd_last_error(const bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return nullptr;
  return errp_get_msg(&dev->errp);
}

int bd_vperror(bd_dev* dev, pl_errp* errp) {
  return bd_ioctl(dev, BD_CTL_ERRP, errp, sizeof(*errp)) < 0 ? -1 : 0;
}

int bd_drv_type(const bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  return static_cast<int>(dev->drv->type);
}

const char* bd_drv_name(const bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return nullptr;
  return dev->drv->name;
}
