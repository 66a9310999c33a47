// The driver registry: the one table of driver types in registration order (the probe walks it
// from the last row to the first), the plug-in list, registration with its checks (also of the
// layers that modules register for the stack's rows), the pass-through slots of layers and the
// asking of a code down a stack, and the built-in drivers' registration and every driver's exit.
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_url.h"
#include "libqvcli/client.h"
#include "liblog/liblog.h"

namespace {

// Registration order. Rows without a record are filled by the driver's own target when it
// registers (bd_drv_register); the probe skips empty rows.
struct probe_row {
  uint32_t type;
  const char* name;
  const bd_drv* builtin;
};
constexpr probe_row kProbeOrder[] = {
    {BD_DRV_FILE, "file", &bd_file_drv}, {BD_DRV_MEM, "mem", &bd_mem_drv},
    {BD_DRV_KMEM, "kmem", &bd_kmem_drv}, {BD_DRV_QVSD, "qvsd", nullptr},
    {BD_DRV_QVZ, "qvz", nullptr},        {BD_DRV_QVI, "qvi", nullptr},
    {BD_DRV_CURL, "curl", nullptr},      {BD_DRV_VDI, "vdi", nullptr},
    {BD_DRV_SMIF, "smif", nullptr},      {BD_DRV_VMDK2, "vmdk2", nullptr},
    {BD_DRV_AFF4, "aff4", nullptr},
};
constexpr size_t kRows = sizeof(kProbeOrder) / sizeof(kProbeOrder[0]);
constexpr uint32_t kPreferred = BD_DRV_QVI;

struct registry {
  const bd_drv* rows[kRows] = {};
  std::deque<bd_drv> store;               // registered copies (stable addresses)
  std::vector<const bd_drv*> plugins;     // load order
};
registry& reg() {
  static registry* r = new registry();  // lives for the process: drivers outlive exit paths
  return *r;
}
const bd_cipher_ops* g_cipher = nullptr;
bd_part_get_vol_fn g_part = nullptr;

}  // namespace

// ---- pass-through slots of layers: the level below, at the same offset, on the same device ----

int64_t bd_pass_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  const bd_node& lo = bd_lower(priv);
  return lo.drv->read(dev, lo.priv, off, buf, len);
}
int64_t bd_pass_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  const bd_node& lo = bd_lower(priv);
  if (lo.drv->write == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  return lo.drv->write(dev, lo.priv, off, buf, len);
}
int64_t bd_pass_readz(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len, uint32_t* out) {
  const bd_node& lo = bd_lower(priv);
  if (lo.drv->bdrv_readz == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  return lo.drv->bdrv_readz(dev, lo.priv, off, buf, len, out);
}
int64_t bd_pass_writez(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len,
                       uint32_t zlen) {
  const bd_node& lo = bd_lower(priv);
  if (lo.drv->bdrv_writez == nullptr) {
    ERRP_SET(&dev->errp, VERR_NOT_IMPLEMENTED, nullptr);
    return -1;
  }
  return lo.drv->bdrv_writez(dev, lo.priv, off, buf, len, zlen);
}
int64_t bd_pass_size(bd_dev* dev, void* priv) {
  const bd_node& lo = bd_lower(priv);
  return lo.drv->size(dev, lo.priv);
}
int64_t bd_pass_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  const bd_node& lo = bd_lower(priv);
  return lo.drv->ioctl(dev, lo.priv, code, buf, len);
}

int64_t bd_stack_ask(bd_dev* dev, const bd_node& n, int code, void* buf, size_t len) {
  const pl_errp before = dev->errp;
  const int64_t r = n.drv->ioctl(dev, n.priv, code, buf, len);
  if (r >= 0) return r;
  // The code reached a driver that does not know it: nothing there adds a rule.
  if (dev->errp.code == VERR_NOT_SUPPORTED) {
    dev->errp = before;
    return 0;
  }
  return -1;
}

namespace {

struct slot_check {
  const char* name;
  bool (*missing)(const bd_drv& d);
  bool layer_too;  // required of layers as well
};
constexpr slot_check kRequired[] = {
    {"name", [](const bd_drv& d) { return d.name == nullptr || d.name[0] == '\0'; }, true},
    {"open", [](const bd_drv& d) { return d.open == nullptr; }, true},
    {"close", [](const bd_drv& d) { return d.close == nullptr; }, true},
    {"probe", [](const bd_drv& d) { return d.probe == nullptr; }, false},
    {"read", [](const bd_drv& d) { return d.read == nullptr; }, false},
    {"size", [](const bd_drv& d) { return d.size == nullptr; }, false},
    {"ioctl", [](const bd_drv& d) { return d.ioctl == nullptr; }, false},
};

// The record's size, version and required slots.
int check_record(const bd_drv* drv, pl_errp* errp) {
  const char* name = drv->name != nullptr ? drv->name : "";
  if (drv->rec_size != sizeof(bd_drv) || drv->version != BD_DRV_VERSION) {
    ERRP_SET(errp, VERR_VERSION_MISMATCH, "driver [%s]: record size %u version %u, expected %zu %u",
             name, drv->rec_size, drv->version, sizeof(bd_drv), BD_DRV_VERSION);
    return -1;
  }
  for (const slot_check& s : kRequired) {
    if ((s.layer_too || drv->layer == 0) && s.missing(*drv)) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "driver [%s]: slot %s is missing", name, s.name);
      LOGE(BD_TAG, "driver [%s]: slot %s is missing\n", name, s.name);
      return -1;
    }
  }
  return 0;
}

