// The device's stack: one table of rows from the bottom up, each a layer and when a device gets
// it, the registration of a row's record by a module above, and the walk that builds a device's
// stack at open and takes it down at close.
//
// A layer is one file and one row: its record (a handle that begins with a bd_layer, an open that
// reads its own URL options over the level below, only the slots it changes) and, here, when the
// open stacks it. A layer that must refuse an option before anything of the device opens (a wrong
// key must not create a file; a volume is looked up on a device opened apart, never beside this
// one) names an early step that makes its handle from the URL alone; its open takes that handle
// over once the levels below are open. A row that becomes the device's own record (the write
// cache) stands at the bottom and opens the device's driver beneath itself (bd_open_base).
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/bd_order.h"
#include "libblock/internal/bd_priv.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

constexpr size_t kUrlSize = 8192;

// The most URL options one row reads.
constexpr size_t kMaxKeys = 3;

struct stack_row {
  const char* name;
  const bd_drv* layer;  // NULL: a module above registers it (bd_layer_register)
  // The URL options the layer reads, its own: a driver that hands its URL on (to a server) leaves
  // them out (bd_url_key_own), and a device opened beneath this one (a write cache's base, a
  // project's base) never gets them (bd_url_del_stack_keys).
  const char* keys[kMaxKeys];
  // Whether the device gets the layer; NULL: when the URL names one of its keys. A row with an
  // early step or a registered record decides from the URL alone (before anything opens).
  bool (*when)(const bd_stack_plan& p);
  void* (*early)(const char* url, bd_open_arg* arg);  // NULL: none
  // Stands on the driver alone, which it opens beneath itself, and becomes the device's own
  // record (its name, type and capabilities). The lowest row only.
  bool own;
};

bool wants_cache(const bd_stack_plan& p) {
  return p.probed && url_has_query_key(p.url, "wcache") != 0;
}
bool takes_sectors(const bd_stack_plan& p) {
  return (p.dev->kind == BD_KIND_BDEV || p.dev->kind == BD_KIND_IMAGE) &&
         (p.dev->drv->caps & BD_CAP_BYTE_UNITS) == 0;
}
bool wants_cipher(const bd_stack_plan& p) {
  char alg[64];
  url_get_query_val(p.url, "alg", "", alg, sizeof(alg));
  return alg[0] != '\0';
}
bool always(const bd_stack_plan&) { return true; }

