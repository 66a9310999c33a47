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
#include "libpal/tframe/file_job.h"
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

// The control codes that pass a kind of job to where the device is served.
struct job_codes {
  uint32_t open;
  uint32_t cal;
};
constexpr job_codes kJobCodes[FILE_JOB_KINDS] = {
    {.open = BD_CTL_HASH_OPEN, .cal = BD_CTL_HASH_CAL},
    {.open = BD_CTL_COUNT_OPEN, .cal = BD_CTL_COUNT_CAL},
};

// Opens the device's job of jp's kind: where the device is served (the caller's record arg
// passed down), or here over the device's window, in place of the job it had.
int job_open(bd_dev* dev, file_job_param jp, uint8_t here, uint64_t block_size, void* arg,
             size_t arg_len) {
  dev->jobs_here[jp.kind] = here;
  if (remote_jobs(dev, here)) {
    return bd_ioctl(dev, kJobCodes[jp.kind].open, arg, arg_len) < 0 ? -1 : 0;
  }
  if (block_size > UINT32_MAX) return refuse(dev, "block size too large");
  // Window-relative: the job reads through bd_pread, which adds the base.
  jp.job.user = dev;
  jp.job.pread = pread_cb;
  jp.job.vperror = vperror_cb;
  jp.job.block_size = static_cast<uint32_t>(block_size);
  file_job_close(&dev->jobs[jp.kind]);
  if (jp.kind == FILE_JOB_HASH) {
    const int64_t size = bd_size(dev);
    jp.job.obj_size = size > 0 ? size : 0;
  }
  return file_job_open(&dev->jobs[jp.kind], &jp, &dev->errp);
}

// One chunk of the device's job of the kind, then its state text into text when given.
int job_cal(bd_dev* dev, file_job_kind kind, int64_t off, int64_t len, char* text, size_t size) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (off == -1 || !range_ok(off, len)) return refuse(dev, "Invalid parameter.");
  if (remote_jobs(dev, dev->jobs_here[kind])) {
    // Window-relative: the window makes it absolute on the way down.
    remote_cal a{off, len, text, size};
    return bd_ioctl(dev, kJobCodes[kind].cal, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  file_job* job = &dev->jobs[kind];
  if (!file_job_ready(job, kind, &dev->errp)) return -1;
  if (file_job_cal(job, off, static_cast<uint32_t>(len)) != 0) return -1;
  if (text != nullptr && size > 0 && file_job_state(job, text, size) != 0) return -1;
  return 0;
}

// The device's hashing job for a request about its results: where the device is served (NULL
// and *remote set), or here (NULL with the status set when there is none).
file_hash* hash_job(bd_dev* dev, bool* remote) {
  *remote = remote_jobs(dev, dev->jobs_here[FILE_JOB_HASH]);
  if (*remote || !file_job_ready(&dev->jobs[FILE_JOB_HASH], FILE_JOB_HASH, &dev->errp)) {
    return nullptr;
  }
  return dev->jobs[FILE_JOB_HASH].hash;
}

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
  file_job_param jp{.kind = FILE_JOB_HASH, .job = {}};
  jp.job.flags = p->flags;
  jp.job.pool_mode = p->pool_mode;
  return job_open(dev, jp, p->hash_here, p->block_size, const_cast<bd_hash_param*>(p), sizeof(*p));
}

int bd_hash_cal(bd_dev* dev, int64_t off, int64_t len, char* state, size_t size) {
  return job_cal(dev, FILE_JOB_HASH, off, len, state, size);
}

int bd_hash_final(bd_dev* dev, uint32_t bit, uint8_t* out, size_t size) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  bool remote = false;
  file_hash* h = hash_job(dev, &remote);
  if (remote) {
    remote_cal a{bit, 0, reinterpret_cast<char*>(out), size};
    return bd_ioctl(dev, BD_CTL_HASH_FINAL, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  return h != nullptr ? file_hash_final(h, bit, out, size) : -1;
}

int bd_hash_blocks(bd_dev* dev, char* text, size_t size) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  bool remote = false;
  file_hash* h = hash_job(dev, &remote);
  if (remote) {
    remote_cal a{0, 0, text, size};
    return bd_ioctl(dev, BD_CTL_HASH_BLOCKS, &a, sizeof(a)) < 0 ? -1 : 0;
  }
  return h != nullptr ? file_hash_get_blocks(h, text, size) : -1;
}

int bd_count_open(bd_dev* dev, const bd_count_param* p) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (p == nullptr) return refuse(dev, "Invalid parameter.");
  file_job_param jp{.kind = FILE_JOB_BCOUNT, .job = {}};
  jp.job.pool_mode = p->pool_mode;
  return job_open(dev, jp, p->count_here, p->block_size, const_cast<bd_count_param*>(p),
                  sizeof(*p));
}

int bd_count_cal(bd_dev* dev, int64_t off, int64_t len, char* text, size_t size) {
  return job_cal(dev, FILE_JOB_BCOUNT, off, len, text, size);
}

int bd_zcopy_negotiate(bd_dev* src, bd_dev* dst, bd_zcopy* z) {
  if (bd_is_invalid_handle(src) != 0 || bd_is_invalid_handle(dst) != 0 || z == nullptr) return -1;
  auto decide = [&](uint32_t pass) {
    z->pass = pass;
    src->readz = static_cast<uint8_t>(pass);
    dst->writez = static_cast<uint8_t>(pass);
    return 0;
  };
  // Only where packed blocks pass every level on both sides (a sector cipher refuses them: they
  // hold plain text).
  bd_limits sl{1, 1};
  bd_limits dl{1, 1};
  if (bd_ioctl(src, BD_CTL_LIMITS, &sl, sizeof(sl)) < 0) return -1;
  if (bd_ioctl(dst, BD_CTL_LIMITS, &dl, sizeof(dl)) < 0) return -1;
  if (sl.packed == 0 || dl.packed == 0) return decide(0);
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
