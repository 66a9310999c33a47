// The open: path resolution and time-outs, the URL's options (cipher, flags, sector size,
// partition, sector offset), the driver choice, the window, and the close.
#include <strings.h>

#include <climits>
#include <cstring>
#include <memory>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libcrypt/crypt_bs2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libqvcli/client.h"
#include "liblog/liblog.h"

namespace {

constexpr size_t kUrlSize = 8192;

// An 8192-byte URL buffer that is wiped when it goes: it may hold a cipher key.
struct url_buf {
  std::unique_ptr<char[]> p{new (std::nothrow) char[kUrlSize]};
  ~url_buf() {
    if (p) pl_wipe(p.get(), kUrlSize);
  }
  char* get() { return p.get(); }
};

void free_dev(bd_dev* dev) {
  dev->magic = 0;
  os_free(dev->url);
  delete dev;
}

// Cipher options: "alg" non-empty asks for sector encryption with the hex "key".
int open_cipher(bd_dev* dev, const char* path, const char* url, pl_errp* errp) {
  char alg[64];
  url_get_query_val(url, "alg", "", alg, sizeof(alg));
  if (alg[0] == '\0') return 0;
  if (bd_drv_type_of(path) == BD_DRV_KMEM) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
    return -1;
  }
  const bd_cipher_ops* ops = bd_cipher_ops_get();
  if (ops == nullptr) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "Sector encryption (alg=%s) is not available", alg);
    return -1;
  }
  dev->cipher = ops->open(alg, errp);
  if (dev->cipher == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
    return -1;
  }
  url_buf hex;
  if (hex.get() == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  url_get_query_val(url, "key", "", hex.get(), kUrlSize);
  // The key rule of the cipher: hex, at most 64 bytes, the first 32 used (a key of another length
  // is padded or cut, with a warning).
  uint8_t key[CIPHER_BS_KEY_BUF] = {};
  const int64_t got = cipher_bs_key_from_hex(hex.get(), key);
  int rc = 0;
  if (got <= 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER,
             "invalid encryption key (absent, odd length, not hex or longer than 64 bytes)");
    rc = -1;
  } else if (ops->set_key(dev->cipher, key) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key");
    rc = -1;
  }
  pl_wipe(key, sizeof(key));
  return rc;
}

// "vol_idx": the partition's start and size through the partition seam.
int open_volume(char* url, const bd_caller* caller, int64_t* start, int64_t* psize,
                pl_errp* errp) {
  const int vol_idx = url_get_query_int(url, "vol_idx", 0);
  if (vol_idx == 0) return 0;
  bd_part_get_vol_fn fn = bd_part_fn_get();
  if (fn == nullptr) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "vol_idx=%d: partition tables are not available",
             vol_idx);
    return -1;
  }
  if (url_set_query_int(url, "vol_idx", 0, 3) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url too long");
    return -1;
  }
  pl_errp e{};
  const int rc = fn(url, vol_idx, caller, start, psize, &e);
  (void)url_set_query_int(url, "vol_idx", vol_idx, 3);
  if (rc != 0) {
    LOGE(BD_TAG, "libpart_get_vol vol_idx=%d error: %s\n", vol_idx, errp_get_msg(&e));
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", errp_get_msg(&e));
    return -1;
  }
  return 1;
}

// Fails the open after the driver's open: closes the device and hands its error on.
bd_dev* fail_opened(bd_dev* dev, pl_errp* errp) {
  errp_set_from(errp, &dev->errp);
  (void)bd_close(dev);
  return nullptr;
}

}  // namespace