// From the bottom up.
constexpr stack_row kRows[] = {
    {.name = "wcache",
     .layer = nullptr,
     .keys = {"wcache", "wcache_read", "wcache_max_size"},
     .when = wants_cache,
     .own = true},
    {.name = "sector", .layer = &bd_sector_layer, .keys = {}, .when = takes_sectors},
    {.name = "cipher",
     .layer = &bd_cipher_layer,
     .keys = {"alg", "key"},
     .when = wants_cipher,
     .early = bd_cipher_early},
    // The suite's own layer (libblock/bd_test_layer.h), registered only by the tests that use it:
    // this row, that file and its registration are all that a new layer needs.
    {.name = "test", .layer = nullptr, .keys = {"test_xor"}},
    {.name = "window",
     .layer = &bd_window_layer,
     .keys = {"sector_offset", "vol_idx"},
     .when = always,
     .early = bd_window_early},
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

// The open's own options (bd_open.cc): the open flags and the sector size.
constexpr const char* kOpenKeys[] = {"flags", "sector_size"};

constexpr bool own_rows_lowest() {
  for (size_t i = 1; i < kRowCount; ++i) {
    if (kRows[i].own) return false;
  }
  return true;
}
static_assert(own_rows_lowest(), "only the lowest row may become the device's own record");

// Every option has one owner: one row, or the open.
constexpr bool keys_owned_once() {
  std::string_view all[kRowCount * kMaxKeys + std::size(kOpenKeys)] = {};
  size_t n = 0;
  for (const char* k : kOpenKeys) all[n++] = k;
  for (const stack_row& r : kRows) {
    for (const char* k : r.keys) {
      if (k != nullptr) all[n++] = k;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      if (all[i] == all[j]) return false;
    }
  }
  return true;
}
static_assert(keys_owned_once(), "a URL option belongs to one row of the stack or to the open");

// Every row's record as the registry keeps it, its empty slots passing through: the built-in
// ones from the start (bd_stack_start), the others once a module registers them (written at start
// only).
const bd_drv* g_records[kRowCount] = {};

const bd_drv* record_of(size_t i) { return g_records[i]; }

bool names_key(const stack_row& r, const char* url) {
  for (const char* k : r.keys) {
    if (k != nullptr && url_has_query_key(url, k) != 0) return true;
  }
  return false;
}

// Whether the device asks for row i's layer.
bool wanted(size_t i, const bd_stack_plan& p) {
  return kRows[i].when != nullptr ? kRows[i].when(p) : names_key(kRows[i], p.url);
}

bd_open_arg arg_for(const bd_stack_plan& p, const bd_drv* rec) {
  return bd_open_arg{p.caller != nullptr ? p.caller->arg : nullptr,
                     p.flags,
                     p.dev,
                     rec->user,
                     p.path,
                     p.caller,
                     bd_node{},
                     nullptr};
}

// One device's walk: the handles the rows' early steps made, until their opens take them over.
struct walk {
  const bd_stack_plan& p;
  void* early[kRowCount] = {};
  explicit walk(const bd_stack_plan& plan) : p(plan) {}
  ~walk() {
    for (size_t i = 0; i < kRowCount; ++i) {
      if (early[i] != nullptr) (void)record_of(i)->close(early[i]);
    }
  }
  walk(const walk&) = delete;
  walk& operator=(const walk&) = delete;
};

// The URL of a name identity: the URL without its query, and the write cache the URL names (two
// caches over one base are two storages).
void set_ident_name(bd_dev* dev, const char* url) {
  std::unique_ptr<char[]> text(new (std::nothrow) char[kUrlSize]);
  if (!text || str_safecopy(text.get(), kUrlSize, url) != 0) {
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
  set_ident_name(dev, url);
}

// 1. Every layer the URL asks for is registered: a URL naming a layer that no module registered
// opens nothing, rather than a device without that layer (writes meant for a write cache would
// land on its base). Then the early steps: the handles of the rows that refuse an option before
// anything opens.
int open_early(walk& w) {
  for (size_t i = 0; i < kRowCount; ++i) {
    if (record_of(i) != nullptr || !wanted(i, w.p)) continue;
    ERRP_SET(&w.p.dev->errp, VERR_NOT_SUPPORTED,
             "the URL asks for the layer [%s], which is not registered", kRows[i].name);
    return -1;
  }
  for (size_t i = 0; i < kRowCount; ++i) {
    const bd_drv* rec = record_of(i);
    if (rec == nullptr || kRows[i].early == nullptr || !wanted(i, w.p)) continue;
    bd_open_arg a = arg_for(w.p, rec);
    w.early[i] = kRows[i].early(w.p.url, &a);
    if (w.early[i] == nullptr) return -1;
  }
  return 0;
}

// 2. The bottom: the driver, or the row that stands on it alone and opens it beneath itself.
int open_bottom(walk& w) {
  bd_dev* dev = w.p.dev;
  const bd_drv* own = nullptr;
  if (kRows[0].own && record_of(0) != nullptr && wanted(0, w.p)) own = record_of(0);
  const bd_drv* rec = own != nullptr ? own : w.p.drv;
  bd_open_arg a = arg_for(w.p, rec);
  void* priv = rec->open(w.p.url, &a);
  if (priv == nullptr) {
    // An open that left no status failed all the same.
    if (dev->errp.code == 0 && own != nullptr) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "open failed");
    } else if (dev->errp.code == 0) {
      dev->errp.code = VERR_GENERAL_FAILURE;
    }
    return -1;
  }
  dev->top = bd_node{rec, priv};
  dev->drv = rec;
  dev->priv = priv;
  return 0;
}

// 3. The device's own: its identity and its sector size as its own record left it (0 becomes
// 512).
int own_steps(walk& w) {
  bd_dev* dev = w.p.dev;
  set_ident(dev, w.p.url);
  uint32_t ss = 0;
  if (bd_ioctl(dev, BD_CTL_SECTOR_SIZE, &ss, sizeof(ss)) < 0) return -1;
  if (dev->sector_size == 0) {
    dev->sector_size = 512;
  } else if (!bd_sector_size_valid(dev->sector_size)) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "Unsupported sector_size=%d", dev->sector_size);
    return -1;
  }
  return 0;
}

// 4. Every other row the device asks for, over what is open so far.
int open_rows(walk& w) {
  bd_dev* dev = w.p.dev;
  for (size_t i = 0; i < kRowCount; ++i) {
    const bd_drv* rec = record_of(i);
    if (kRows[i].own || rec == nullptr) continue;
    // A row with an early step was decided before anything opened.
    if (kRows[i].early != nullptr ? w.early[i] == nullptr : !wanted(i, w.p)) continue;
    bd_open_arg a = arg_for(w.p, rec);
    a.lower = dev->top;
    a.early = std::exchange(w.early[i], nullptr);
    void* priv = rec->open(w.p.url, &a);
    if (priv == nullptr) {
      if (dev->errp.code == 0) ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "open failed");
      return -1;
    }
    dev->top = bd_node{rec, priv};
  }
  return 0;
}

}  // namespace

