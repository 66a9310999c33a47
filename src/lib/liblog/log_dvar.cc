// The settable variable "log.level": the shell's "set" and the web tool's settings page change the
// level of the process-wide context through it.
#include <cstdio>

#include "libpal/value/dvar.h"
#include "liblog/log_dvar.h"
#include "liblog/liblog.h"

namespace {

int level_set(const char* value, char* err) {
  if (log_set_level_name(nullptr, value) != 0) {
    std::snprintf(err, DVAR_ERR_SIZE, "invalid param [%s]\n", value ? value : "");
    return -1;
  }
  return 0;
}

int level_get(char* buf, size_t size) {
  std::snprintf(buf, size, "%s", log_get_level_name(nullptr));
  return 0;
}

dvar_item g_level_var = {
    .name = "log.level",
    .type = DVAR_T_ENUM,
    .range = "verb|dbg|info|noti|warn|err|crit",
    .desc = "Set log output level",
    .set = level_set,
    .get = level_get,
    .val = value2{},
};

}  // namespace

int log_add_level_dvar(dvar_mgr* m) { return dvar_mgr_add(m, &g_level_var); }
