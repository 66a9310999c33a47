// The data path: window-relative offsets made absolute, the sector-aligned read and
// read-modify-write for fixed-size devices (head, middle, tail), the cipher's alignment check
// and decipher step, and the handle's identity and error calls.
#include <algorithm>
#include <climits>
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

// The driver's own position, for I/O at offset -1 on a positioned device that the layer must
// place itself (aligned, or stopping at an end).
int64_t driver_pos(bd_dev* dev) {
  os_file_info fi{};
  if (dev->drv->ioctl(dev, dev->priv, BD_CTL_FILE_INFO, &fi, sizeof(fi)) < 0) return -1;
  return fi.offset;
}

// The absolute offset requests stop at: the volume's end for a partition window, the device's
// end for a fixed-size device (the smaller where both hold); INT64_MAX when nothing bounds it
// (a file grows with writes).
int64_t request_end(const bd_dev* dev) {
  int64_t end = aligned_kind(dev) ? std::max<int64_t>(dev->size, 0) : INT64_MAX;
  if (dev->bounded) end = std::min(end, dev->base + dev->window);
  return end;
}

// The length of [o, o + len) that lies before end: 0 at or past it.
size_t clip_to(int64_t o, size_t len, int64_t end) {
  if (o >= end) return 0;
  return static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(end - o)));
}

// One sector at so for a head, tail or read-modify-write step: asks the driver for the whole
// sector and needs at least `need` bytes back (a last sector may end at the device end); the
// count, or -1 with the device's record filled.
int64_t sector_read(bd_dev* dev, int64_t so, uint8_t* sec, int32_t s, int64_t need,
                    const char* fmt) {
  const int64_t r = dev->drv->read(dev, dev->priv, so, sec, static_cast<size_t>(s));
  if (r < 0) return -1;
  if (r < need) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, fmt, static_cast<long long>(so),
             static_cast<int>(need), static_cast<int>(r));
    return -1;
  }
  return std::min<int64_t>(r, s);
}

// Head, middle and tail at absolute offset o (never -1), for a range already cut at the end.
int64_t pread_imp_at(bd_dev* dev, int64_t o, uint8_t* buf, size_t len) {
  const int32_t s = dev->sector_size;
  alignas(64) uint8_t sec[4096];
  size_t done = 0;
  if (o % s != 0 && len > 0) {
    const int64_t so = o - o % s;
    const size_t skip = static_cast<size_t>(o - so);
    const size_t n = std::min(len, static_cast<size_t>(s) - skip);
    if (sector_read(dev, so, sec, s, static_cast<int64_t>(skip + n),
                    "head read failed: offset=%lld exp=%d got=%d") < 0) {
      return -1;
    }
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
    if (sector_read(dev, to, sec, s, static_cast<int64_t>(len - done),
                    "tail read failed: offset=%lld exp=%d got=%d") < 0) {
      return -1;
    }
    memcpy(buf + done, sec, len - done);
  }
  return static_cast<int64_t>(len);
}

// Reads the sector at so, patches n bytes at skip and writes back what of the sector lies before
// the device's end. 0, or -1 with the record filled.
int64_t rmw_sector(bd_dev* dev, int64_t so, size_t skip, const uint8_t* data, size_t n,
                   const char* which) {
  const int32_t s = dev->sector_size;
  alignas(64) uint8_t sec[4096];
  // Bytes of the sector the device has: all of them but for a last sector cut by the end.
  const int64_t have = std::max<int64_t>(static_cast<int64_t>(skip + n),
                                         std::min<int64_t>(s, dev->size - so));
  int64_t r = dev->drv->read(dev, dev->priv, so, sec, static_cast<size_t>(s));
  if (r < 0) return -1;
  if (r < have) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "%s r-m-w read failed: offset=%lld exp=%d got=%d",
             which, static_cast<long long>(so), static_cast<int>(have), static_cast<int>(r));
    return -1;
  }
  const int64_t back = std::min<int64_t>(r, s);
  memcpy(sec + skip, data, n);
  r = dev->drv->write(dev, dev->priv, so, sec, static_cast<size_t>(back));
  if (r < 0) return -1;
  if (r != back) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE,
             "%s r-m-w write failed: offset=%lld exp=%d got=%d", which,
             static_cast<long long>(so), static_cast<int>(back), static_cast<int>(r));
    return -1;
  }
  return 0;
}

