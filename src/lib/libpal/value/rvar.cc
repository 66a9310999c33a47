// The registry of read-only views.
#include "libpal/value/rvar.h"

#include <new>

#include "libpal/basic/pl_check.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/value/internal/var_list.h"

struct rvar_mgr {
  var_list<rvar_item> list;
};

rvar_mgr* rvar_mgr_new() { return new (std::nothrow) rvar_mgr(); }

int rvar_mgr_free(rvar_mgr* m) {
  delete m;
  return 0;
}

int rvar_mgr_add(rvar_mgr* m, rvar_item* item) {
  PL_CHK_ASSERT("pal", m != nullptr && item != nullptr && item->name != nullptr, -1);
  return m->list.add_checked(item, item->func != nullptr, "init");
}

int rvar_mgr_exist(const rvar_mgr* m, const char* name) {
  return m != nullptr && m->list.find(name) != nullptr ? 1 : 0;
}

char* rvar_mgr_show(rvar_mgr* m, const char* name) {
  rvar_item* item = m != nullptr ? m->list.find(name) : nullptr;
  return item != nullptr ? item->func(item) : nullptr;
}

char* rvar_mgr_help(const rvar_mgr* m) {
  if (m == nullptr) return nullptr;
  return m->list.text([](str_tbuf* tb, const rvar_item* it) {
    return str_tbuf_appendf(tb, "show %s -- %s\n", it->name, it->desc != nullptr ? it->desc : "");
  });
}

str_vector* rvar_mgr_get_names(const rvar_mgr* m) {
  return m != nullptr ? m->list.names() : nullptr;
}
