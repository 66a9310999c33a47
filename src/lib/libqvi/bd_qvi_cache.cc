// The write-cache layer, the block layer's "wcache" row (bd_qvi_init registers it): at the bottom
// of the stack of a URL whose query holds "wcache", it opens the driver beneath itself read-only
// on the URL without the outer device's options, keeps every write in the cache (fcache.h) and
// reads each block from the cache or the level below. It is the device's own record ("qvi", type
// 7): a fixed-size image of the base's size and sector size that takes whole sectors, so the
// sector layer stands above it, then the cipher and the window.
//
// Its options (its descriptor's keys in the block layer's stack, handed to its open):
// "wcache" (the cache: a file, "memory", or empty for the default name), "wcache_read" and
// "wcache_max_size".
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "libbd_image/bd_image.h"
#include "libblock/bd_drv.h"
#include "libpal/os/os_flags.h"
#include "libqvi/fcache.h"
#include "libqvi/internal/qvi_priv.h"
#include "libqvi/libqvi.h"

namespace {

struct qvi_cache {
  bd_layer layer;            // first: the level below (the base)
  libfcache_ctx* c = nullptr;
  bd_image_opener opener{};  // the caller, for the cache file and its project (kept for the
                             // device's lifetime)
};

qvi_cache* qc(void* priv) { return static_cast<qvi_cache*>(priv); }

// The base's URL: the device's without the options of the stack's layers (the cache's own, the
// window's, the cipher's, ...) and the open flags, so the cache holds what the base holds
// (ciphertext of an encrypted volume) and each layer of the outer device applies once.
bool base_url(const char* url, qvi_url* out) {
  return out->set(url) && bd_url_del_stack_keys(out->get(), nullptr) == 0;
}

// The base beneath the cache: the driver the probe chose, read-only on the base's URL, which the
// opener's check is asked of as a nested path. 0, or -1 with the device's record filled.
int open_base(const char* url, bd_open_arg* arg, bd_layer* out) {
  qvi_url base;
  if (!base_url(url, &base)) {
    ERRP_SET(&arg->dev->errp, VERR_INVALID_PARAMETER, "base url too long");
    return -1;
  }
  if (bd_open_check_nested(arg, base.get(), OS_PF_RO) != 0) return -1;
  return bd_open_base(base.get(), (arg->flags & ~OS_PF_ACCESS_BITS) | OS_PF_RO, arg, out);
}

void* cache_open(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  auto q = std::unique_ptr<qvi_cache>(new (std::nothrow) qvi_cache{});
  if (!q) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  if (open_base(url, arg, &q->layer) != 0) return nullptr;
  if (arg->caller != nullptr) {
    q->opener.caller = *arg->caller;
    q->opener.has_caller = true;
  }
  const bd_opts& o = arg->opts;
  char cache[4096];
  o.text(BD_WCACHE_FILE, cache, sizeof cache);
  libfcache_param p{};
  p.base = url;
  p.path = arg->path != nullptr ? arg->path : url;
  p.cache = cache;
  p.proj_url = nullptr;
  p.proj_query = "";
  p.flags = arg->flags;
  p.max_size = o.size(BD_WCACHE_MAX_SIZE, 0);
  p.wcache_read = o.num(BD_WCACHE_READ, 0) != 0 ? 1 : 0;
  p.opener = &q->opener;
  p.errp = &dev->errp;
  p.dev = dev;
  p.lower = &q->layer.lower;
  q->c = libfcache_open(&p);
  if (q->c == nullptr) return nullptr;
  // What the caller sees: a fixed-size image with no position of its own.
  dev->kind = BD_KIND_IMAGE;
  dev->positioned = 0;
  dev->size = libfcache_size(q->c);
  dev->sector_size = libfcache_sector_size(q->c);
  return q.release();
}

int cache_close(void* priv) {
  std::unique_ptr<qvi_cache> q(qc(priv));
  return libfcache_close(q->c);
}

int64_t cache_read(bd_dev*, void* priv, int64_t off, void* buf, size_t len) {
  return libfcache_pread(qc(priv)->c, buf, len, off);
}

int64_t cache_write(bd_dev*, void* priv, int64_t off, const void* buf, size_t len) {
  return libfcache_pwrite(qc(priv)->c, buf, len, off);
}

int64_t cache_size(bd_dev*, void* priv) { return libfcache_size(qc(priv)->c); }

// The check of a write's range as the sector layer above will hand it down: widened to whole
// sectors, the last one cut at the cache's size. The range comes from the window, inside it.
int64_t cache_write_check(bd_dev* dev, libfcache_ctx* c, const bd_write_check& a) {
  const auto ss = static_cast<uint64_t>(libfcache_sector_size(c));
  const auto size = static_cast<uint64_t>(libfcache_size(c));
  const auto off = static_cast<uint64_t>(a.offset);
  if (a.offset < 0 || off > size || a.length > size - off) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "offset %lld length %zu outside the cache",
             static_cast<long long>(a.offset), a.length);
    return -1;
  }
  const uint64_t from = off / ss * ss;
  const uint64_t end = std::min(size, (off + a.length + ss - 1) / ss * ss);
  return libfcache_write_check(c, static_cast<size_t>(end - from), static_cast<int64_t>(from));
}

int64_t cache_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  switch (code) {
    case BD_CTL_SYNC:
      return libfcache_sync(qc(priv)->c) < 0 ? -1 : 0;
    case BD_CTL_WRITE_CHECK: {
      auto* a = arg_of<bd_write_check>(buf, len);
      if (a == nullptr) break;
      return cache_write_check(dev, qc(priv)->c, *a);
    }
    case BD_CTL_ZKIND:
    case BD_CTL_FILE_INFO:
      return bd_image_ctl_answer(dev, code, buf, len, "bd_type=qvi");
    default:
      break;
  }
  ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
  return -1;
}

}  // namespace

const bd_drv bd_qvi_cache_layer = bd_layer_record({.type = BD_DRV_QVI,
                                                   .name = "qvi",
                                                   .open = cache_open,
                                                   .close = cache_close,
                                                   .read = cache_read,
                                                   .write = cache_write,
                                                   .size = cache_size,
                                                   .ioctl = cache_ioctl});
