// The "qvz" driver: compressed images (paths ending in ".qvz") through the format's operations,
// packed blocks passed through unchanged, and the control codes of the packed copy.
#include <cstring>
#include <memory>

#include "libbd_image/bd_image.h"
#include "libbd_image/internal/bd_image_priv.h"
#include "libblock/internal/bd_priv.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_url.h"
#include "libqvz/libqvz.h"

namespace {

struct qvz_priv {
  qvz_handle* h = nullptr;
  bd_image_opener opener{};  // the side file opens later through it
};

int bd_qvz_probe(const char* url, uint32_t, void*) {
  return bd_image_has_ext(url, ".qvz") ? 0 : -1;
}

void* qvz_open_imp(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  auto path = std::make_unique<char[]>(URL_BUF_SIZE);
  if (!bd_image_url_path(url, path.get(), &dev->errp)) return nullptr;
  auto p = std::make_unique<qvz_priv>();
  bd_image_opener_set(&p->opener, arg);
  p->h = qvz_open2(path.get(), arg->flags, &dev->errp, bd_image_file_open, &p->opener,
                   bd_image_mem(&p->opener));
  if (p->h == nullptr) return nullptr;
  const int64_t size = qvz_size(p->h);
  if (size < 0) {
    LOGE(BD_TAG, "qvz_size failed\n");
    (void)qvz_close(p->h);
    return nullptr;
  }
  dev->size = size;
  // Not an aligned kind: a sealed image ends where its last block ends, on no sector boundary.
  // Code 29 reports the image's own kind (sealed or growing).
  dev->kind = BD_KIND_FILE;
  dev->positioned = 1;
  return p.release();
}

void* bdrv_qvz_open(const char* url, bd_open_arg* arg) {
  void* p = pl_border<void*>(nullptr, [&] { return qvz_open_imp(url, arg); });
  if (p == nullptr && arg->dev->errp.code == 0) ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, nullptr);
  return p;
}

int bd_qvz_close(void* priv) {
  std::unique_ptr<qvz_priv> p(static_cast<qvz_priv*>(priv));
  return qvz_close(p->h);
}

int64_t at(qvz_priv* p, int64_t off) {
  return off == -1 ? qvz_get_offset(p->h) : off;
}

int64_t bd_qvz_read(bd_dev*, void* priv, int64_t off, void* buf, size_t len) {
  auto* p = static_cast<qvz_priv*>(priv);
  return qvz_pread(p->h, at(p, off), buf, len);
}

int64_t bd_qvz_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  auto* p = static_cast<qvz_priv*>(priv);
  const int64_t r = qvz_pwrite(p->h, at(p, off), buf, len);
  if (r > 0) dev->size = qvz_size(p->h);
  return r;
}

int64_t bd_qvz_readz(bd_dev*, void* priv, int64_t off, void* buf, size_t len, uint32_t* out) {
  auto* p = static_cast<qvz_priv*>(priv);
  return qvz_preadz(p->h, at(p, off), buf, len, out);
}

int64_t bd_qvz_writez(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len,
                      uint32_t zlen) {
  auto* p = static_cast<qvz_priv*>(priv);
  const int64_t r = qvz_pwritez(p->h, at(p, off), buf, len, zlen);
  if (r > 0) dev->size = qvz_size(p->h);
  return r;
}

int64_t bd_qvz_size(bd_dev* dev, void* priv) {
  dev->size = qvz_size(static_cast<qvz_priv*>(priv)->h);
  return dev->size;
}

int64_t bdrv_qvz_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  qvz_handle* h = static_cast<qvz_priv*>(priv)->h;
  switch (code) {
    case BD_CTL_SYNC:
      return qvz_sync(h) == 1 ? 0 : -1;
    case BD_CTL_SET_POS: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) break;
      return qvz_set_offset(h, *v) < 0 ? -1 : 0;
    }
    case BD_CTL_TRUNCATE: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) break;
      if (qvz_truncate(h, *v) != 1) return -1;
      dev->size = qvz_size(h);
      return 0;
    }
    case BD_CTL_FINISH:
      return qvz_woff_cache_write_to_file(h);
    case BD_CTL_ZKIND: {
      auto* v = arg_of<uint32_t>(buf, len);
      if (v == nullptr) break;
      *v = qvz_get_pack_type(h);
      return 0;
    }
    case BD_CTL_ZPARAMS_GET: {
      auto* z = arg_of<bd_zparams>(buf, len);
      if (z == nullptr) break;
      *z = bd_zparams{static_cast<uint32_t>(qvz_is_new(h)), qvz_get_pack_type(h),
                      static_cast<uint32_t>(dev->sector_size), qvz_get_block_len(h)};
      return 0;
    }
    case BD_CTL_ZPARAMS_SET: {
      auto* z = arg_of<bd_zparams>(buf, len);
      if (z == nullptr) break;
      if (z->block_len > UINT32_MAX) break;
      if (qvz_set_pack_type(h, z->pack_type) < 0 ||
          qvz_set_block_len(h, static_cast<uint32_t>(z->block_len)) < 0 ||
          qvz_set_sector_size(h, z->sector_size) < 0)
        return -1;
      dev->sector_size = static_cast<int32_t>(qvz_get_sector_size(h));
      return 0;
    }
    case BD_CTL_FILE_INFO: {
      auto* fi = arg_of<os_file_info>(buf, len);
      if (fi == nullptr) break;
      *fi = os_file_info{};
      fi->offset = qvz_get_offset(h);
      if (fi->offset < 0) return -1;
      fi->type = static_cast<uint32_t>(qvz_get_kind(h));
      fi->size = qvz_size(h);
      fi->sector_size = static_cast<uint32_t>(dev->sector_size);
      std::snprintf(fi->model, sizeof(fi->model), "bd_type=qvz");
      return 0;
    }
    default:
      ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
      return -1;
  }
  ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "buffer too small for code %d", code);
  return -1;
}

}  // namespace

const bd_drv bd_qvz_drv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_QVZ,
    .user = nullptr,
    .name = "qvz",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = BD_CAP_PACKED,
    .probe = bd_qvz_probe,
    .open = bdrv_qvz_open,
    .close = bd_qvz_close,
    .read = bd_qvz_read,
    .bdrv_readz = bd_qvz_readz,
    .write = bd_qvz_write,
    .bdrv_writez = bd_qvz_writez,
    .size = bd_qvz_size,
    .ioctl = bdrv_qvz_ioctl,
    .exit = nullptr,
};