// A failure after part of a write landed gives the count that landed: a write never reports
// failure once it changed bytes (the record keeps the reason).
int64_t landed(size_t done) { return done > 0 ? static_cast<int64_t>(done) : -1; }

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
    if (r < 0) return landed(done);
    if (static_cast<size_t>(r) != mid) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "middle write failed: offset=%lld exp=%d got=%d",
               static_cast<long long>(o + done), static_cast<int>(mid), static_cast<int>(r));
      return landed(done + static_cast<size_t>(r));
    }
    done += mid;
  }
  if (done < len) {
    if (rmw_sector(dev, o + done, 0, data + done, len - done, "tail") != 0) {
      return landed(done);
    }
  }
  return static_cast<int64_t>(len);
}

// One request's place: o is absolute (-1: the position of a positioned driver), len what the
// caller asked. Requests on a fixed-size device or a partition window stop at its end; requests
// on a positioned driver that the layer has to place itself (aligned or bounded) run at the
// driver's position, which then moves past them. io(at, n) runs the request at an absolute
// offset (or -1) for n bytes.
template <class F>
int64_t at_place(bd_dev* dev, int64_t o, size_t len, F&& io) {
  const int64_t end = request_end(dev);
  const bool placed = aligned_kind(dev) || end != INT64_MAX;
  if (o >= 0 || !placed) {
    const size_t n = o >= 0 ? clip_to(o, len, end) : len;
    if (n == 0 && len > 0) return 0;
    return io(o, n);
  }
  const int64_t p = driver_pos(dev);
  if (p < 0) return -1;
  const size_t n = clip_to(p, len, end);
  if (n == 0) return 0;
  const int64_t r = io(p, n);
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
  return at_place(dev, o, len, [&](int64_t at, size_t n) -> int64_t {
    const int64_t r = aligned_kind(dev) ? pread_imp_at(dev, at, b, n)
                                        : dev->drv->read(dev, dev->priv, at, buf, n);
    if (r >= 1 && dev->cipher != nullptr) {
      if (crypt_check(dev, n, o) != 0) return -1;
      if (bd_cipher_ops_get()->decrypt(dev->cipher, at, buf, static_cast<size_t>(r)) != 0) {
        ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "decrypt failed");
        return -1;
      }
    }
    return r;
  });
}

int64_t bd_pwrite(bd_dev* dev, const void* data, size_t len, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (dev->drv->write == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  const int64_t o = bd_abs_offset(dev, off);
  std::scoped_lock lock(dev->io_lock);
  return at_place(dev, o, len, [&](int64_t at, size_t n) -> int64_t {
    const auto* d = static_cast<const uint8_t*>(data);
    if (dev->cipher != nullptr) {
      if (crypt_check(dev, n, o) != 0) return -1;
      // The caller's buffer stays plain text: the ciphertext goes into the device's bounce
      // buffer (a mirrored write hands the same buffer to a second member, a pattern write
      // reuses its buffer for every chunk). The bounce buffer is the device's, so it is used
      // under its lock.
      if (dev->bounce.size() < n && !pl_border_void([&] { dev->bounce.resize(n); })) {
        ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
        return -1;
      }
      const bd_cipher_ops* ops = bd_cipher_ops_get();
      int rc;
      if (ops->encrypt_to != nullptr) {
        rc = ops->encrypt_to(dev->cipher, at, d, dev->bounce.data(), n);
      } else {
        memcpy(dev->bounce.data(), d, n);
        rc = ops->encrypt(dev->cipher, at, dev->bounce.data(), n);
      }
      if (rc != 0) {
        ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "encrypt failed");
        return -1;
      }
      d = dev->bounce.data();
    }
    if (aligned_kind(dev)) return pwrite_imp_at(dev, at, d, n);
    return dev->drv->write(dev, dev->priv, at, d, n);
  });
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
