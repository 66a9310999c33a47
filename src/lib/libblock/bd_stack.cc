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
#include <memory>
#include <new>
#include <utility>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/bd_order.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"

namespace {

constexpr size_t kUrlSize = 8192;

struct stack_row {
  const char* name;
  const bd_drv* layer;  // NULL: a module above registers it (bd_layer_register)
  // Whether the device gets the layer; a row with an early step decides from the URL alone.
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
    {.name = "wcache", .layer = nullptr, .when = wants_cache, .early = nullptr, .own = true},
    {.name = "sector", .layer = &bd_sector_layer, .when = takes_sectors, .early = nullptr,
     .own = false},
    {.name = "cipher", .layer = &bd_cipher_layer, .when = wants_cipher, .early = bd_cipher_early,
     .own = false},
    {.name = "window", .layer = &bd_window_layer, .when = always, .early = bd_window_early,
     .own = false},
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

constexpr bool own_rows_lowest() {
  for (size_t i = 1; i < kRowCount; ++i) {
    if (kRows[i].own) return false;
  }
  return true;
}
static_assert(own_rows_lowest(), "only the lowest row may become the device's own record");

// The records modules above registered for their rows (written at start only).
const bd_drv* g_registered[kRowCount] = {};

const bd_drv* record_of(size_t i) {
  return kRows[i].layer != nullptr ? kRows[i].layer : g_registered[i];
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

// 1. The early steps: the handles of the rows that refuse an option before anything opens.
int open_early(walk& w) {
  for (size_t i = 0; i < kRowCount; ++i) {
    const bd_drv* rec = record_of(i);
    if (rec == nullptr || kRows[i].early == nullptr || !kRows[i].when(w.p)) continue;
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
  if (kRows[0].own && record_of(0) != nullptr && kRows[0].when(w.p)) own = record_of(0);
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
    if (kRows[i].early != nullptr ? w.early[i] == nullptr : !kRows[i].when(w.p)) continue;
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
    const int r = n.drv->close(n.priv);
    if (n.priv == dev->priv) rc = r;
    n = below;
  }
  dev->top = bd_node{};
  dev->priv = nullptr;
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
    if (record_of(i) != nullptr) {
      ERRP_SET(errp, VERR_ALREADY_LOADED, "row [%s] already has its layer", name);
      return -1;
    }
    const bd_drv* kept = bd_record_keep(layer, errp);
    if (kept == nullptr) return -1;
    g_registered[i] = kept;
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
