// The registry of callable functions.
#include "libpal/value/fvar.h"

#include <new>

#include "liblog/liblog.h"
#include "libpal/os/os_debug.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/value/internal/var_list.h"

struct fvar_mgr {
  var_list<fvar_item> list;
};

fvar_mgr* fvar_mgr_new() { return new (std::nothrow) fvar_mgr(); }

int fvar_mgr_free(fvar_mgr* m) {
  delete m;
  return 0;
}

int fvar_mgr_add(fvar_mgr* m, fvar_item* item) {
  PL_CHK_ASSERT("pal", m != nullptr && item != nullptr && item->name != nullptr, -1);
  if (m->list.find(item->name) != nullptr) {
    LOGE("pal", "error: var=%s already exists\n", item->name);
    return -1;
  }
  if (item->func == nullptr) {
    LOGE("pal", "var=%s init error\n", item->name);
    return -1;
  }
  return m->list.add(item);
}

int fvar_mgr_exist(const fvar_mgr* m, const char* name) {
  return m != nullptr && m->list.find(name) != nullptr ? 1 : 0;
}

int fvar_mgr_call(fvar_mgr* m, const char* name, void* session, int argc, char** argv) {
  fvar_item* item = m != nullptr ? m->list.find(name) : nullptr;
  if (item == nullptr) return -12;
  return item->func(session, argc, argv);
}

char* fvar_mgr_help(const fvar_mgr* m, const char* prefix) {
  if (m == nullptr || m->list.items.empty()) return nullptr;
  str_tbuf* tb = str_tbuf_new();
  if (tb == nullptr) return nullptr;
  for (const fvar_item* it : m->list.items) {
    if (str_tbuf_appendf(tb, "%s %s -- %s\n", prefix != nullptr ? prefix : "", it->name,
                         it->desc != nullptr ? it->desc : "") < 0) {
      str_tbuf_free(tb);
      return nullptr;
    }
  }
  return str_tbuf_detach(tb);
}

str_vector* fvar_mgr_get_names(const fvar_mgr* m) {
  return m != nullptr ? m->list.names() : nullptr;
}
