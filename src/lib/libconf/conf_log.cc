// The logger's reading of configuration files: its "log" section comes from an ini file (a
// relative path is tried beside the executable first, then as given) or from ini text, read
// through this library and applied by the logger.
#include "libconf/conf_log.h"

#include <cstdio>

#include "libconf/conf.h"
#include "libpal/os/os_proc.h"

namespace {

void* log_conf_load_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  if (path[0] != '/') {
    char dir[4096];  // ends with "/"
    char full[4096 + 256];
    if (os_exe_get_dir(dir, sizeof(dir)) == 0) {
      int n = std::snprintf(full, sizeof(full), "%s%s", dir, path);
      if (n > 0 && static_cast<size_t>(n) < sizeof(full)) {
        if (conf_handle* h = conf_load(full)) return h;
      }
    }
  }
  return conf_load(path);
}

void* log_conf_load_str(const char* text) {
  return text != nullptr ? conf_load_str(text, 0) : nullptr;
}

const char* log_conf_get(void* conf, const char* section, const char* key) {
  return conf_get2(static_cast<conf_handle*>(conf), section, key, nullptr);
}

void log_conf_free(void* conf) {
  if (conf != nullptr) (void)conf_free(static_cast<conf_handle*>(conf));
}

constexpr log_conf_reader kReader = {
    .load_file = log_conf_load_file,
    .load_str = log_conf_load_str,
    .get = log_conf_get,
    .free = log_conf_free,
};

}  // namespace

log_ctx* log2_init_imp(const char* kind, const char* source, const char* name, int reuse) {
  return log2_init_read(kind, source, name, reuse, &kReader);
}

log_ctx* log2_init(const char* path, const char* name) {
  return log2_init_imp("ini_file", path, name, 0);
}

log_ctx* log2_init_str(const char* text, const char* name) {
  return log2_init_imp("ini_str", text, name, 1);
}
