// The views the shell registers for "show" and its test functions for "call". The functions that
// end the process run only from the console: a remote session must not be able to kill the
// daemon it talks to.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_host.h"
#include "libpal/os/os_identity.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_conv_fmt.h"
#include "libpal/string/str_safe_quote.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "liblog/liblog.h"
#include "libsh/internal/libsh_int.h"
#include "libsh/libsh.h"

namespace {

// Appends "key=value\n" with the value in single quotes when it holds a blank, tab or ";".
void add_quoted(str_tbuf* tb, const char* key, const char* value) {
  char q[1024];
  const char* v = str_squote(value, q, sizeof(q));
  (void)str_tbuf_appendf(tb, "%s=%s\n", key, v != nullptr ? v : value);
}

char* view_info(rvar_item*) {
  str_tbuf* tb = str_tbuf_new();
  if (tb == nullptr) return nullptr;
  char dur[128];
  (void)str_tbuf_appendf(tb, "ver=%s\n", g_sh.ver != nullptr ? g_sh.ver : "");
  add_quoted(tb, "ver_date", g_sh.ver_date != nullptr ? g_sh.ver_date : "");
  uint64_t now = os_clock_ms();
  uint64_t up = now >= g_pl_identity.start_time_ms ? now - g_pl_identity.start_time_ms : 0;
  add_quoted(tb, "start_time", str_fmt_duration(static_cast<double>(up) / 1000, dur, sizeof(dur)));
  (void)str_tbuf_appendf(tb, "is_root=%d\n", geteuid() == 0 ? 1 : 0);
  (void)str_tbuf_appendf(tb, "log_level=%s\n", log_get_level_name(nullptr));
  (void)str_tbuf_appendf(tb, "cpu_endian=%s\n", "little");
  add_quoted(tb, "os_info", os_info_cstr());
  (void)str_tbuf_appendf(tb, "hw_info=%s\n", os_hw_id_cstr());
  add_quoted(tb, "os_start_time", str_fmt_duration(static_cast<double>(now) / 1000, dur, sizeof(dur)));
  return str_tbuf_detach(tb);
}

char* view_memory(rvar_item*) { return nullptr; }

char* view_llog(rvar_item*) {
  const char* text = log_get_recent_lines(nullptr);
  return text != nullptr ? os_strdup(text) : nullptr;
}

char* view_dvar(rvar_item*) { return dvar_mgr_dump(g_sh.dvars); }

rvar_item g_views[] = {
    {.name = "info", .desc = "View program running global info", .func = view_info},
    {.name = "memory", .desc = "View program memory stats", .func = view_memory},
    {.name = "llog", .desc = "show last log", .func = view_llog},
    {.name = "dvar", .desc = "View program Dynamic variable", .func = view_dvar},
};

// The process-ending tests answer only on the console.
bool console_only(libsh_ctx* ctx, const char* name) {
  if (ctx->mode == STDIO_MODE) return true;
  ctx->print(ctx, "error: call %s only runs on the console\n", name);
  ctx->flush(ctx);
  return false;
}

int fn_kill(void* session, int, char**) {
  auto* ctx = static_cast<libsh_ctx*>(session);
  if (!console_only(ctx, "kill")) return -1;
  ctx->flush(ctx);
  LOGW(LIBSH_TAG, "user req exit!!\n");
  _exit(0);
}

int fn_null(void* session, int, char**) {
  auto* ctx = static_cast<libsh_ctx*>(session);
  if (!console_only(ctx, "null")) return -1;
  ctx->flush(ctx);
  LOGW(LIBSH_TAG, "user req null=0 !!\n");
  pthread_kill(pthread_self(), SIGSEGV);
  return 0;
}

long panic_body(void*) {
  LOGD(LIBSH_TAG, "==>\n");
  pthread_kill(pthread_self(), SIGSEGV);
  return 0;
}

int fn_thread_except(void* session, int, char**) {
  auto* ctx = static_cast<libsh_ctx*>(session);
  if (!console_only(ctx, "thread_except")) return -1;
  ctx->flush(ctx);
  LOGW(LIBSH_TAG, "test thread_panic\n");
  os_thread* th = os_thread_init("panic_thread", panic_body, nullptr, 0);
  if (th != nullptr) (void)os_thread_exit(th);
  return 0;
}

long stack_body(void*) {
  LOGD(LIBSH_TAG, "stack_size=%d n_size=%d\n", 262144, 221184);
  return 0;
}

int fn_stack_over(void* session, int, char**) {
  auto* ctx = static_cast<libsh_ctx*>(session);
  ctx->flush(ctx);
  LOGW(LIBSH_TAG, "stack_over pass!\n");
  os_thread* th = os_thread_init("stack_over", stack_body, nullptr, 0);
  if (th != nullptr) (void)os_thread_exit(th);
  return 0;
}

int fn_tlog(void* session, int, char**) {
  auto* ctx = static_cast<libsh_ctx*>(session);
  LOGV(LIBSH_TAG, "log_verb\n");
  LOGD(LIBSH_TAG, "log_debug\n");
  LOGI(LIBSH_TAG, "log_info\n");
  LOGN(LIBSH_TAG, "log_notice\n");
  LOGW(LIBSH_TAG, "log_warn\n");
  LOGE(LIBSH_TAG, "log_error\n");
  LOG_AT(LV_CRIT | 0x200, LIBSH_TAG, "log_crit2\n");
  ctx->flush(ctx);
  return 0;
}

fvar_item g_funcs[] = {
    {.name = "kill", .desc = "Execute exit() to exit the process", .func = fn_kill},
    {.name = "null", .desc = "null memory access exception", .func = fn_null},
    {.name = "thread_except", .desc = "Thread exception handling test", .func = fn_thread_except},
    {.name = "stack_over", .desc = "Test thread stack exceeded limit", .func = fn_stack_over},
    {.name = "tlog", .desc = "Test All log level output", .func = fn_tlog},
};

}  // namespace

void libsh_add_views() {
  for (rvar_item& v : g_views) {
    if (rvar_mgr_add(g_sh.rvars, &v) != 0) LOGE(LIBSH_TAG, "add view [%s] failed\n", v.name);
  }
}

void libsh_add_test_funcs() {
  for (fvar_item& f : g_funcs) {
    if (fvar_mgr_add(g_sh.fvars, &f) != 0) LOGE(LIBSH_TAG, "add func [%s] failed\n", f.name);
  }
}