// The kept copy of a record, a layer's empty slots filled with pass-through.
const bd_drv* keep(const bd_drv* drv) {
  bd_drv copy = *drv;
  if (copy.layer != 0) {
    if (copy.read == nullptr) copy.read = bd_pass_read;
    if (copy.write == nullptr) copy.write = bd_pass_write;
    if (copy.bdrv_readz == nullptr) copy.bdrv_readz = bd_pass_readz;
    if (copy.bdrv_writez == nullptr) copy.bdrv_writez = bd_pass_writez;
    if (copy.size == nullptr) copy.size = bd_pass_size;
    if (copy.ioctl == nullptr) copy.ioctl = bd_pass_ioctl;
  }
  registry& r = reg();
  r.store.push_back(copy);
  return &r.store.back();
}

int register_imp(const bd_drv* drv, pl_errp* errp) {
  const char* name = drv->name != nullptr ? drv->name : "";
  if (check_record(drv, errp) != 0) return -1;
  registry& r = reg();
  size_t row = kRows;
  if (drv->type != BD_DRV_PLUGIN) {
    for (size_t i = 0; i < kRows; ++i) {
      if (kProbeOrder[i].type == drv->type) row = i;
    }
    if (row == kRows) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "driver [%s]: unknown type %u", name, drv->type);
      return -1;
    }
    if (r.rows[row] != nullptr) {
      ERRP_SET(errp, VERR_ALREADY_LOADED, "driver [%s]: type %u is already registered", name,
               drv->type);
      return -1;
    }
  }
  const bd_drv* kept = keep(drv);
  if (row == kRows) {
    r.plugins.push_back(kept);
  } else {
    r.rows[row] = kept;
  }
  return 0;
}

}  // namespace

int bd_drv_register(const bd_drv* drv, pl_errp* errp) {
  if (drv == nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "driver record is NULL");
    return -1;
  }
  int rc = -1;
  if (!pl_border_void([&] { rc = register_imp(drv, errp); })) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  return rc;
}

const bd_drv* bd_record_keep(const bd_drv* drv, pl_errp* errp) {
  const bd_drv* kept = nullptr;
  if (!pl_border_void([&] {
        if (check_record(drv, errp) == 0) kept = keep(drv);
      })) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  return kept;
}

void bd_registry_start() {
  for (const probe_row& row : kProbeOrder) {
    if (row.builtin == nullptr) continue;
    pl_errp e{};
    if (bd_drv_register(row.builtin, &e) != 0) {
      LOGE(BD_TAG, "register [%s] error: %s\n", row.name, errp_get_msg(&e));
    }
  }
}

void bd_registry_stop() {
  registry& r = reg();
  for (const bd_drv* d : r.rows) {
    if (d != nullptr && d->exit != nullptr) d->exit();
  }
  for (const bd_drv* d : r.plugins) {
    if (d->exit != nullptr) d->exit();
  }
  r.plugins.clear();
  for (const bd_drv*& d : r.rows) d = nullptr;
}

const bd_drv* bd_drv_probe(const char* url, uint32_t flags) {
  if (url == nullptr) return nullptr;
  registry& r = reg();
  for (size_t i = 0; i < kRows; ++i) {
    const bd_drv* d = r.rows[i];
    if (kProbeOrder[i].type == kPreferred && d != nullptr && d->probe(url, flags, d->user) == 0) {
      return d;
    }
  }
  for (const bd_drv* d : r.plugins) {
    if (d->probe != nullptr && d->probe(url, flags, d->user) == 0) return d;
  }
  for (size_t i = kRows; i-- > 0;) {
    const bd_drv* d = r.rows[i];
    if (d != nullptr && d->probe != nullptr && d->probe(url, flags, d->user) == 0) return d;
  }
  return nullptr;
}

const bd_drv* bd_default_drv() { return reg().rows[0]; }

namespace {
const bd_drv* drv_of_path(const char* path) {
  if (path == nullptr) return nullptr;
  std::unique_ptr<char[]> url(new (std::nothrow) char[8192]);
  if (!url) return nullptr;
  pl_errp e{};
  if (qv_conf_resolve_url(path, url.get(), &e) != 0) return nullptr;
  return bd_drv_probe(url.get(), OS_PF_RO);
}
}  // namespace

uint32_t bd_drv_caps_of(const char* path) {
  const bd_drv* d = drv_of_path(path);
  return d != nullptr ? d->caps : 0;
}

int bd_drv_type_of(const char* path) {
  const bd_drv* d = drv_of_path(path);
  return d != nullptr ? static_cast<int>(d->type) : 0;
}
const char* bd_drv_name_of(const char* path) {
  const bd_drv* d = drv_of_path(path);
  return d != nullptr ? d->name : "unkown";
}

bool bd_sector_size_valid(int64_t size) {
  return size == 512 || size == 1024 || size == 2048 || size == 4096;
}
uint32_t bd_sector_size_by_index(int index) {
  static constexpr uint32_t kSizes[] = {512, 1024, 2048, 4096};
  return index >= 1 && index <= 4 ? kSizes[index - 1] : 0;
}
const char* bd_sector_sizes_text() { return "512 1024 2048 4096"; }

void bd_cipher_register(const bd_cipher_ops* ops) { g_cipher = ops; }
const bd_cipher_ops* bd_cipher_ops_get() { return g_cipher; }
void bd_part_register(bd_part_get_vol_fn fn) { g_part = fn; }
bd_part_get_vol_fn bd_part_fn_get() { return g_part; }
