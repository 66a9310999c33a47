// Control requests (bd_ioctl), positions and device information. The handle answers the codes
// that need its position, jobs or identity, and what its driver's capabilities decide; every
// other code goes down the device's stack, where a layer answers or moves what it changes (the
// window its offsets, seeks and its own code, the cipher its refusals and its unit) and the
// driver answers the rest. What the handle needs of the window it asks with the window's code.
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/hash/crc.h"
#include "libpal/string/str_kv.h"
#include "libpal/tframe/file_hash.h"
#include "liblog/liblog.h"

namespace {

int64_t bad_param(bd_dev* dev, const char* what) {
  ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "%s", what);
  return -1;
}

// The code down the device's stack.
int64_t stack_ioctl(bd_dev* dev, int code, void* buf, size_t len) {
  return dev->top.drv->ioctl(dev, dev->top.priv, code, buf, len);
}

// The window's answer: {absolute offset of its start, size}. 0, or -1 with the record filled.
int window_of(bd_dev* dev, int64_t w[2]) {
  return stack_ioctl(dev, BD_CTL_WINDOW, w, 2 * sizeof(int64_t)) < 0 ? -1 : 0;
}

bool has_cap(const bd_dev* dev, uint32_t cap) { return (dev->drv->caps & cap) != 0; }

int64_t pwrite_cb(void* h, const void* buf, size_t len, int64_t off) {
  return bd_pwrite(static_cast<bd_dev*>(h), buf, len, off);
}
void vperror_cb(void* h, pl_errp* errp) { (void)bd_vperror(static_cast<bd_dev*>(h), errp); }

// The driver's code-29 answer with the handle's sector size, window-relative position and size;
// the model text is left as the driver gave it.
int get_file_info_raw(bd_dev* dev, os_file_info* fi) {
  *fi = os_file_info{};
  if (stack_ioctl(dev, BD_CTL_FILE_INFO, fi, sizeof(*fi)) < 0) return -1;
  fi->sector_size = static_cast<uint32_t>(dev->sector_size);
  // The window has made a positioned driver's position relative.
  if (!dev->positioned) fi->offset = dev->pos;
  fi->size = dev->top.drv->size(dev, dev->top.priv);
  return 0;
}

// src into the text field dst of size bytes: cut at size - 1, the rest of the field zeroed, as
// a field that goes out whole must be.
void copy_text(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  memset(dst + n, 0, size - n);
}

// "bd_type=...;info=..." model texts become their "info" value.
void use_info_text(char* model, size_t size) {
  if (strncmp(model, "bd_type=", 8) != 0) return;
  char info[128] = {};
  if (str_kv_get(model, ";", "info", info, sizeof(info)) != 0) info[0] = '\0';
  copy_text(model, size, info);
}

const char* size_kind_name(uint32_t k) {
  switch (k) {
    case BLOCK_SIZE_FIXED: return "fixed size type";
    case BLOCK_SIZE_EXTENSIBLE: return "extensible size type";
    case BLOCK_SIZE_UNLIMITED: return "unlimited size type";
    default: return "error size type";
  }
}

// Everything but the base offset, which only the window knows (and which the open's own look at
// the sector size, before the window is stacked, does not need).
int get_info(bd_dev* dev, bd_info* info) {
  os_file_info fi{};
  if (get_file_info_raw(dev, &fi) != 0) return -1;
  *info = bd_info{};
  info->type = fi.type & 0xff;
  info->size_kind = bd_size_kind(info->type);
  info->size_kind_name = size_kind_name(info->size_kind);
  info->sector_size = bd_sector_size_valid(fi.sector_size) ? fi.sector_size : 512;
  info->size = fi.size;
  info->position = fi.offset;
  fi.model[sizeof(fi.model) - 1] = '\0';
  if (strncmp(fi.model, "bd_type=", 8) == 0) {
    if (str_kv_get(fi.model, ";", "bd_type", info->bd_type, sizeof(info->bd_type)) != 0) {
      info->bd_type[0] = '\0';
    }
    if (str_kv_get(fi.model, ";", "info", info->info, sizeof(info->info)) != 0) {
      info->info[0] = '\0';
    }
  } else {
    copy_text(info->info, sizeof(info->info), fi.model);
    const char* t = info->type == 3 ? "dev" : info->type == 5 ? "disk" : info->type == 6 ? "bdev"
                                                                                      : "file";
    copy_text(info->bd_type, sizeof(info->bd_type), t);
  }
  return 0;
}

}  // namespace

