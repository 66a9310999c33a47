// The "vdi" driver: VDI images (paths ending in ".vdi") read through the VDI reader; read-only
// opens only, a device of fixed size.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "libbd_image/bd_image.h"
#include "libbd_image/internal/bd_image_priv.h"
#include "libblock/internal/bd_priv.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_url.h"
#include "libvdi/libvdi.h"

namespace {

struct vdi_priv {
  vdi_handle* h = nullptr;
  bd_image_opener opener{};
};

int bd_vdi_probe(const char* url, uint32_t, void*) {
  return bd_image_has_ext(url, ".vdi") ? 0 : -1;
}

void* vdi_open_imp(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  if ((arg->flags & 7) != OS_PF_RO) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "oflag=0x%x Only read-only open files are supported", arg->flags);
    return nullptr;
  }
  auto path = std::make_unique<char[]>(URL_BUF_SIZE);
  if (!bd_image_url_path(url, path.get(), &dev->errp)) return nullptr;
  auto p = std::make_unique<vdi_priv>();
  bd_image_opener_set(&p->opener, arg);
  p->h = vdi_open2(path.get(), arg->flags, &dev->errp, bd_image_file_open, &p->opener,
                   bd_image_mem(&p->opener));
  if (p->h == nullptr) return nullptr;
  const int64_t size = vdi_get_size(p->h);
  if (size < 0) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "failed to get VDI file size");
    (void)vdi_close(p->h);
    return nullptr;
  }
  dev->size = size;
  dev->kind = BD_KIND_IMAGE;
  return p.release();
}

void* bdrv_vdi_open(const char* url, bd_open_arg* arg) {
  void* p = pl_border<void*>(nullptr, [&] { return vdi_open_imp(url, arg); });
  if (p == nullptr && arg->dev->errp.code == 0) ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, nullptr);
  return p;
}

int bdrv_vdi_free(void* priv) {
  std::unique_ptr<vdi_priv> p(static_cast<vdi_priv*>(priv));
  return vdi_close(p->h);
}

int64_t bd_vdi_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  auto* p = static_cast<vdi_priv*>(priv);
  if (off < 0 || off >= dev->size) return 0;
  const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), dev->size - off));
  if (n == 0) return 0;
  if (vdi_seek(p->h, off, 0) < 0) return -1;
  return vdi_read(p->h, buf, n) < 0 ? -1 : static_cast<int64_t>(n);
}

int64_t bdrv_vdi_write(bd_dev* dev, void*, int64_t, const void*, size_t) {
  ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
  return -1;
}

int64_t bd_vdi_size(bd_dev* dev, void*) {
  return dev->size;
}

int64_t bdrv_vdi_ioctl(bd_dev* dev, void*, int code, void* buf, size_t len) {
  return bd_image_ctl_answer(dev, code, buf, len, "bd_type=vdi");
}

}  // namespace

const bd_drv bd_vdi_drv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_VDI,
    .user = nullptr,
    .name = "vdi",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = 0,
    .probe = bd_vdi_probe,
    .open = bdrv_vdi_open,
    .close = bdrv_vdi_free,
    .read = bd_vdi_read,
    .bdrv_readz = nullptr,
    .write = bdrv_vdi_write,
    .bdrv_writez = nullptr,
    .size = bd_vdi_size,
    .ioctl = bdrv_vdi_ioctl,
    .exit = nullptr,
};
