// The "qvi" driver record: the layer's preferred driver, asked before all others. It takes file
// URLs whose path ends in ".qvi" and runs the project's operation table through the in-process
// adapter. The "wcache" option is the cache layer's (bd_qvi_cache.cc), which bd_qvi_init
// registers for the block layer's "wcache" row beside this record.
#include <strings.h>

#include <cstring>
#include <memory>

#include "libbd_image/bd_image.h"
#include "libpal/string/str_url.h"
#include "libqvi/libqvi.h"

namespace {

int bd_qvi_probe(const char* url, uint32_t, void*) {
  if (url == nullptr) return -1;
  if (url_get_type(url) != URL_TYPE_FILE) return -1;
  std::unique_ptr<char[]> path(new (std::nothrow) char[URL_BUF_SIZE]);
  if (!path || url_get_path(url, path.get(), URL_BUF_SIZE) != 0) return -1;
  const size_t n = std::strlen(path.get());
  return n >= 4 && strcasecmp(path.get() + n - 4, ".qvi") == 0 ? 0 : -1;
}

void* qvi_open_slot(const char* url, uint32_t flags, void* arg, pl_errp* errp, const char* path) {
  return qvi_open(url, flags, arg, errp, path);
}

extern const bd_plug_ops kQviOps;

}  // namespace

const bd_drv bd_qvi_drv = bd_adapter_drv(BD_DRV_QVI, "qvi", &kQviOps, bd_qvi_probe);

namespace {

const bd_plug_ops kQviOps = {
    .kind = 1,
    .drv = &bd_qvi_drv,
    .open = qvi_open_slot,
    .close = qvi_close,
    .info = qvi_info,
    .size = qvi_size,
    .sector_size = qvi_sector_size,
    .size_kind = nullptr,
    .pread = qvi_pread,
    .pwrite = qvi_pwrite,
    .sync = qvi_sync,
};

}  // namespace

int bd_qvi_init(pl_errp* errp) {
  static bool done = false;
  if (done) return 0;
  if (bd_image_init(errp) != 0) return -1;
  if (bd_drv_register(&bd_qvi_drv, errp) != 0) return -1;
  if (bd_layer_register("wcache", &bd_qvi_cache_layer, errp) != 0) return -1;
  done = true;
  return 0;
}
