// Structure of a configuration: sections and keys (enumerated, tested, deleted, renamed), a
// section as a string map, one-shot reads of a file, and the merge of one file's values into
// another.
#include <cstring>

#include "libconf/conf.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vec.h"

namespace {

bool vector_has(const str_vector* v, const char* text) {
  for (int64_t i = 0; v != nullptr && i < v->top; ++i) {
    if (strcmp(v->items[i], text) == 0) return true;
  }
  return false;
}

}  // namespace

str_vector* conf_get_sections(conf_handle* h) {
  return h->ops->sections(h->obj);
}

str_vector* conf_get_sections_match(conf_handle* h, const char* patterns) {
  str_vector* all = conf_get_sections(h);
  if (all == nullptr) return nullptr;
  str_vector* out = str_vector_new(all->flags);
  if (out == nullptr) {
    str_vector_free(all);
    return nullptr;
  }
  for (int64_t i = 0; i < all->top; ++i) {
    if (pl_glob_match_list(all->items[i], patterns) != 1) continue;
    if (str_vector_push_back(out, all->items[i]) != 0) {
      str_vector_free(out);
      out = nullptr;
      break;
    }
  }
  str_vector_free(all);
  return out;
}

str_vector* conf_get_keys(conf_handle* h, const char* section) {
  return h->ops->keys(h->obj, section);
}

int conf_has_section(conf_handle* h, const char* section) {
  str_vector* v = conf_get_sections(h);
  const bool has = section != nullptr && vector_has(v, section);
  str_vector_free(v);
  return has ? 1 : 0;
}

int conf_has_key(conf_handle* h, const char* section, const char* key) {
  str_vector* v = conf_get_keys(h, section);
  const bool has = key != nullptr && vector_has(v, key);
  str_vector_free(v);
  return has ? 1 : 0;
}

int conf_del_section(conf_handle* h, const char* section) {
  return h->ops->del_section(h->obj, section);
}

int conf_del_key(conf_handle* h, const char* section, const char* key) {
  return h->ops->del_key(h->obj, section, key);
}

int conf_rename_section(conf_handle* h, const char* old_name, const char* new_name) {
  return h->ops->rename_section(h->obj, old_name, new_name);
}

int conf_rename_key(conf_handle* h, const char* section, const char* old_name,
                    const char* new_name) {
  return h->ops->rename_key(h->obj, section, old_name, new_name);
}

str_map* conf_get_map(conf_handle* h, const char* section) {
  str_vector* keys = conf_get_keys(h, section);
  if (keys == nullptr) return nullptr;
  str_map* m = str_map_new(0x10301);
  for (int64_t i = 0; m != nullptr && i < keys->top; ++i) {
    const char* v = conf_get2(h, section, keys->items[i], "");
    if (str_map_add(m, keys->items[i], v != nullptr ? v : "") != 0) {
      str_map_free(m);
      m = nullptr;
    }
  }
  str_vector_free(keys);
  return m;
}

char* conf_file_get(const char* file, const char* path, const char* def, char* out, size_t size) {
  conf_handle* h = conf_load(file);
  const char* v = h != nullptr ? conf_get(h, path, def) : def;
  if (str_safecopy(out, size, v != nullptr ? v : "") != 0) out[0] = '\0';
  conf_free(h);
  return out;
}

int32_t conf_file_get_int(const char* file, const char* path, int32_t def) {
  conf_handle* h = conf_load(file);
  if (h == nullptr) return def;
  const int32_t v = conf_get_int(h, path, def);
  conf_free(h);
  return v;
}

int conf_merge(const char* path_a, const char* path_b) {
  conf_handle* a = conf_load(path_a);
  conf_handle* b = conf_load(path_b);
  int rc = -1;
  str_vector* sections = a != nullptr && b != nullptr ? conf_get_sections(a) : nullptr;
  if (sections != nullptr) {
    rc = 0;
    int copied = 0;
    for (int64_t i = 0; i < sections->top && rc == 0; ++i) {
      const char* s = sections->items[i];
      str_vector* keys = conf_get_keys(a, s);
      for (int64_t k = 0; keys != nullptr && k < keys->top; ++k) {
        if (conf_has_key(b, s, keys->items[k]) == 0) continue;
        const char* v = conf_get2(b, s, keys->items[k], "");
        if (conf_set2(a, s, keys->items[k], v != nullptr ? v : "") != 0) {
          rc = -1;
          break;
        }
        copied++;
      }
      str_vector_free(keys);
    }
    if (rc == 0 && copied > 0 && conf_save(a) != 0) rc = -1;
  }
  str_vector_free(sections);
  conf_free(a);
  conf_free(b);
  return rc;
}