uint32_t bd_size_kind(uint32_t kind) {
  if (kind == BD_KIND_BDEV || kind == BD_KIND_IMAGE) return BLOCK_SIZE_FIXED;
  if (kind == BD_KIND_FILE) return BLOCK_SIZE_EXTENSIBLE;
  return BLOCK_SIZE_UNLIMITED;
}

int64_t bd_ioctl(bd_dev* dev, int code, void* buf, size_t len) {
  if (code == BD_CTL_CACHE_NAME) {
    auto* a = arg_of<bd_cache_name_arg>(buf, len);
    if (a == nullptr || a->path == nullptr || a->buf == nullptr || a->size == 0) return -1;
    const uint32_t crc = hash_crc32(a->path, strlen(a->path), 0);
    const int n = snprintf(a->buf, a->size, "%x.cache", crc);
    return n > 0 && static_cast<size_t>(n) < a->size ? 0 : -1;
  }
  if (bd_is_invalid_handle(dev) != 0) return -1;
  // A device whose jobs run where it is served takes these codes down its stack (the window
  // moves their offsets); here they run over the data path.
  if (!has_cap(dev, BD_CAP_REMOTE_JOBS)) {
    switch (code) {
      case BD_CTL_HASH_ALGS: {
        auto* v = arg_of<int64_t>(buf, len);
        if (v == nullptr) return bad_param(dev, "buffer too small");
        *v = FILE_HASH_ALL;
        return 0;
      }
      case BD_CTL_IS_FILE: {
        auto* v = arg_of<uint32_t>(buf, len);
        if (v == nullptr) return bad_param(dev, "buffer too small");
        *v = has_cap(dev, BD_CAP_LOCAL_FILE) ? 1 : 0;
        return 0;
      }
      case BD_CTL_PWRITEX_INIT: {
        auto* a = arg_of<bd_pwritex_arg>(buf, len);
        if (a == nullptr || a->offset <= 0 || a->offset > UINT32_MAX || a->fill > 256) {
          return bad_param(dev, "pattern write parameters");
        }
        dev->pwx.pwrite = pwrite_cb;
        dev->pwx.vperror = vperror_cb;
        dev->pwx.errp = &dev->errp;
        return pwritex_init(&dev->pwx, dev, a->fill, static_cast<uint32_t>(a->offset));
      }
      case BD_CTL_PWRITEX: {
        auto* a = arg_of<bd_pwritex_arg>(buf, len);
        if (a == nullptr || a->offset < 0 || a->length < 0) return bad_param(dev, "Invalid parameter.");
        if (dev->pwx.buf == nullptr) return bad_param(dev, "pattern write not initialised");
        int64_t w[2] = {};
        if (window_of(dev, w) != 0 || bd_window_check_pwritex(dev, w[0], w[1], a) != 0) return -1;
        // Window-relative: bd_pwrite enters at the window.
        return pwritex_exec(&dev->pwx, a->length, a->offset);
      }
      default:
        break;
    }
  }
  switch (code) {
    case BD_CTL_SET_POS: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) return bad_param(dev, "buffer too small");
      return bd_set_offset(dev, *v);
    }
    case BD_CTL_GET_POS: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) return bad_param(dev, "buffer too small");
      if (!dev->positioned) {
        *v = dev->pos;
        return 0;
      }
      os_file_info fi{};
      if (stack_ioctl(dev, BD_CTL_FILE_INFO, &fi, sizeof(fi)) < 0) return -1;
      *v = fi.offset;
      return 0;
    }
    case BD_CTL_SECTOR_SIZE:
    case BD_CTL_SIZE_KIND: {
      auto* v = arg_of<uint32_t>(buf, len);
      if (v == nullptr) return bad_param(dev, "buffer too small");
      bd_info info{};
      if (get_info(dev, &info) != 0) return -1;
      *v = code == BD_CTL_SECTOR_SIZE ? info.sector_size : info.size_kind;
      return 0;
    }
    case BD_CTL_CHAIN_READ:
    case BD_CTL_CHAIN_WRITE:
      if (arg_of<bd_chain_arg>(buf, len) == nullptr) return bad_param(dev, "chain argument");
      return stack_ioctl(dev, code, buf, len);
    case BD_CTL_FILE_INFO: {
      auto* fi = arg_of<os_file_info>(buf, len);
      if (fi == nullptr) return bad_param(dev, "buffer too small");
      if (get_file_info_raw(dev, fi) != 0) return -1;
      use_info_text(fi->model, sizeof(fi->model));
      return 0;
    }
    case BD_CTL_INFO: {
      auto* info = arg_of<bd_info>(buf, len);
      if (info == nullptr) return bad_param(dev, "buffer too small");
      int64_t w[2] = {};
      if (get_info(dev, info) != 0 || window_of(dev, w) != 0) return -1;
      info->base = w[0];
      return 0;
    }
    case BD_CTL_ERRP: {
      auto* e = arg_of<pl_errp>(buf, len);
      if (e == nullptr) return -1;
      errp_set_from(e, &dev->errp);
      return 0;
    }
    case BD_CTL_URL: {
      auto* v = arg_of<const char*>(buf, len);
      if (v == nullptr) return bad_param(dev, "buffer too small");
      *v = dev->url != nullptr ? dev->url : "";
      return 0;
    }
    case BD_CTL_LIMITS:
      if (arg_of<bd_limits>(buf, len) == nullptr) return bad_param(dev, "buffer too small");
      return bd_stack_ask(dev, dev->top, code, buf, len);
    default:
      return stack_ioctl(dev, code, buf, len);
  }
}

