// The plug-in side of the adapter: open (the plug-in's own error text on failure), reads clipped
// at the device's end, writes clipped for a disk of fixed size, the OS errno of a failure turned
// into the device's status, sync (code 5), and the device kind with the plug-in's name (code 29).
#include <cstdio>
#include <cstring>
#include <memory>

#include "libbd_plug/bd_plug.h"
#include "libbd_plug/internal/bd_plug_priv.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"

namespace {

constexpr const char* kTag = "block2";

struct bd_plug_handle {
  void* h = nullptr;
  uint32_t kind = BD_KIND_FILE;
  bd_plugin* plugin = nullptr;
};

bd_plug_handle* ph(void* priv) { return static_cast<bd_plug_handle*>(priv); }

// The device's record from the plug-in's errno after a failed call.
void plug_error(bd_dev* dev, bd_plug_handle* p, const char* what) {
  const int eno = p->plugin->last_errno(p->h);
  ERRP_SET(&dev->errp, eno != 0 ? os_verr_get(eno) : VERR_GENERAL_FAILURE, "%s: %s", what,
           eno != 0 ? os_errno_msg(eno) : "failed");
}

}  // namespace

void* bd_plug_open(const char* url, bd_open_arg* arg) {
  auto* plugin = static_cast<bd_plugin*>(arg->user);
  bd_dev* dev = arg->dev;
  std::unique_ptr<char[]> err(new (std::nothrow) char[4096]());
  if (!err) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  void* h = plugin->open(url, arg->flags, err.get());
  if (h == nullptr) {
    err[4095] = '\0';
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "%s", err.get());
    return nullptr;
  }
  auto* p = new (std::nothrow) bd_plug_handle{h, BD_KIND_FILE, plugin};
  if (p == nullptr) {
    (void)plugin->close(h);
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  if (plugin->is_fixed_size(h) != 0) p->kind = BD_KIND_IMAGE;
  dev->kind = p->kind;
  dev->size = plugin->fsize(h);
  dev->sector_size = plugin->sector_size(h);
  return p;
}

int bd_plug_close(void* priv) {
  std::unique_ptr<bd_plug_handle> p(ph(priv));
  return p->plugin->close(p->h);
}

int64_t bd_plug_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  bd_plug_handle* p = ph(priv);
  if (off < 0) off = 0;
  if (off >= dev->size) return 0;
  const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), dev->size - off));
  const int64_t r = p->plugin->pread(p->h, buf, n, off);
  if (r < 0) {
    plug_error(dev, p, "read");
    return -1;
  }
  return r;
}

int64_t bd_plug_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  bd_plug_handle* p = ph(priv);
  if (off < 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, nullptr);
    return -1;
  }
  if (p->kind == BD_KIND_IMAGE) {
    if (off > dev->size) {
      LOGE(kTag, "roffset=%ld > fsize=%ld\n", static_cast<long>(off), static_cast<long>(dev->size));
      return 0;
    }
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), dev->size - off));
    if (len == 0) return 0;
  }
  const int64_t r = p->plugin->pwrite(p->h, buf, len, off);
  if (r < 0) {
    plug_error(dev, p, "write");
    return -1;
  }
  // A growable disk may have grown.
  const int64_t s = p->plugin->fsize(p->h);
  if (s > dev->size) dev->size = s;
  return r;
}

int64_t bd_plug_size(bd_dev* dev, void*) { return dev->size; }

int64_t bd_plug_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  bd_plug_handle* p = ph(priv);
  switch (code) {
    case BD_CTL_SYNC:
      if (p->plugin->sync == nullptr) break;
      if (p->plugin->sync(p->h) < 0) {
        plug_error(dev, p, "sync");
        return -1;
      }
      return 0;
    case BD_CTL_ZKIND:
      if (auto* kind = arg_of<uint32_t>(buf, len)) *kind = 0;
      return 0;
    case BD_CTL_FILE_INFO: {
      auto* fi = arg_of<os_file_info>(buf, len);
      if (fi == nullptr) break;
      *fi = os_file_info{};
      fi->type = p->kind;
      fi->size = dev->size;
      fi->sector_size = static_cast<uint32_t>(dev->sector_size);
      std::snprintf(fi->model, sizeof(fi->model), "bd_type=%s", p->plugin->name);
      return 0;
    }
    default:
      break;
  }
  ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
  return -1;
}
