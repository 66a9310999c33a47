// Services on the data path: hashing and byte counting of a window range (local jobs read
// through bd_pread; a device whose jobs run where it is served passes the request down its
// stack), pattern writes, chained extent I/O, packed pass-through negotiation, the extension
// test and the ISO 9660 / UDF test.
#include <climits>
#include <cstring>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "liblog/liblog.h"

namespace {

int64_t pread_cb(void* h, void* buf, size_t len, int64_t off) {
  return bd_pread(static_cast<bd_dev*>(h), buf, len, off);
}
void vperror_cb(void* h, pl_errp* errp) { (void)bd_vperror(static_cast<bd_dev*>(h), errp); }

int refuse(bd_dev* dev, const char* what) {
  ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "%s", what);
  return -1;
}

using remote_cal = bd_remote_cal;

// The jobs run where the device is served (unless the caller asked for them here).
bool remote_jobs(const bd_dev* dev, uint8_t here) {
  return (dev->drv->caps & BD_CAP_REMOTE_JOBS) != 0 && here == 0;
}

bool range_ok(int64_t off, int64_t len) { return off >= 0 && len >= 0 && len <= UINT32_MAX; }

}  // namespace

int bd_pwritex_init(bd_dev* dev, uint32_t fill, int64_t buf_size) {
  bd_pwritex_arg a{fill, buf_size, 0};
  return bd_ioctl(dev, BD_CTL_PWRITEX_INIT, &a, sizeof(a)) < 0 ? -1 : 0;
}

int64_t bd_pwritex(bd_dev* dev, uint32_t fill, int64_t len, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (off == -1) return refuse(dev, "Invalid parameter.");
  bd_pwritex_arg a{fill, off, len};
  return bd_ioctl(dev, BD_CTL_PWRITEX, &a, sizeof(a));
}

int64_t bd_chain_read(bd_dev* dev, const void* list, int64_t lbs, void* buf, int64_t size) {
  bd_chain_arg a{list, lbs, buf, size};
  return bd_ioctl(dev, BD_CTL_CHAIN_READ, &a, sizeof(a));
}

int64_t bd_chain_write(bd_dev* dev, const void* list, int64_t lbs, void* buf, int64_t size) {
  bd_chain_arg a{list, lbs, buf, size};
  return bd_ioctl(dev, BD_CTL_CHAIN_WRITE, &a, sizeof(a));
}

int bd_hash_open(bd_dev* dev, const bd_hash_param* p) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (p == nullptr) return refuse(dev, "Invalid parameter.");
  dev->hash_here = p->hash_here;
  if (remote_jobs(dev, p->hash_here)) {
    return bd_ioctl(dev, BD_CTL_HASH_OPEN, const_cast<bd_hash_param*>(p), sizeof(*p)) < 0 ? -1 : 0;
  }
  if (p->block_size > UINT32_MAX) return refuse(dev, "block size too large");
  if (dev->hash != nullptr) {
    (void)file_hash_close(dev->hash);
    dev->hash = nullptr;
  }
  const int64_t size = bd_size(dev);
  file_hash_param hp{};
  hp.flags = p->flags;
  hp.user = dev;
  hp.pread = pread_cb;
  hp.vperror = vperror_cb;
  hp.obj_size = size > 0 ? size : 0;
  hp.block_size = static_cast<uint32_t>(p->block_size);
  hp.pool_mode = p->pool_mode;
  dev->hash = file_hash_open(&hp, &dev->errp);
  return dev->hash != nullptr ? 0 : -1;
}

