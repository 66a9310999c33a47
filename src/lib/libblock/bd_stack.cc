// The device's stack: one table of layers from the bottom up, each given by its descriptor (its
// name, its options, when a device gets it, its record and early step), the registration of a
// layer's record by a module above and the adding of a layer the table does not list, and the
// walk that builds a device's stack at open, handing each layer its own options, and takes it down
// at close.
//
// A layer that must refuse an option before anything of the device opens (a wrong key must not
// create a file; a volume is looked up on a device opened apart, never beside this one) names an
// early step that makes its handle from the URL alone; its open takes that handle over once the
// levels below are open. A layer that becomes the device's own record (the write cache) stands at
// the bottom and opens the device's driver beneath itself (bd_open_base).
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

// The layers from the bottom up, each given by its own header (bd_priv.h): the write cache
// (registered by the module that keeps it), the sector read-modify-write, the sector cipher and
// the window, the top. A layer the table does not list (bd_layer_add) stands below the window.
constexpr const bd_layer_desc* kLayers[] = {&bd_wcache_desc, &bd_sector_desc, &bd_cipher_desc,
                                            &bd_window_desc};
constexpr size_t kBuiltIn = std::size(kLayers);
// Room for the layers that are added.
constexpr size_t kMaxRows = kBuiltIn + 4;

// The open's own options (bd_open.cc): the open flags and the sector size.
constexpr const char* kOpenKeys[] = {"flags", "sector_size"};

// A row of the device's stack: a layer and its record as the registry keeps it, its empty slots
// passing through: the built-in ones from the start (bd_stack_start), the others once a module
// registers or adds them.
struct stack_row {
  const bd_layer_desc* layer;
  const bd_drv* record;
};

struct stack_rows {
  stack_row row[kMaxRows];
  size_t n;
};

constexpr stack_rows table_rows() {
  stack_rows t{};
  for (const bd_layer_desc* d : kLayers) t.row[t.n++] = stack_row{d, nullptr};
  return t;
}

// Written at start only.
stack_rows g_rows = table_rows();

size_t row_count() { return g_rows.n; }
const bd_layer_desc& layer_of(size_t i) { return *g_rows.row[i].layer; }
const bd_drv* record_of(size_t i) { return g_rows.row[i].record; }

bd_opts opts_of(const bd_layer_desc& d, const char* url) { return bd_opts{url, d.keys}; }

bool names_key(const bd_layer_desc& d, const char* url) {
  for (const char* k : d.keys) {
    if (k != nullptr && url_has_query_key(url, k) != 0) return true;
  }
  return false;
}

// Whether the device asks for row i's layer.
bool wanted(size_t i, const bd_stack_plan& p) {
  const bd_layer_desc& d = layer_of(i);
  return d.when != nullptr ? d.when(p, opts_of(d, p.url)) : names_key(d, p.url);
}

// Whether the key is the open's or a layer's of the rows below upto.
bool key_owned(std::string_view k, size_t upto) {
  for (const char* o : kOpenKeys) {
    if (k == o) return true;
  }
  for (size_t i = 0; i < upto; ++i) {
    for (const char* o : layer_of(i).keys) {
      if (o != nullptr && k == o) return true;
    }
  }
  return false;
}

// A name or key of d that the open or a row below upto already has; NULL when none.
const char* taken_by(const bd_layer_desc& d, size_t upto) {
  for (size_t i = 0; i < upto; ++i) {
    if (strcmp(layer_of(i).name, d.name) == 0) return d.name;
  }
  for (const char* k : d.keys) {
    if (k != nullptr && key_owned(k, upto)) return k;
  }
  return nullptr;
}

int check_layer_record(const char* name, const bd_drv* layer, pl_errp* errp) {
  if (layer == nullptr || layer->layer == 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "row [%s]: the record must be a layer record", name);
    return -1;
  }
  return 0;
}

bd_open_arg arg_for(const bd_stack_plan& p, size_t i, const bd_drv* rec) {
  return bd_open_arg{p.caller != nullptr ? p.caller->arg : nullptr,
                     p.flags,
                     p.dev,
                     rec->user,
                     p.path,
                     p.caller,
                     bd_node{},
                     nullptr,
                     opts_of(layer_of(i), p.url)};
}

