// The open: path resolution and time-outs, the driver choice, the URL's options (cipher, flags,
// sector size, partition, sector offset, write cache), the device's stack built in its fixed
// order (driver, write cache, sector read-modify-write, cipher, window), and the close, which
// takes the stack down from the top.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_job.h"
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
  // Off the stack: opens nest (a project's members are opened from inside an open).
  const std::unique_ptr<pl_errp> e(new (std::nothrow) pl_errp());
  if (!e) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  const int rc = fn(url, vol_idx, caller, start, psize, e.get());
  (void)url_set_query_int(url, "vol_idx", vol_idx, 3);
  if (rc != 0) {
    LOGE(BD_TAG, "libpart_get_vol vol_idx=%d error: %s\n", vol_idx, errp_get_msg(e.get()));
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", errp_get_msg(e.get()));
    return -1;
  }
  return 1;
}

// The context of a cipher the open prepared, until its layer owns it.
struct cipher_ctx {
  void* c = nullptr;
  ~cipher_ctx() { bd_cipher_drop(c); }
  void* release() { return std::exchange(c, nullptr); }
};

// Closes every level of the stack, top first (a layer closes only its own state; the level below
// is closed after it). The result is the close of the device's own record.
int close_stack(bd_dev* dev) {
  int rc = 0;
  bd_node n = dev->top;
  while (n.drv != nullptr && n.priv != nullptr) {
    const bd_node below = n.drv->layer != 0 ? bd_lower(n.priv) : bd_node{};
    const int r = n.drv->close(n.priv);
    if (n.priv == dev->priv) rc = r;
    n = below;
  }
  dev->top = bd_node{};
  dev->priv = nullptr;
  return rc;
}

// The write cache's view of the URL below it: the base alone, without the cache's own option and
// the outer device's window, cipher and flags, so the cache holds what the base holds
// (ciphertext of an encrypted volume) and the outer device deciphers once.
int cache_base_url(const char* url, char* out) {
  if (str_safecopy(out, kUrlSize, url) != 0) return -1;
  for (const char* k : {"wcache", "flags", "sector_offset", "vol_idx", "alg", "key"}) {
    (void)url_del_query(out, k);
  }
  return 0;
}

// The bottom of the stack: the driver's open, and the write cache over it when asked (the base
// then opens read-only on its own URL, asked of the opener's check as a nested path). Becomes
// the device's own record. 0, or -1 with errp filled and nothing left open.
int open_bottom(bd_dev* dev, const bd_drv* drv, const bd_drv* cache, const char* url,
                uint32_t flags, const char* path, const bd_caller* caller, pl_errp* errp) {
  bd_open_arg arg{caller != nullptr ? caller->arg : nullptr, flags, dev, drv->user, path, caller,
                  bd_node{}};
  url_buf base;
  const char* durl = url;
  if (cache != nullptr) {
    if (base.get() == nullptr || cache_base_url(url, base.get()) != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "base url too long");
      return -1;
    }
    durl = base.get();
    arg.flags = (flags & ~0x3fu) | OS_PF_RO;
    if (bd_open_check_nested(&arg, durl, OS_PF_RO) != 0) {
      errp_set_from(errp, &dev->errp);
      return -1;
    }
  }
  void* priv = drv->open(durl, &arg);
  if (priv == nullptr) {
    errp_set_from(errp, &dev->errp);
    if (errp != nullptr && errp->code == 0) errp->code = VERR_GENERAL_FAILURE;
    return -1;
  }
  dev->top = bd_node{drv, priv};
  dev->drv = drv;
  dev->priv = priv;
  if (cache == nullptr) return 0;
  arg.flags = flags;
  if (bd_layer_push(dev, cache, url, &arg) != 0) {
    errp_set_from(errp, &dev->errp);
    (void)close_stack(dev);
    return -1;
  }
  dev->drv = cache;
  dev->priv = dev->top.priv;
  return 0;
}

