// The "aff4" driver: loading the AFF4 library, and opens, reads and control codes over it.
#include "libbd_aff4/bd_aff4.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libblock/bd.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_file_owner.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char* kTag = "block2";

// The library's entry points.
struct aff4_lib {
  const char* (*version)();
  void (*init)();
  int (*open)(const char* path);
  uint64_t (*object_size)(int h);
  int (*read)(int h, uint64_t off, void* buf, int len);
  int (*close)(int h);
};
aff4_lib g_lib{};
int g_state = 0;  // 0 not loaded, 1 loaded, 2 failed (not retried)

template <typename F>
bool resolve(void* h, const char* name, F* out) {
  *out = reinterpret_cast<F>(os_dlsym(h, name));
  return *out != nullptr;
}

void libaff4_init() {
  LOGD(kTag, "==>\n");
  g_state = 2;
  void* h = os_dlopen2("libaff4.dll");
  if (h == nullptr) {
    const char* e = os_dlerror();
    LOGE(kTag, "os_dlopen2 libaff4.dll error: %s\n", e != nullptr ? e : "");
    return;
  }
  aff4_lib lib{};
  if (!resolve(h, "AFF4_version", &lib.version)) {
    LOGD(kTag, "os_dlsym AFF4_version failed\n");
    return;
  }
  LOGD(kTag, "aff4_version=[%s]\n", lib.version());
  if (!resolve(h, "AFF4_init", &lib.init)) {
    LOGD(kTag, "os_dlsym AFF4_init failed\n");
    return;
  }
  lib.init();
  if (!resolve(h, "AFF4_open", &lib.open) || !resolve(h, "AFF4_close", &lib.close) ||
      !resolve(h, "AFF4_object_size", &lib.object_size) || !resolve(h, "AFF4_read", &lib.read)) {
    LOGD(kTag, "os_dlsym AFF4_open ... failed\n");
    return;
  }
  g_lib = lib;
  g_state = 1;
  LOGD(kTag, "<==\n");
}

struct aff4_priv {
  int h = -1;
  qv::os_file_ptr file;  // what the library opened by descriptor name
};

int bd_aff4_probe(const char* url, uint32_t, void*) {
  if (url == nullptr || url_get_type(url) != URL_TYPE_FILE) return -1;
  auto path = std::make_unique<char[]>(URL_BUF_SIZE);
  if (url_get_path(url, path.get(), URL_BUF_SIZE) != 0) return -1;
  const size_t n = std::strlen(path.get());
  return n >= 5 && strcasecmp(path.get() + n - 5, ".aff4") == 0 ? 0 : -1;
}

void set_errno(pl_errp* errp, int eno) {
  if (eno == 0) eno = EIO;
  ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_msg(eno));
}

// The container, opened as the opener opens local paths: its confined open, else its path check
// and the OS layer.
os_file* open_container(const bd_open_arg* arg, const char* path, pl_errp* errp) {
  const bd_caller* c = arg->caller;
  if (c != nullptr && c->open_file != nullptr)
    return c->open_file(c->check_user, path, OS_PF_RO, errp);
  if (bd_open_check_nested(arg, path, OS_PF_RO) != 0) return nullptr;
  os_file* f = os_file_open(path, OS_PF_RO);
  if (f == nullptr) set_errno(errp, errno);
  return f;
}

void* aff4_open_imp(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  pl_errp* errp = &dev->errp;
  LOGD(kTag, "==>\n");
  if ((arg->flags & 7) != OS_PF_RO) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
    return nullptr;
  }
  if (g_state == 0) {
    g_state = 1;
    libaff4_init();
  }
  if (g_state == 2) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "libaff4 init failed\n");
    return nullptr;
  }
  char path[4096];
  if (url_get_type(url) != URL_TYPE_FILE || url_get_path(url, path, sizeof path) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "no file path in the url");
    return nullptr;
  }
  (void)path_clean(path);
  auto p = std::make_unique<aff4_priv>();
  // The top path was checked by the opener; this open is the one that counts.
  p->file.reset(open_container(arg, path, errp));
  if (!p->file) return nullptr;
  const std::string name = "/proc/self/fd/" + std::to_string(os_file_fd(p->file.get()));
  // The library opens the container again by that name: a second descriptor, told the opener.
  const bd_caller* c = arg->caller;
  if (c != nullptr && c->hold_fds != nullptr && c->hold_fds(c->check_user, 1, errp) != 0) {
    return nullptr;
  }
  errno = 0;
  p->h = g_lib.open(name.c_str());
  const int eno = errno;
  LOGD(kTag, "open [%s] h=%d errno=%d\n", path, p->h, eno);
  if (p->h < 0) {
    set_errno(errp, eno);
    return nullptr;
  }
  dev->size = static_cast<int64_t>(g_lib.object_size(p->h));
  dev->kind = BD_KIND_IMAGE;
  return p.release();
}

void* bdrv_aff4_open(const char* url, bd_open_arg* arg) {
  void* p = pl_border<void*>(nullptr, [&] { return aff4_open_imp(url, arg); });
  if (p == nullptr && arg->dev->errp.code == 0) ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, nullptr);
  return p;
}

int bd_aff4_close(void* priv) {
  std::unique_ptr<aff4_priv> p(static_cast<aff4_priv*>(priv));
  if (p->h >= 0) (void)g_lib.close(p->h);
  return 0;
}

int64_t bdrv_aff4_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  auto* p = static_cast<aff4_priv*>(priv);
  if (off < 0 || off >= dev->size) return 0;
  // The library takes an s32 length.
  const int64_t n = std::min<int64_t>({static_cast<int64_t>(len), dev->size - off, INT32_MAX});
  if (n <= 0) return 0;
  errno = 0;
  const int r = g_lib.read(p->h, static_cast<uint64_t>(off), buf, static_cast<int>(n));
  if (r < 0) {
    set_errno(&dev->errp, errno);
    return -1;
  }
  return std::min<int64_t>(r, n);
}

int64_t bd_aff4_size(bd_dev* dev, void*) {
  return dev->size;
}

int64_t bdrv_aff4_ioctl(bd_dev* dev, void*, int code, void* buf, size_t len) {
  return bd_image_ctl_answer(dev, code, buf, len, "bd_type=aff4");
}

}  // namespace

const bd_drv bd_aff4_drv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_AFF4,
    .user = nullptr,
    .name = "aff4",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = 0,
    .probe = bd_aff4_probe,
    .open = bdrv_aff4_open,
    .close = bd_aff4_close,
    .read = bdrv_aff4_read,
    .bdrv_readz = nullptr,
    .write = nullptr,
    .bdrv_writez = nullptr,
    .size = bd_aff4_size,
    .ioctl = bdrv_aff4_ioctl,
    .exit = nullptr,
};

int bd_aff4_register(pl_errp* errp) {
  static bool done = false;
  if (done) return 0;
  (void)libblock_init();
  done = true;
  return bd_drv_register(&bd_aff4_drv, errp);
}
