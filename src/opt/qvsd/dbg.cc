// The service's debug items and its own shell commands ("raid"). The views render on demand on the caller's thread (the connection
// view walks the context pool under its lock); the variable "log.ftrace" is the configuration
// record's file-access tracing switch itself, so a change takes effect on the next request of
// every connection.
#include "dbg.h"

#include "libpal/env/malloc.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "liblog/liblog.h"
#include "liblsblk/lsblk.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_fd_ledger.h"
#include "libqvsd/sd_ioctl.h"
#include "libqvsd/sd_srv.h"
#include "libraid2/raid_sh.h"
#include "libsh/libsh.h"
#include "libsmctl/smctl.h"

namespace {

constexpr const char* TAG = "main";
// How long the disk-health tool's version query may take.
constexpr uint32_t kSmctlLimitMs = 8000;

char* view_config(rvar_item*) { return qvsd_conf_dump(); }
char* view_ctx(rvar_item*) { return ctx_dump(); }
char* view_block(rvar_item*) { return lsblk_list_all(); }
// What the users' jobs and memory caches hold against their budgets.
char* view_mem(rvar_item*) { return mem_ledger_dump(); }
// What connections and users hold of descriptors against their budgets.
char* view_fds(rvar_item*) { return sd_fd_dump(); }

// The version of the smartctl resolved at start (see libsmctl/smctl.h); -1 when there is none.
int fn_smctl(void*, int, char**) {
  const char* prog = smctl_program(0);
  if (prog == nullptr) {
    LOGD(TAG, "os_system [smartctl -v]: no smartctl found\n");
    return -1;
  }
  const char* argv[] = {prog, "-v", nullptr};
  LOGD(TAG, "os_system [%s -v]\n", prog);
  char* out = nullptr;
  char* err = nullptr;
  const int ret = os_exec_argv_output(argv, &out, &err, kSmctlLimitMs, nullptr);
  if (err != nullptr) LOGD(TAG, "e:[%s]", err);
  if (out != nullptr) LOGD(TAG, "o:[%s]", out);
  LOGD(TAG, "ret=%d\n", ret);
  os_free(out);
  os_free(err);
  return ret;
}

// The self-update without arguments, as the update request starts it.
int fn_update(void*, int, char**) { return qvsd_srv_update(""); }

int fn_tcrc32c(void*, int, char**) {
  hash_crc32c_test();
  return 0;
}

rvar_item g_views[] = {
    {.name = "config", .desc = "View configuration parameters", .func = view_config},
    {.name = "ctx", .desc = "View open file ip etc.", .func = view_ctx},
    {.name = "block", .desc = "View system block devices", .func = view_block},
    {.name = "mem", .desc = "View the memory budgets of jobs and caches", .func = view_mem},
    {.name = "fds", .desc = "View the descriptor budgets of handles, jobs and sessions",
     .func = view_fds},
};

constexpr struct {
  const char* name;
  const char* text;
} kAliases[] = {{"sb", "show block"}, {"st", "show ctx"}};

dvar_item g_vars[] = {
    {.name = "log.ftrace",
     .type = DVAR_T_ENUM,
     .range = "0|1",
     .desc = "Set trace file access",
     .set = nullptr,
     .get = nullptr,
     .val = value2{.type = VT2_PINT, .v = {.pi = &qvsd_conf_get()->trace_file_access_enable}}},
};

fvar_item g_funcs[] = {
    {.name = "smctl", .desc = "test smctl", .func = fn_smctl},
    {.name = "update", .desc = "test update", .func = fn_update},
    {.name = "tcrc32c", .desc = "test crc32c", .func = fn_tcrc32c},
};

}  // namespace

int qvsd_dbg_init(void (*exit_proc)()) {
  // The daemon's own commands beside the shell's built-ins: every session (console, debug
  // shells, the service's shell line) finds them.
  static const libsh_cmd app_cmds[] = {raid_sh_cmd, {nullptr, nullptr, nullptr, nullptr}};
  int ret = libsh_set_app_cmds(app_cmds);
  for (rvar_item& v : g_views) ret |= libsh_rvar_add(&v);
  for (dvar_item& v : g_vars) ret |= libsh_dvar_add(&v);
  for (fvar_item& f : g_funcs) ret |= libsh_fvar_add(&f);
  for (const auto& a : kAliases) ret |= alias_set(a.name, a.text);
  (void)libsh_set_exit_proc(exit_proc);
  return ret != 0 ? -1 : 0;
}