// The control requests that have calls of their own.
int bd_truncate(bd_dev* dev, int64_t size) {
  return bd_ioctl(dev, BD_CTL_TRUNCATE, &size, sizeof(size)) < 0 ? -1 : 0;
}

int bd_sync(bd_dev* dev) { return bd_ioctl(dev, BD_CTL_SYNC, nullptr, 0) < 0 ? -1 : 0; }

int bd_vperror(bd_dev* dev, pl_errp* errp) {
  return bd_ioctl(dev, BD_CTL_ERRP, errp, sizeof(*errp)) < 0 ? -1 : 0;
}

int64_t bd_abs_offset(bd_dev* dev, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (off == -1) {
    if (dev->positioned) return -1;
    off = dev->pos;
  }
  int64_t w[2] = {};
  int64_t abs = -1;
  if (window_of(dev, w) != 0 || bd_window_to_abs(dev, w[0], off, 0, &abs) != 0) return -1;
  return abs;
}

int64_t bd_rel_offset(bd_dev* dev, int64_t abs_off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  int64_t w[2] = {};
  if (window_of(dev, w) != 0) return -1;
  return bd_window_rel(w[0], abs_off);
}

int bd_set_offset(bd_dev* dev, int64_t off) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (off < 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  if (dev->positioned) {
    // The window moves the driver to the absolute offset.
    int64_t a = off;
    if (stack_ioctl(dev, BD_CTL_SET_POS, &a, sizeof(a)) < 0) return -1;
  }
  dev->pos = off;
  return 0;
}

int bd_seek(bd_dev* dev, int64_t off) { return bd_set_offset(dev, off); }

int64_t bd_seek2(bd_dev* dev, int64_t off, int whence) {
  if (bd_is_invalid_handle(dev) != 0) return -1;
  if (off == -1 || whence < 0 || whence > 2) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  // The window places the target (and moves a positioned driver there).
  bd_seek_arg a{0, off, whence};
  if (stack_ioctl(dev, BD_CTL_SEEK, &a, sizeof(a)) < 0) return -1;
  if (dev->positioned) {
    dev->pos = a.result;
    return dev->pos;
  }
  if (bd_set_offset(dev, a.result) != 0) return -1;
  return a.result;
}

int64_t bd_tell(bd_dev* dev) {
  int64_t v = -1;
  return bd_ioctl(dev, BD_CTL_GET_POS, &v, sizeof(v)) < 0 ? -1 : v;
}

int bd_is_file_drv(bd_dev* dev) {
  uint32_t v = 0;
  return bd_ioctl(dev, BD_CTL_IS_FILE, &v, sizeof(v)) < 0 ? -1 : static_cast<int>(v);
}

int64_t bd_sector_size(bd_dev* dev) {
  uint32_t v = 0;
  return bd_ioctl(dev, BD_CTL_SECTOR_SIZE, &v, sizeof(v)) < 0 ? -1 : v;
}

int bd_get_window(bd_dev* dev, int64_t window[2]) {
  return bd_ioctl(dev, BD_CTL_WINDOW, window, 2 * sizeof(int64_t)) < 0 ? -1 : 0;
}

int bd_get_info2(bd_dev* dev, bd_info* info) {
  return bd_ioctl(dev, BD_CTL_INFO, info, sizeof(*info)) < 0 ? -1 : 0;
}

int bd_get_file_info2(bd_dev* dev, os_file_info* info) {
  return bd_ioctl(dev, BD_CTL_FILE_INFO, info, sizeof(*info)) < 0 ? -1 : 0;
}

int bd_cache_default_name(const char* path, char* buf, size_t size) {
  bd_cache_name_arg a{path, buf, size};
  return bd_ioctl(nullptr, BD_CTL_CACHE_NAME, &a, sizeof(a)) < 0 ? -1 : 0;
}
