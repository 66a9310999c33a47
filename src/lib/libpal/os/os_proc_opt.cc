// The key=value option tables behind the command-line option "-s": settings are recorded while
// the command line is read and written into their targets after the configuration file, so the
// command line wins.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tool.h"

namespace {

os_opt_kv* find_row(os_opt_kv* table, const char* key) {
  for (os_opt_kv* r = table; r != nullptr && r->key != nullptr; r++) {
    if (strcasecmp(r->key, key) == 0) return r;
  }
  return nullptr;
}

void write_target(os_opt_kv* row, const char* value) {
  if (row->target == nullptr) return;
  if (row->type == OS_OPT_KV_INT) {
    *static_cast<int32_t*>(row->target) = str_atoi(value);
  } else {
    *static_cast<char**>(row->target) = os_strdup(value);
  }
}

}  // namespace

int os_opt_kv_get(os_opt_kv* table, const char* text) {
  if (table == nullptr || text == nullptr) return -1;
  if (strcmp(text, "list") == 0) {
    printf("support the following key settings\n");
    for (os_opt_kv* r = table; r->key != nullptr; r++) printf("%s\n", r->key);
    fflush(stdout);
    os_process_exit(0);
  }
  char key[256], val[256];
  if (str_get_key_and_val(text, "=", key, sizeof(key), val, sizeof(val)) != 0 ||
      key[0] == '\0') {
    LOGE("pal", "%s syntax error Example: k=v\n", text);
    return -1;
  }
  os_opt_kv* row = find_row(table, key);
  if (row == nullptr) {
    LOGE("pal", "unsupported key [%s]\n", key);
    return -1;
  }
  char* copy = os_strdup(val);
  if (copy == nullptr) return -1;
  os_free(row->value);
  row->value = copy;
  return 0;
}

int os_opt_kv_apply(os_opt_kv* table) {
  for (os_opt_kv* r = table; r != nullptr && r->key != nullptr; r++) {
    if (r->value != nullptr) write_target(r, r->value);
  }
  return 0;
}

int os_opt_kv_set2(os_opt_kv* table, const char* key, const char* value) {
  if (key == nullptr || value == nullptr) return -1;
  os_opt_kv* row = find_row(table, key);
  if (row == nullptr) {
    LOGD("pal", "unsupported key=[%s] val=[%s]\n", key, value);
    return -1;
  }
  write_target(row, value);
  return 0;
}

int os_opt_kv_free(os_opt_kv* table) {
  for (os_opt_kv* r = table; r != nullptr && r->key != nullptr; r++) {
    os_free(r->value);
    r->value = nullptr;
  }
  return 0;
}
