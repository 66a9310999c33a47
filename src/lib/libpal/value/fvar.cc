// The registry of callable functions.
#include "libpal/value/fvar.h"

#include <new>

#include "libpal/basic/pl_check.h"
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
  return m->list.add_checked(item, item->func != nullptr, "init");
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
  if (m == nullptr) return nullptr;
  return m->list.text([prefix](str_tbuf* tb, const fvar_item* it) {
    return str_tbuf_appendf(tb, "%s %s -- %s\n", prefix != nullptr ? prefix : "", it->name,
                            it->desc != nullptr ? it->desc : "");
  });
}

str_vector* fvar_mgr_get_names(const fvar_mgr* m) {
  return m != nullptr ? m->list.names() : nullptr;
}
