// The registry of settable variables: registration, lookup, get and set, and the help, dump and
// settings-page texts built from it.
#include "libpal/value/dvar.h"

#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_conv_repl.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/string/str_vec.h"
#include "libpal/value/internal/var_list.h"

struct dvar_mgr {
  var_list<dvar_item> list;
};

namespace {

bool has_storage(const dvar_item* item) { return item->val.type != 0; }

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

// Appends one settings-page object for the variable; 0, or -1 when memory runs out.
int append_json_item(str_tbuf* tb, const dvar_item* item) {
  char value[DVAR_VAL_SIZE];
  value[0] = '\0';
  (void)dvar_mgr_get(item, value);
  char* name = str_escape_json_dup(or_empty(item->name));
  char* val = str_escape_json_dup(value);
  char* range = nullptr;
  int rc = -1;
  if (name != nullptr && val != nullptr) {
    rc = str_tbuf_appendf(tb, "{\"desc\":\"%s\",\"name\":\"%s\",\"value\":\"%s\",\"type\":\"%s\"",
                          name, name, val, item->type == DVAR_T_ENUM ? "enum" : "string") < 0
             ? -1
             : 0;
  }
  if (rc == 0 && item->type == DVAR_T_ENUM) {
    char* words = str_relace(or_empty(item->range), "|", "/");
    range = words != nullptr ? str_escape_json_dup(words) : nullptr;
    os_free(words);
    rc = range != nullptr && str_tbuf_appendf(tb, ",\"range\":\"%s\"", range) >= 0 ? 0 : -1;
  }
  if (rc == 0) rc = str_tbuf_append_str(tb, "},");
  os_free(name);
  os_free(val);
  os_free(range);
  return rc;
}

}  // namespace

dvar_mgr* dvar_mgr_new() { return new (std::nothrow) dvar_mgr(); }

int dvar_mgr_free(dvar_mgr* m) {
  delete m;
  return 0;
}

int dvar_mgr_add(dvar_mgr* m, dvar_item* item) {
  PL_CHK_ASSERT("pal", m != nullptr && item != nullptr && item->name != nullptr, -1);
  return m->list.add_checked(item, item->set != nullptr || has_storage(item), "set");
}

int dvar_mgr_exist(const dvar_mgr* m, const char* name) {
  return m != nullptr && m->list.find(name) != nullptr ? 1 : 0;
}

int dvar_mgr_get(const dvar_item* item, char* buf) {
  if (item->get != nullptr) return item->get(buf, DVAR_VAL_SIZE);
  if (has_storage(item)) return value2_get_str(&item->val, buf, DVAR_VAL_SIZE);
  (void)str_safecopy(buf, DVAR_VAL_SIZE, "error: not support");
  LOGE("pal", "error: var.name %s get=NULL error\n", or_empty(item->name));
  return -1;
}

int dvar_mgr_set(dvar_mgr* m, const char* name, const char* value, char* err) {
  dvar_item* item = m != nullptr ? m->list.find(name) : nullptr;
  if (item == nullptr) {
    if (err != nullptr)
      str_sprintf_s(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", or_empty(name));
    return -12;
  }
  if (item->set != nullptr) return item->set(value, err);
  if (has_storage(item)) return value2_set_str(&item->val, value);
  return -1;
}

char* dvar_mgr_help(const dvar_mgr* m) {
  if (m == nullptr) return nullptr;
  return m->list.text([](str_tbuf* tb, const dvar_item* it) {
    return str_tbuf_appendf(tb, "set %s [%s] -- %s\n", or_empty(it->name), or_empty(it->range),
                            or_empty(it->desc));
  });
}

str_vector* dvar_mgr_get_names(const dvar_mgr* m) {
  return m != nullptr ? m->list.names() : nullptr;
}

str_vector* dvar_mgr_get_range(const dvar_mgr* m, const char* name) {
  const dvar_item* item = m != nullptr ? m->list.find(name) : nullptr;
  if (item == nullptr || item->range == nullptr) return nullptr;
  str_vector* v = str_vector_new(0);
  if (v == nullptr) return nullptr;
  if (str_vector_split(item->range, "|", v) != 0) {
    str_vector_free(v);
    return nullptr;
  }
  return v;
}

char* dvar_mgr_dump(const dvar_mgr* m) {
  if (m == nullptr) return nullptr;
  return m->list.text([](str_tbuf* tb, const dvar_item* it) {
    char value[DVAR_VAL_SIZE];
    value[0] = '\0';
    (void)dvar_mgr_get(it, value);
    char quoted[DVAR_VAL_SIZE + 2];
    const char* shown = value;
    if (strpbrk(value, " \t;") != nullptr) shown = str_squote(value, quoted, sizeof(quoted));
    return str_tbuf_appendf(tb, "%s=%s\n", or_empty(it->name), shown);
  });
}

char* dvar_mgr_dump_json(const dvar_mgr* m) {
  str_tbuf* tb = str_tbuf_new();
  if (tb == nullptr) return nullptr;
  int rc = str_tbuf_append_chr(tb, '[');
  if (m != nullptr) {
    for (const dvar_item* it : m->list.items) {
      if (rc != 0) break;
      rc = append_json_item(tb, it);
    }
  }
  // The comma after the last object becomes a blank; an empty list stays "[]".
  if (rc == 0 && tb->len > 1) tb->data[tb->len - 1] = ' ';
  if (rc == 0) rc = str_tbuf_append_chr(tb, ']');
  if (rc != 0) {
    str_tbuf_free(tb);
    return nullptr;
  }
  return str_tbuf_detach(tb);
}
