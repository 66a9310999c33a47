// The configuration handle: the back-end registry, opening and closing, saving and dumping, and
// values by (section, key) or by setting path. Every call goes to the back-end's operation table.
#include "libconf/conf.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "libconf/ini/ini_conf.h"
#include "libconf/internal/conf_internal.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr int kBackEnds = 4;
// Filled once, by the first load; never emptied.
const conf_ops* g_backends[kBackEnds] = {};
std::once_flag g_registered;

void register_backends() {
  std::call_once(g_registered, [] {
    for (auto& slot : g_backends) {
      if (slot == nullptr) {
        slot = ini_conf_get_ops();
        break;
      }
    }
  });
}

// The handle around a back-end object; without memory for it the object is released and the
// load fails like any other (NULL), never ending the process.
conf_handle* wrap(void* obj, const conf_ops* ops) {
  auto* h = static_cast<conf_handle*>(os_malloc(sizeof(conf_handle)));
  if (h == nullptr) {
    ops->free(obj);
    return nullptr;
  }
  h->obj = obj;
  h->ops = ops;
  return h;
}

// Splits a setting path at its first TAB, else its first ":"; section gets the part before the
// separator (cut to 8191 characters). NULL when there is no separator, else the key.
const char* split_path(const char* path, char (&section)[8192]) {
  if (path == nullptr) return nullptr;
  const char* sep = strchr(path, '\t');
  if (sep == nullptr) sep = strchr(path, ':');
  if (sep == nullptr) return nullptr;
  size_t n = static_cast<size_t>(sep - path);
  if (n > sizeof(section) - 1) n = sizeof(section) - 1;
  memcpy(section, path, n);
  section[n] = '\0';
  return sep + 1;
}

}  // namespace

conf_handle* conf_load_imp(const char* path, int create) {
  const char* name = path;
  PL_CHK_ASSERT("conf", name != NULL, nullptr);
  register_backends();
  for (const conf_ops* ops : g_backends) {
    if (ops == nullptr || ops->probe(path) != 0) continue;
    void* obj = ops->open(path, create);
    return obj == nullptr ? nullptr : wrap(obj, ops);
  }
  return nullptr;
}

conf_handle* conf_load(const char* path) {
  return conf_load_imp(path, 0);
}

conf_handle* conf_create_load(const char* path) {
  return conf_load_imp(path, 1);
}

conf_handle* conf_load_str(const char* text, int id) {
  register_backends();
  for (const conf_ops* ops : g_backends) {
    if (ops == nullptr || ops->id != id) continue;
    void* obj = ops->open_str(text);
    return obj == nullptr ? nullptr : wrap(obj, ops);
  }
  return nullptr;
}

int conf_free(conf_handle* h) {
  if (h == nullptr) return 0;
  h->ops->free(h->obj);
  os_free(h);
  return 0;
}

int conf_save(conf_handle* h) {
  return h->ops->save(h->obj);
}

char* conf_dump(conf_handle* h) {
  return h->ops->dump == nullptr ? nullptr : h->ops->dump(h->obj);
}

int conf_print(conf_handle* h) {
  char* text = conf_dump(h);
  if (text == nullptr) return -1;
  fputs(text, stdout);
  fflush(stdout);
  os_free(text);
  return 0;
}

const char* conf_get2(conf_handle* h, const char* section, const char* key, const char* def) {
  return h->ops->get(h->obj, section, key, def);
}

const char* conf_get(conf_handle* h, const char* path, const char* def) {
  char section[8192];
  const char* key = split_path(path, section);
  return key == nullptr ? def : conf_get2(h, section, key, def);
}

int conf_set2(conf_handle* h, const char* section, const char* key, const char* value) {
  return h->ops->set(h->obj, section, key, value);
}

int conf_set(conf_handle* h, const char* path, const char* value) {
  char section[8192];
  const char* key = split_path(path, section);
  return key == nullptr ? -1 : conf_set2(h, section, key, value);
}

int conf_set_int2(conf_handle* h, const char* section, const char* key, int value) {
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  return conf_set2(h, section, key, text);
}

int conf_set_int(conf_handle* h, const char* path, int value) {
  char section[8192];
  const char* key = split_path(path, section);
  return key == nullptr ? -1 : conf_set_int2(h, section, key, value);
}

// ---- Typed getters ------------------------------------------------------------------------------

namespace {

// The stored text, or NULL when the key is absent (or stores the absent-value text).
const char* present(conf_handle* h, const char* section, const char* key) {
  const char* v = conf_get2(h, section, key, CONF_NOT_EXIST_VAL);
  return v == nullptr || strcmp(v, CONF_NOT_EXIST_VAL) == 0 ? nullptr : v;
}

}  // namespace

const char* conf_present_value(conf_handle* h, const char* path) {
  char section[8192];
  const char* key = split_path(path, section);
  return key == nullptr ? nullptr : present(h, section, key);
}

const char* conf_present_value2(conf_handle* h, const char* section, const char* key) {
  return present(h, section, key);
}