int bd_stack_open(const bd_stack_plan& p, pl_errp* errp) {
  walk w(p);
  if (open_early(w) != 0 || open_bottom(w) != 0 || own_steps(w) != 0 || open_rows(w) != 0) {
    errp_set_from(errp, &p.dev->errp);
    // What is open so far, the driver under a bottom layer whose own open failed included.
    (void)bd_stack_close(p.dev);
    return -1;
  }
  return 0;
}

int bd_stack_close(bd_dev* dev) {
  int rc = 0;
  bd_node n = dev->top;
  while (n.drv != nullptr && n.priv != nullptr) {
    const bd_node below = n.drv->layer != 0 ? bd_lower(n.priv) : bd_node{};
    // Every level closes, whatever the ones above answered; the first failure is the device's.
    if (n.drv->close(n.priv) != 0 && rc == 0) rc = -1;
    n = below;
  }
  dev->top = bd_node{};
  dev->priv = nullptr;
  return rc;
}

void bd_stack_start() {
  for (size_t i = 0; i < kRowCount; ++i) {
    if (kRows[i].layer == nullptr || g_records[i] != nullptr) continue;
    pl_errp e{};
    g_records[i] = bd_record_keep(kRows[i].layer, &e);
    if (g_records[i] == nullptr) LOGE(BD_TAG, "row [%s] error: %s\n", kRows[i].name, e.msg);
  }
}

bool bd_url_key_own(const char* key, size_t len) {
  const std::string_view k(key, len);
  for (const char* o : kOpenKeys) {
    if (k == o) return true;
  }
  for (const stack_row& r : kRows) {
    for (const char* o : r.keys) {
      if (o != nullptr && k == o) return true;
    }
  }
  return false;
}

int bd_url_del_stack_keys(char* url, const char* keep) {
  int rc = url_del_query(url, "flags");
  for (const stack_row& r : kRows) {
    if (keep != nullptr && strcmp(r.name, keep) == 0) continue;
    for (const char* k : r.keys) {
      if (k != nullptr && url_del_query(url, k) != 0) rc = -1;
    }
  }
  return rc;
}

int bd_layer_register(const char* row, const bd_drv* layer, pl_errp* errp) {
  const char* name = row != nullptr ? row : "";
  if (layer == nullptr || layer->layer == 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "row [%s]: the record must be a layer record", name);
    return -1;
  }
  for (size_t i = 0; i < kRowCount; ++i) {
    if (strcmp(kRows[i].name, name) != 0) continue;
    if (kRows[i].layer != nullptr || record_of(i) != nullptr) {
      ERRP_SET(errp, VERR_ALREADY_LOADED, "row [%s] already has its layer", name);
      return -1;
    }
    const bd_drv* kept = bd_record_keep(layer, errp);
    if (kept == nullptr) return -1;
    g_records[i] = kept;
    return 0;
  }
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "no row [%s] in the device's stack", name);
  return -1;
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
  a.early = nullptr;
  void* priv = drv->open(url, &a);
  if (priv == nullptr) {
    if (dev->errp.code == 0) ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "open failed");
    return -1;
  }
  out->lower = bd_node{drv, priv};
  return 0;
}

int bd_open_base(const char* url, uint32_t flags, bd_open_arg* arg, bd_layer* out) {
  bd_dev* dev = arg->dev;
  const bd_drv* drv = dev->drv;  // the probe's choice for the device's URL, until the stack is built
  bd_open_arg a = *arg;
  a.flags = flags;
  a.user = drv->user;
  a.lower = bd_node{};
  a.early = nullptr;
  void* priv = drv->open(url, &a);
  if (priv == nullptr) {
    if (dev->errp.code == 0) dev->errp.code = VERR_GENERAL_FAILURE;
    return -1;
  }
  out->lower = bd_node{drv, priv};
  // Closed with the device from here, also when the layer's own open then fails.
  dev->top = out->lower;
  return 0;
}

int bd_open_check_nested(const bd_open_arg* arg, const char* path, uint32_t flags) {
  if (arg == nullptr || arg->caller == nullptr || arg->caller->path_check == nullptr) return 0;
  return arg->caller->path_check(arg->caller->check_user, path, flags, 1, &arg->dev->errp);
}
