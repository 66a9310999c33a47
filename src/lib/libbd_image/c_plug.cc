// The adapter that turns a built-in operation table into a driver's slots, and the "vmdk2"
// driver over the streamOptimized VMDK writer (writable opens of paths ending in ".vmdk").
#include <cstdio>
#include <cstring>
#include <memory>

#include "libbd_image/bd_image.h"
#include "libbd_image/internal/bd_image_priv.h"
#include "libblock/internal/bd_priv.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_flags.h"
#include "libvmdk/libvmdk.h"

namespace {

// The adapter's private handle.
struct bd_plug_handle {
  void* h = nullptr;
  uint32_t kind = BD_KIND_IMAGE;  // as the adapter reports it (code 29)
  const bd_plug_ops* ops = nullptr;
  bd_image_opener opener{};
};

const bd_plug_ops* ops_of(const bd_open_arg* arg) {
  return static_cast<const bd_plug_ops*>(arg->user);
}

void* open_imp(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  const bd_plug_ops* ops = ops_of(arg);
  auto p = std::make_unique<bd_plug_handle>();
  p->ops = ops;
  bd_image_opener_set(&p->opener, arg);
  // The table's open gets the adapter's opener record, which outlives the open.
  p->h = ops->open(url, arg->flags, &p->opener, &dev->errp, arg->path);
  if (p->h == nullptr) {
    if (dev->errp.code == 0) ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "open failed");
    return nullptr;
  }
  if (ops->size_kind != nullptr) {
    p->kind = static_cast<uint32_t>(ops->size_kind(p->h));
    dev->kind = p->kind;
  } else {
    dev->kind = BD_KIND_IMAGE;
  }
  dev->size = ops->size(p->h);
  dev->sector_size = ops->sector_size(p->h);
  return p.release();
}

}  // namespace

void* comm_plugin_open(const char* url, bd_open_arg* arg) {
  void* p = pl_border<void*>(nullptr, [&] { return open_imp(url, arg); });
  if (p == nullptr && arg->dev->errp.code == 0) ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, nullptr);
  return p;
}

int comm_plugin_close(void* priv) {
  std::unique_ptr<bd_plug_handle> p(static_cast<bd_plug_handle*>(priv));
  return p->ops->close(p->h);
}

int64_t comm_plugin_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  auto* p = static_cast<bd_plug_handle*>(priv);
  if (off < 0) off = 0;
  const int64_t size = comm_plugin_size(dev, priv);
  if (off >= size) return 0;
  const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), size - off));
  const int64_t r = p->ops->pread(p->h, buf, n, off);
  return r < 0 ? -1 : r;
}

int64_t comm_plugin_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  auto* p = static_cast<bd_plug_handle*>(priv);
  if (off < 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  if (p->kind == BD_KIND_IMAGE) {
    if (off > dev->size) {
      LOGE(BD_TAG, "roffset=%ld > fsize=%ld\n", static_cast<long>(off), static_cast<long>(dev->size));
      return 0;
    }
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), dev->size - off));
    if (len == 0) return 0;
  }
  const int64_t r = p->ops->pwrite(p->h, buf, len, off);
  if (r < 0) return -1;
  const int64_t s = p->ops->size(p->h);
  if (s > dev->size) dev->size = s;
  return r;
}

int64_t comm_plugin_size(bd_dev* dev, void* priv) {
  auto* p = static_cast<bd_plug_handle*>(priv);
  const int64_t s = p->ops->size(p->h);
  if (s >= 0) dev->size = s;
  return dev->size;
}

int64_t comm_plugin_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  auto* p = static_cast<bd_plug_handle*>(priv);
  switch (code) {
    case BD_CTL_SYNC:
      if (p->ops->sync == nullptr) break;
      return p->ops->sync(p->h) < 0 ? -1 : 0;
    case BD_CTL_ZKIND: {
      auto* v = arg_of<uint32_t>(buf, len);
      if (v == nullptr) break;
      *v = 0;
      return 0;
    }
    case BD_CTL_FILE_INFO: {
      auto* fi = arg_of<os_file_info>(buf, len);
      if (fi == nullptr) break;
      *fi = os_file_info{};
      fi->type = p->kind;
      fi->size = dev->size;
      fi->sector_size = static_cast<uint32_t>(dev->sector_size);
      int n = std::snprintf(fi->model, sizeof(fi->model), "bd_type=%s", p->ops->drv->name);
      if (p->ops->info != nullptr && n > 0 && static_cast<size_t>(n) < sizeof(fi->model)) {
        char info[256] = {};
        p->ops->info(p->h, info, sizeof(info));
        if (info[0] != '\0') {
          // The model text holds what fits of the info text.
          char text[sizeof(fi->model) + sizeof(info) + 8];
          std::snprintf(text, sizeof(text), "%s;info=%s", fi->model, info);
          text[sizeof(fi->model) - 1] = '\0';
          std::memcpy(fi->model, text, sizeof(fi->model));
        }
      }
      return 0;
    }
    default:
      break;
  }
  ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
  return -1;
}

// ---- "vmdk2" -------------------------------------------------------------------------------

namespace {

int bd_vmdk2_probe(const char* url, uint32_t flags, void*) {
  if ((flags & OS_PF_RO) != 0) return -1;
  return bd_image_has_ext(url, ".vmdk") ? 0 : -1;
}

// The table's open: the stream's file opens through the opener the adapter keeps.
void* vmdk2_open(const char* url, uint32_t flags, void* arg, pl_errp* errp, const char*) {
  return vmdk_open2(url, flags, errp, bd_image_file_open, arg,
                    bd_image_mem(static_cast<const bd_image_opener*>(arg)));
}
int vmdk2_close(void* h) {
  return vmdk_close(static_cast<vmdk_writer*>(h));
}
int64_t vmdk2_size(void* h) {
  return vmdk_size(static_cast<vmdk_writer*>(h));
}
int vmdk2_sector_size(void* h) {
  return vmdk_sector_size(static_cast<vmdk_writer*>(h));
}
int vmdk2_kind(void* h) {
  return vmdk_kind(static_cast<vmdk_writer*>(h));
}
int64_t vmdk2_pread(void* h, void* buf, size_t len, int64_t off) {
  return vmdk_pread(static_cast<vmdk_writer*>(h), buf, len, off);
}
int64_t vmdk2_pwrite(void* h, const void* buf, size_t len, int64_t off) {
  return vmdk_pwrite(static_cast<vmdk_writer*>(h), buf, len, off);
}
int vmdk2_sync(void* h) {
  return vmdk_sync(static_cast<vmdk_writer*>(h));
}

extern const bd_plug_ops kVmdk2Ops;

}  // namespace

const bd_drv bd_vmdk2_drv =
    bd_adapter_drv(BD_DRV_VMDK2, "vmdk2", &kVmdk2Ops, bd_vmdk2_probe);

namespace {

const bd_plug_ops kVmdk2Ops = {
    .kind = 1,
    .drv = &bd_vmdk2_drv,
    .open = vmdk2_open,
    .close = vmdk2_close,
    .info = nullptr,
    .size = vmdk2_size,
    .sector_size = vmdk2_sector_size,
    .size_kind = vmdk2_kind,
    .pread = vmdk2_pread,
    .pwrite = vmdk2_pwrite,
    .sync = vmdk2_sync,
};

}  // namespace