// What the device stands on, which its writers are ordered by: the driver's own answer (a file's
// inode, a host device's number, a memory disk's "nothing"), else the name of the device's record
// with the URL below the device's own options and the write cache the URL names.
void set_ident(bd_dev* dev, const char* url) {
  const bd_node& b = dev->top;
  bd_ident id{};
  if (b.drv->ioctl != nullptr && b.drv->ioctl(dev, b.priv, BD_CTL_IDENT, &id, sizeof id) == 0) {
    dev->ident = id;
    return;
  }
  errp_clear(&dev->errp);
  url_buf text;
  if (text.get() == nullptr || str_safecopy(text.get(), kUrlSize, url) != 0) {
    // No room for the name: the record's name alone, which orders more than it must.
    dev->ident = bd_ident_of_name(dev->drv->name, "");
    return;
  }
  char* q = strchr(text.get(), '?');
  if (q != nullptr) *q = '\0';
  char cache[4096];
  url_get_query_val(url, "wcache", "", cache, sizeof cache);
  const size_t n = strlen(text.get());
  if (cache[0] != '\0') (void)snprintf(text.get() + n, kUrlSize - n, "?wcache=%s", cache);
  dev->ident = bd_ident_of_name(dev->drv->name, text.get());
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
  char fl[256];
  url_get_query_val(url.get(), "flags", "", fl, sizeof(fl));
  if (fl[0] != '\0') flags |= os_sflag2pf(fl);
  // The driver is chosen first: its capabilities decide what the options may ask of it.
  const bool probed = !url_is_plain_path(url.get()) || (flags & OS_PF_BDEV) != 0;
  const bd_drv* drv = probed ? bd_drv_probe(url.get(), flags) : bd_default_drv();
  if (drv == nullptr) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "no block driver accepts the path");
    return nullptr;
  }
  cipher_ctx cipher;
  if (bd_cipher_prepare(url.get(), drv->caps, &cipher.c, errp) != 0) return nullptr;
  dev->sector_size = url_get_query_int(url.get(), "sector_size", 0);
  int64_t part_start = 0;
  int64_t part_size = 0;
  const int vol = open_volume(url.get(), caller, &part_start, &part_size, errp);
  if (vol < 0) return nullptr;
  (void)url_set_query_int(url.get(), "connect_timeout", 6, 2);
  (void)url_set_query_int(url.get(), "read_timeout", 15, 2);
  (void)url_set_query_int(url.get(), "write_timeout", 8, 2);

  // The bottom of the stack: the driver, or the driver under the write cache.
  const bd_drv* cache = probed && url_has_query_key(url.get(), "wcache") != 0
                            ? bd_cache_layer_get()
                            : nullptr;
  if (open_bottom(dev.get(), drv, cache, url.get(), flags, path, caller, errp) != 0) {
    return nullptr;
  }
  set_ident(dev.get(), url.get());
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
  bd_window_spec w{so_bytes, dsize - so_bytes, 0, cipher.c != nullptr ? 512u : 1u};
  if (vol > 0) {
    w.base = so_bytes + part_start;
    w.size = w.base >= dsize ? 0 : std::min(part_size, dsize - w.base);
    w.bounded = 1;
    if (w.size == 0) {
      ERRP_SET(&d->errp, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
               static_cast<unsigned long long>(w.base), 0ull);
      return fail_opened(d, errp);
    }
  }
  // The fixed order of the stack above the bottom: sector read-modify-write where the device
  // takes whole sectors, the cipher, the window.
  if ((d->kind == BD_KIND_BDEV || d->kind == BD_KIND_IMAGE) && bd_sector_push(d) != 0) {
    return fail_opened(d, errp);
  }
  if (cipher.c != nullptr && bd_cipher_push(d, cipher.release()) != 0) return fail_opened(d, errp);
  if (bd_window_push(d, w) != 0) return fail_opened(d, errp);
  // Position 0 is the window's start (a positioned driver is moved there).
  if (bd_seek(d, 0) != 0) return fail_opened(d, errp);
  url_buf shown;
  if (shown.get() != nullptr) url_safe_fmt(path, shown.get());
  d->url = os_strdup(shown.get() != nullptr ? shown.get() : "");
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
  for (file_job& job : dev->jobs) file_job_close(&job);
  (void)pwritex_destroy(&dev->pwx);
  const int rc = close_stack(dev);
  free_dev(dev);
  return rc;
}

int bd_open_lower(const char* url, bd_open_arg* arg, bd_layer* out) {
  bd_dev* dev = arg->dev;
  const bd_drv* drv = url != nullptr ? bd_drv_probe(url, arg->flags) : nullptr;
  if (drv == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, "no block driver accepts the path");
    return -1;
  }
  bd_open_arg a = *arg;
  a.user = drv->user;
  a.lower = bd_node{};
  void* priv = drv->open(url, &a);
  if (priv == nullptr) {
    if (dev->errp.code == 0) ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "open failed");
    return -1;
  }
  out->lower = bd_node{drv, priv};
  return 0;
}

int bd_layer_push(bd_dev* dev, const bd_drv* layer, const char* url, bd_open_arg* arg) {
  arg->user = layer->user;
  arg->lower = dev->top;
  void* priv = layer->open(url, arg);
  if (priv == nullptr) {
    if (dev->errp.code == 0) ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "open failed");
    return -1;
  }
  dev->top = bd_node{layer, priv};
  return 0;
}

int bd_open_check_nested(const bd_open_arg* arg, const char* path, uint32_t flags) {
  if (arg == nullptr || arg->caller == nullptr || arg->caller->path_check == nullptr) return 0;
  return arg->caller->path_check(arg->caller->check_user, path, flags, 1, &arg->dev->errp);
}