bd_dev* bd_open2s(const char* path, uint32_t flags, const bd_caller* caller, pl_errp* errp) {
  if (path == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "path is NULL");
    return nullptr;
  }
  if (caller != nullptr && caller->path_check != nullptr) {
    // The check sees the open flags the path's own "flags" option will add (a URL must not turn
    // a read-only open into a write).
    char fl[256];
    url_get_query_val(path, "flags", "", fl, sizeof(fl));
    const uint32_t want = fl[0] != '\0' ? flags | os_sflag2pf(fl) : flags;
    if (caller->path_check(caller->check_user, path, want, 0, errp) != 0) return nullptr;
  }
  url_buf url;
  if (url.get() == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  if (qv_conf_resolve_url(path, url.get(), errp) != 0) return nullptr;
  if (qv_conf_url_set_timeouts(url.get()) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url too long");
    return nullptr;
  }

  std::unique_ptr<bd_dev, void (*)(bd_dev*)> dev(new (std::nothrow) bd_dev(), free_dev);
  if (!dev) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  dev->sector_size = 512;
  const bd_cipher_ops* cops = bd_cipher_ops_get();
  auto drop_cipher = [&] {
    if (dev && dev->cipher != nullptr && cops != nullptr) cops->close(dev->cipher);
    if (dev) dev->cipher = nullptr;
  };

  if (open_cipher(dev.get(), path, url.get(), errp) != 0) {
    drop_cipher();
    return nullptr;
  }
  char fl[256];
  url_get_query_val(url.get(), "flags", "", fl, sizeof(fl));
  if (fl[0] != '\0') flags |= os_sflag2pf(fl);
  dev->sector_size = url_get_query_int(url.get(), "sector_size", 0);
  int64_t part_start = 0;
  int64_t part_size = 0;
  const int vol = open_volume(url.get(), caller, &part_start, &part_size, errp);
  if (vol < 0) {
    drop_cipher();
    return nullptr;
  }
  (void)url_set_query_int(url.get(), "connect_timeout", 6, 2);
  (void)url_set_query_int(url.get(), "read_timeout", 15, 2);
  (void)url_set_query_int(url.get(), "write_timeout", 8, 2);

  const bd_drv* drv = nullptr;
  if (url_is_plain_path(url.get()) && (flags & OS_PF_BDEV) == 0) {
    drv = bd_default_drv();
  } else {
    drv = bd_drv_probe(url.get(), flags);
  }
  if (drv == nullptr) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "no block driver accepts the path");
    drop_cipher();
    return nullptr;
  }
  dev->drv = drv;
  bd_open_arg arg{caller != nullptr ? caller->arg : nullptr, flags, dev.get(), drv->user, path,
                  caller};
  dev->priv = drv->open(url.get(), &arg);
  if (dev->priv == nullptr) {
    errp_set_from(errp, &dev->errp);
    if (errp != nullptr && errp->code == 0) errp->code = VERR_GENERAL_FAILURE;
    drop_cipher();
    return nullptr;
  }
  // From here the device is open: failures close it.
  bd_dev* d = dev.release();
  uint32_t ss = 0;
  if (bd_ioctl(d, BD_CTL_SECTOR_SIZE, &ss, sizeof(ss)) < 0) return fail_opened(d, errp);
  if (d->sector_size == 0) {
    d->sector_size = 512;
  } else if (!bd_sector_size_valid(d->sector_size)) {
    ERRP_SET(&d->errp, VERR_INVALID_PARAMETER, "Unsupported sector_size=%d", d->sector_size);
    return fail_opened(d, errp);
  }

  const int64_t so = url_get_query_int64(url.get(), "sector_offset", 0);
  const int64_t dsize = d->size;
  const int64_t dsec = dsize / d->sector_size;
  // A negative count, or one whose byte offset overflows, is past any device as well.
  if (so < 0 || so > INT64_MAX / d->sector_size || (so != 0 && so * d->sector_size >= dsize)) {
    ERRP_SET(&d->errp, VERR_INVALID_PARAMETER,
             "Sector offset (%llu sectors) exceeds device size (%llu sectors)",
             static_cast<unsigned long long>(so), static_cast<unsigned long long>(dsec));
    return fail_opened(d, errp);
  }
  const int64_t so_bytes = so * d->sector_size;
  if (bd_seek(d, so_bytes) != 0) return fail_opened(d, errp);
  int64_t base = so_bytes;
  int64_t window = dsize - so_bytes;
  if (vol > 0) {
    base = so_bytes + part_start;
    window = base >= dsize ? 0 : std::min(part_size, dsize - base);
    if (window == 0) {
      ERRP_SET(&d->errp, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
               static_cast<unsigned long long>(base), 0ull);
      return fail_opened(d, errp);
    }
    if (bd_seek(d, base) != 0) return fail_opened(d, errp);
  }
  d->base = base;
  d->window = window;
  d->bounded = vol > 0 ? 1 : 0;
  // The seek above moved to the window start before the base was known: that is position 0.
  d->pos = 0;
  char shown[kUrlSize];
  url_safe_fmt(path, shown);
  d->url = os_strdup(shown[0] != '\0' ? shown : "");
  if (d->url == nullptr) {
    ERRP_SET(&d->errp, VERR_NO_MEMORY, nullptr);
    return fail_opened(d, errp);
  }
  return d;
}

bd_dev* bd_open2(const char* path, uint32_t flags, pl_errp* errp) {
  return bd_open2s(path, flags, nullptr, errp);
}

bd_dev* bd_open2s_msg(const char* path, uint32_t flags, const bd_caller* caller, char* msg) {
  pl_errp e{};
  bd_dev* d = bd_open2s(path, flags, caller, &e);
  if (d == nullptr && msg != nullptr) {
    strncpy(msg, errp_get_msg(&e), 4095);
    msg[4095] = '\0';
  }
  return d;
}

bd_dev* bd_open_msg(const char* path, uint32_t flags, char* msg) {
  return bd_open2s_msg(path, flags, nullptr, msg);
}

int bd_close(bd_dev* dev) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (dev->hash != nullptr) (void)file_hash_close(dev->hash);
  if (dev->bcount != nullptr) (void)file_bcount_close(dev->bcount);
  const bd_cipher_ops* cops = bd_cipher_ops_get();
  if (dev->cipher != nullptr && cops != nullptr) cops->close(dev->cipher);
  (void)pwritex_destroy(&dev->pwx);
  int rc = 0;
  if (dev->drv != nullptr && dev->priv != nullptr) rc = dev->drv->close(dev->priv);
  free_dev(dev);
  return rc;
}

int bd_open_check_nested(const bd_open_arg* arg, const char* path, uint32_t flags) {
  if (arg == nullptr || arg->caller == nullptr || arg->caller->path_check == nullptr) return 0;
  return arg->caller->path_check(arg->caller->check_user, path, flags, 1, &arg->dev->errp);
}
