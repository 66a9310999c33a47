// The plug-in loader: the library opened, its entry points resolved in their order (init called
// before the rest are looked up), the plug-in and driver records filled; the probe with its
// one-time announcement; the configured list of plug-ins; and the exit that frees them.
#include "libbd_plug/bd_plug.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libbd_plug/internal/bd_plug_priv.h"
#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_vec.h"

namespace {

constexpr const char* kTag = "block2";

// Every loaded plug-in, freed once at the layer's exit.
std::vector<bd_plugin*>& loaded() {
  static auto* v = new std::vector<bd_plugin*>();
  return *v;
}

void free_all() {
  for (bd_plugin* p : loaded()) bd_plugin_free(p);
  loaded().clear();
}

template <class F>
bool resolve(void* lib, const char* name, F* out, bool required = true) {
  *out = reinterpret_cast<F>(os_dlsym(lib, name));
  if (*out == nullptr) {
    LOGD(kTag, "os_dlsym %s failed\n", name);
    return !required;
  }
  return true;
}

}  // namespace

int bd_plugin_log(int flags, const char* tag, const char* file, int line, const char* func,
                  const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = log2_vprintf(nullptr, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return r;
}

void bd_plugin_free(bd_plugin* p) {
  if (p == nullptr) return;
  os_free(p->path);
  delete p;
}

bd_plugin* libplugin_init(const char* path) {
  if (path == nullptr) return nullptr;
  std::unique_ptr<bd_plugin> p(new (std::nothrow) bd_plugin());
  if (!p) return nullptr;
  void* lib = os_dlopen2(path);
  if (lib == nullptr) {
    LOGD(kTag, "os_dlopen2 [%s] error: %s\n", path, os_errno_str());
    return nullptr;
  }
  // The library stays mapped even when the load fails: its init may have started work.
  if (!resolve(lib, "qv_disk_plug_name", &p->name_fn)) {
    LOGD(kTag, "os_dlsym [%s] qv_disk_plug_name failed\n", path);
    return nullptr;
  }
  p->name = p->name_fn();
  if (p->name == nullptr) p->name = "";
  static const bd_plug_host host = {sizeof(bd_plug_host), bd_plugin_log};
  if (!resolve(lib, "qv_disk_plug_version", &p->version) ||
      !resolve(lib, "qv_disk_plug_support_exts", &p->support_exts) ||
      !resolve(lib, "qv_disk_plug_support_open", &p->support_open) ||
      !resolve(lib, "qv_disk_plug_init", &p->init)) {
    return nullptr;
  }
  (void)p->init(&host);
  if (!resolve(lib, "qv_disk_plug_probe", &p->probe) ||
      !resolve(lib, "qv_disk_plug_open", &p->open) ||
      !resolve(lib, "qv_disk_plug_close", &p->close) ||
      !resolve(lib, "qv_disk_plug_last_errno", &p->last_errno) ||
      !resolve(lib, "qv_disk_plug_fsize", &p->fsize) ||
      !resolve(lib, "qv_disk_plug_sector_size", &p->sector_size) ||
      !resolve(lib, "qv_disk_plug_is_fixed_size", &p->is_fixed_size) ||
      !resolve(lib, "qv_disk_plug_pread", &p->pread) ||
      !resolve(lib, "qv_disk_plug_pwrite", &p->pwrite)) {
    return nullptr;
  }
  (void)resolve(lib, "qv_disk_plug_sync", &p->sync, false);
  p->path = os_strdup(path);
  if (p->path == nullptr) return nullptr;
  p->kind = 0;
  p->announced = 0;
  p->drv = bd_drv{
      .rec_size = sizeof(bd_drv),
      .version = BD_DRV_VERSION,
      .type = BD_DRV_PLUGIN,
      .user = p.get(),
      .name = p->name,
      .exts = p->support_exts(),
      .flag = p->support_open(),
      .layer = 0,
      .caps = 0,
      .probe = bdrv_plugin_probe,
      .open = bd_plug_open,
      .close = bd_plug_close,
      .read = bd_plug_read,
      .bdrv_readz = nullptr,
      .write = bd_plug_write,
      .bdrv_writez = nullptr,
      .size = bd_plug_size,
      .ioctl = bd_plug_ioctl,
      .exit = free_all,
  };
  return p.release();
}

int bdrv_plugin_probe(const char* url, uint32_t flags, void* plugin) {
  auto* p = static_cast<bd_plugin*>(plugin);
  if (p->probe(url, flags) != 0) return -1;
  if (p->announced == 0) {
    LOG_AT(LV_DBG | LOG_F_BSV, kTag, "use plugin [%s] [%s]\n", p->name, p->path);
    p->announced = 1;
  }
  return 0;
}

int bd_load_conf_plugins(const char* conf_path) {
  conf_handle* h = conf_load(conf_path);
  if (h == nullptr) {
    LOGV(kTag, "load [%s] failed\n", conf_path != nullptr ? conf_path : "");
    return -1;
  }
  conf_ptr own(h);
  // The lines below keep this function's name although they are written inside the border.
  const char* fn = __func__;
  return pl_border(-1, [&] {
    std::string list;
    if (str_vector* v = conf_get_list(h, "bd_plugins_load"); v != nullptr) {
      std::unique_ptr<str_vector, decltype(&str_vector_free)> own_v(v, str_vector_free);
      for (int64_t i = 0; i < v->top; ++i) {
        if (list.size() + std::strlen(v->items[i]) + 1 >= 4096) break;
        list += v->items[i];
        list += '|';
      }
    }
    own.reset();
    if (!list.empty()) list.pop_back();
    LOG_AT_FN(fn, LV_VERB, kTag, "bd_plug_list=[%s]\n", list.c_str());
    if (list.empty()) return 0;
    size_t at = 0;
    for (;;) {
      const size_t bar = list.find('|', at);
      const std::string item =
          list.substr(at, bar == std::string::npos ? std::string::npos : bar - at);
      bd_plugin* p = libplugin_init(item.c_str());
      if (p != nullptr) {
        pl_errp e{};
        if (bd_drv_register(&p->drv, &e) != 0) {
          LOG_AT_FN(fn, LV_ERR, kTag, "register [%s] error: %s\n", item.c_str(),
                    errp_get_msg(&e));
          bd_plugin_free(p);
        } else {
          // Without room in the list it stays registered and loaded for the life of the
          // process, only not freed at the exit.
          (void)pl_border_void([&] { loaded().push_back(p); });
        }
      }
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    return 0;
  });
}