int bd_hash_cal(bd_dev* dev, int64_t off, int64_t len, char* state, size_t size) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (off == -1 || !range_ok(off, len)) return refuse(dev, "Invalid parameter.");
  if (remote_jobs(dev, dev->hash_here)) {
    // Window-relative: the window makes it absolute on the way down.
    remote_cal a{off, len, state, size};
    return bd_ioctl(dev, BD_CTL_HASH_CAL, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  if (dev->hash == nullptr) return refuse(dev, "no hashing job");
  // Window-relative: the job reads through bd_pread, which adds the base.
  if (file_hash_cal(dev->hash, off, static_cast<uint32_t>(len)) != 0) return -1;
  if (state != nullptr && size > 0 && file_hash_get_ctx(dev->hash, state, size) != 0) return -1;
  return 0;
}

int bd_hash_final(bd_dev* dev, uint32_t bit, uint8_t* out, size_t size) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (remote_jobs(dev, dev->hash_here)) {
    remote_cal a{bit, 0, reinterpret_cast<char*>(out), size};
    return bd_ioctl(dev, BD_CTL_HASH_FINAL, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  if (dev->hash == nullptr) return refuse(dev, "no hashing job");
  return file_hash_final(dev->hash, bit, out, size);
}

int bd_hash_blocks(bd_dev* dev, char* text, size_t size) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (remote_jobs(dev, dev->hash_here)) {
    remote_cal a{0, 0, text, size};
    return bd_ioctl(dev, BD_CTL_HASH_BLOCKS, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  if (dev->hash == nullptr) return refuse(dev, "no hashing job");
  return file_hash_get_blocks(dev->hash, text, size);
}

int bd_count_open(bd_dev* dev, const bd_count_param* p) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (p == nullptr) return refuse(dev, "Invalid parameter.");
  dev->count_here = p->count_here;
  if (remote_jobs(dev, p->count_here)) {
    return bd_ioctl(dev, BD_CTL_COUNT_OPEN, const_cast<bd_count_param*>(p), sizeof(*p)) < 0 ? -1
                                                                                           : 0;
  }
  if (p->block_size > UINT32_MAX) return refuse(dev, "block size too large");
  if (dev->bcount != nullptr) {
    (void)file_bcount_close(dev->bcount);
    dev->bcount = nullptr;
  }
  file_bcount_param cp{};
  cp.user = dev;
  cp.pread = pread_cb;
  cp.vperror = vperror_cb;
  cp.block_size = static_cast<uint32_t>(p->block_size);
  cp.pool_mode = p->pool_mode;
  dev->bcount = file_bcount_open(&cp, &dev->errp);
  return dev->bcount != nullptr ? 0 : -1;
}

int bd_count_cal(bd_dev* dev, int64_t off, int64_t len, char* text, size_t size) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (off == -1 || !range_ok(off, len)) return refuse(dev, "Invalid parameter.");
  if (remote_jobs(dev, dev->count_here)) {
    remote_cal a{off, len, text, size};
    return bd_ioctl(dev, BD_CTL_COUNT_CAL, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  if (dev->bcount == nullptr) return refuse(dev, "no byte-count job");
  // Window-relative: the job reads through bd_pread, which adds the base.
  if (file_bcount_cal(dev->bcount, off, static_cast<uint32_t>(len)) != 0) return -1;
  if (text != nullptr && size > 0 && file_bcount_get_ctx(dev->bcount, text, size) != 0) return -1;
  return 0;
}

int bd_zcopy_negotiate(bd_dev* src, bd_dev* dst, bd_zcopy* z) {
  if (bd_is_invalid_handle(src) != 0 || bd_is_invalid_handle(dst) != 0 || z == nullptr) return -1;
  auto decide = [&](uint32_t pass) {
    z->pass = pass;
    src->readz = static_cast<uint8_t>(pass);
    dst->writez = static_cast<uint8_t>(pass);
    return 0;
  };
  // Packed blocks hold plaintext: never past a sector cipher on either side.
  if (bd_has_cipher(src) || bd_has_cipher(dst)) return decide(0);
  uint32_t sk = 0;
  uint32_t dk = 0;
  if (bd_ioctl(src, BD_CTL_ZKIND, &sk, sizeof(sk)) < 0) return -1;
  if (bd_ioctl(dst, BD_CTL_ZKIND, &dk, sizeof(dk)) < 0) return -1;
  const bool src_qvz = (src->drv->caps & BD_CAP_PACKED) != 0;
  const bool dst_qvz = (dst->drv->caps & BD_CAP_PACKED) != 0;
  if (!dst_qvz) {
    if (src_qvz) {
      bd_zparams sp{};
      if (bd_ioctl(src, BD_CTL_ZPARAMS_GET, &sp, sizeof(sp)) < 0) return -1;
      z->block_len = sp.block_len;
      return decide(dk == sp.pack_type ? 1 : 0);
    }
    return decide(sk != 0 && sk == dk ? 1 : 0);
  }
  bd_zparams dp{};
  if (bd_ioctl(dst, BD_CTL_ZPARAMS_GET, &dp, sizeof(dp)) < 0) return -1;
  if (src_qvz) {
    bd_zparams sp{};
    if (bd_ioctl(src, BD_CTL_ZPARAMS_GET, &sp, sizeof(sp)) < 0) return -1;
    if (!dp.is_new) {
      z->block_len = dp.block_len;
      return decide(sk == dp.pack_type ? 1 : 0);
    }
    bd_zparams np{1, sk, z->sector_size, sp.block_len};
    if (bd_ioctl(dst, BD_CTL_ZPARAMS_SET, &np, sizeof(np)) < 0) return -1;
    z->block_len = sp.block_len;
    return decide(1);
  }
  if (!dp.is_new) {
    z->block_len = dp.block_len;
    return decide(sk != 0 && sk == dp.pack_type ? 1 : 0);
  }
  bd_zparams np{1, sk != 0 ? sk : dp.pack_type, z->sector_size, z->block_len};
  if (bd_ioctl(dst, BD_CTL_ZPARAMS_SET, &np, sizeof(np)) < 0) return -1;
  return decide(sk != 0 ? 1 : 0);
}

int bd_extend_test(bd_dev* dev, int64_t off, int64_t len) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if ((dev->drv->caps & BD_CAP_EXTENDS) == 0) {
    LOGD(BD_TAG, "not support\n");
    return 0;
  }
  bd_info info{};
  if (bd_get_info2(dev, &info) != 0) {
    LOGE(BD_TAG, "bd_ioctl GET_DEV_INFO failed\n");
    return -1;
  }
  if (off == -1) off = info.position;
  if (info.size_kind == BLOCK_SIZE_UNLIMITED) return 0;
  if (off >= 0 && len >= 0 && off <= info.size - len) return 0;
  if (info.size_kind == BLOCK_SIZE_FIXED) {
    LOGE(BD_TAG, "type==BLOCK_SIZE_FIXED failed\n");
    return 1;
  }
  if (off < 0 || len < 0 || off > INT64_MAX - len) return 1;
  const int64_t pos = info.position;
  int grew = bd_truncate(dev, off + len) == 0 ? 0 : 1;
  if (bd_truncate(dev, info.size) != 0) grew = 1;
  (void)bd_seek(dev, pos);
  return grew;
}

bool bd_is_iso_udf(const char* path) {
  pl_errp e{};
  bd_dev* dev = bd_open2(path, OS_PF_RO | OS_PF_POPEN, &e);
  if (dev == nullptr) return false;
  uint8_t buf[2048];
  const int64_t r = bd_pread(dev, buf, sizeof(buf), 0x8000);
  (void)bd_close(dev);
  if (r != 2048) return false;
  static constexpr uint8_t kIso[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
  static constexpr uint8_t kUdf[7] = {0x00, 'B', 'E', 'A', '0', '1', 0x01};
  return memcmp(buf, kIso, 7) == 0 || memcmp(buf, kUdf, 7) == 0;
}
