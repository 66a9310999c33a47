// The logger's reading of configuration files. The configuration files module is not part of this
// build, so no file or text loads: log2_init_imp reports the failed load and the context keeps its
// settings (the environment variables still apply). Settings read by other means reach the logger
// through log2_init_apply.
#include "liblog/internal/log_conf.h"

void* log_conf_load_file(const char*) { return nullptr; }

void* log_conf_load_str(const char*) { return nullptr; }

const char* log_conf_get(void*, const char*, const char*) { return nullptr; }

void log_conf_free(void*) {}