// One device's walk: the handles the rows' early steps made, until their opens take them over.
struct walk {
  const bd_stack_plan& p;
  void* early[kMaxRows] = {};
  explicit walk(const bd_stack_plan& plan) : p(plan) {}
  ~walk() {
    for (size_t i = 0; i < row_count(); ++i) {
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
  url_get_query_val(url, bd_wcache_desc.keys[BD_WCACHE_FILE], "", cache, sizeof cache);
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
  for (size_t i = 0; i < row_count(); ++i) {
    if (record_of(i) != nullptr || !wanted(i, w.p)) continue;
    ERRP_SET(&w.p.dev->errp, VERR_NOT_SUPPORTED,
             "the URL asks for the layer [%s], which is not registered", layer_of(i).name);
    return -1;
  }
  for (size_t i = 0; i < row_count(); ++i) {
    const bd_drv* rec = record_of(i);
    if (rec == nullptr || layer_of(i).early == nullptr || !wanted(i, w.p)) continue;
    bd_open_arg a = arg_for(w.p, i, rec);
    w.early[i] = layer_of(i).early(w.p.url, &a);
    if (w.early[i] == nullptr) return -1;
  }
  return 0;
}

// 2. The bottom: the driver, or the row that stands on it alone and opens it beneath itself.
int open_bottom(walk& w) {
  bd_dev* dev = w.p.dev;
  const bd_drv* own = nullptr;
  if (layer_of(0).own && record_of(0) != nullptr && wanted(0, w.p)) own = record_of(0);
  const bd_drv* rec = own != nullptr ? own : w.p.drv;
  bd_open_arg a = arg_for(w.p, 0, rec);
  // The driver's open gets no layer's options.
  if (own == nullptr) a.opts = bd_opts{};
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
  for (size_t i = 0; i < row_count(); ++i) {
    const bd_drv* rec = record_of(i);
    if (layer_of(i).own || rec == nullptr) continue;
    // A row with an early step was decided before anything opened.
    if (layer_of(i).early != nullptr ? w.early[i] == nullptr : !wanted(i, w.p)) continue;
    bd_open_arg a = arg_for(w.p, i, rec);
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
  for (size_t i = 0; i < row_count(); ++i) {
    // The table's own rule: every option has one owner, and only the lowest layer is the
    // device's own.
    if (const char* taken = taken_by(layer_of(i), i)) {
      LOGE(BD_TAG, "row [%s] error: [%s] is another's\n", layer_of(i).name, taken);
    }
    if (layer_of(i).own && i != 0) {
      LOGE(BD_TAG, "row [%s] error: only the lowest layer is the device's own\n",
           layer_of(i).name);
    }
    const bd_drv* built_in = layer_of(i).record;
    if (built_in == nullptr || g_rows.row[i].record != nullptr) continue;
    pl_errp e{};
    g_rows.row[i].record = bd_record_keep(built_in, &e);
    if (record_of(i) == nullptr) LOGE(BD_TAG, "row [%s] error: %s\n", layer_of(i).name, e.msg);
  }
}

bool bd_url_key_own(const char* key, size_t len) {
  return key_owned(std::string_view(key, len), row_count());
}

int bd_url_del_stack_keys(char* url, const char* keep) {
  int rc = url_del_query(url, "flags");
  for (size_t i = 0; i < row_count(); ++i) {
    const bd_layer_desc& d = layer_of(i);
    if (keep != nullptr && strcmp(d.name, keep) == 0) continue;
    for (const char* k : d.keys) {
      if (k != nullptr && url_del_query(url, k) != 0) rc = -1;
    }
  }
  return rc;
}

int bd_layer_register(const char* row, const bd_drv* layer, pl_errp* errp) {
  const char* name = row != nullptr ? row : "";
  if (check_layer_record(name, layer, errp) != 0) return -1;
  for (size_t i = 0; i < row_count(); ++i) {
    if (strcmp(layer_of(i).name, name) != 0) continue;
    if (layer_of(i).record != nullptr || record_of(i) != nullptr) {
      ERRP_SET(errp, VERR_ALREADY_LOADED, "row [%s] already has its layer", name);
      return -1;
    }
    const bd_drv* kept = bd_record_keep(layer, errp);
    if (kept == nullptr) return -1;
    g_rows.row[i].record = kept;
    return 0;
  }
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "no row [%s] in the device's stack", name);
  return -1;
}

int bd_layer_add(const bd_layer_desc* layer, pl_errp* errp) {
  const char* name = layer != nullptr && layer->name != nullptr ? layer->name : "";
  if (check_layer_record(name, layer != nullptr ? layer->record : nullptr, errp) != 0) return -1;
  if (layer->own) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "row [%s]: only the lowest layer is the device's own",
             name);
    return -1;
  }
  if (const char* taken = taken_by(*layer, row_count())) {
    ERRP_SET(errp, VERR_ALREADY_LOADED, "row [%s]: the stack already has [%s]", name, taken);
    return -1;
  }
  if (row_count() == kMaxRows) {
    ERRP_SET(errp, VERR_NO_MEMORY, "row [%s]: the stack has no room for another layer", name);
    return -1;
  }
  const bd_drv* kept = bd_record_keep(layer->record, errp);
  if (kept == nullptr) return -1;
  // Below the top, the window.
  stack_row* r = g_rows.row;
  const size_t top = row_count() - 1;
  r[top + 1] = r[top];
  r[top] = stack_row{layer, kept};
  ++g_rows.n;
  return 0;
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
  a.opts = bd_opts{};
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
  a.opts = bd_opts{};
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

bool bd_opts::has(size_t i) const { return url_has_query_key(url, keys[i]) != 0; }
char* bd_opts::text(size_t i, char* out, size_t size) const {
  return url_get_query_val(url, keys[i], "", out, size);
}
int bd_opts::num(size_t i, int def) const { return url_get_query_int(url, keys[i], def); }
int64_t bd_opts::num64(size_t i, int64_t def) const {
  return url_get_query_int64(url, keys[i], def);
}
uint64_t bd_opts::size(size_t i, uint64_t def) const {
  return url_get_query_size(url, keys[i], def);
}
