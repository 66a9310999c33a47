// The shell engine: set-up, the command tables, running a line and a command, and the text-buffer
// sessions.
#include "libsh/libsh.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_vec.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "liblog/liblog.h"
#include "liblog/log_dvar.h"
#include "lineedit/lineedit.h"
#include "libsh/internal/libsh_int.h"

extern char** environ;

libsh_state g_sh = {};

namespace {

// A zero-filled heap block of n bytes for line work (kept off the session threads' stacks).
std::unique_ptr<char[]> line_buf(size_t n) {
  std::unique_ptr<char[]> b(new (std::nothrow) char[n]);
  if (b) memset(b.get(), 0, n);
  return b;
}

int text_print(libsh_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int text_print(libsh_ctx* ctx, const char* fmt, ...) {
  std::unique_ptr<char[]> b = line_buf(LIBSH_READ_MAX);
  if (!b) return -1;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(b.get(), LIBSH_READ_MAX, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (n > static_cast<int>(LIBSH_READ_MAX) - 1) n = static_cast<int>(LIBSH_READ_MAX) - 1;
  return str_tbuf_append(static_cast<str_tbuf*>(ctx->conn), b.get(), static_cast<size_t>(n)) == 0 ? n
                                                                                                   : -1;
}

int text_write(libsh_ctx* ctx, const char* text, int len) {
  if (len <= 0) return 0;
  return str_tbuf_append(static_cast<str_tbuf*>(ctx->conn), text, static_cast<size_t>(len)) == 0 ? len
                                                                                                : -1;
}

int text_flush(libsh_ctx* ctx) {
  ++ctx->flushes;
  return str_tbuf_append_chr(static_cast<str_tbuf*>(ctx->conn), 0);
}

// NAME=value: NAME 1-255 characters without blank or "=", value 1-255 characters without "=".
bool split_assignment(const char* cmd, std::string* name, std::string* value) {
  const char* eq = strchr(cmd, '=');
  if (eq == nullptr) return false;
  size_t nlen = static_cast<size_t>(eq - cmd);
  size_t vlen = strlen(eq + 1);
  if (nlen < 1 || nlen > 255 || vlen < 1 || vlen > 255) return false;
  if (strpbrk(eq + 1, "=") != nullptr) return false;
  for (size_t i = 0; i < nlen; ++i) {
    if (cmd[i] == ' ' || cmd[i] == '\t') return false;
  }
  name->assign(cmd, nlen);
  value->assign(eq + 1, vlen);
  return true;
}

}  // namespace

int libsh_init(const char* prompt) {
  LOGV(LIBSH_TAG, "==>\n");
  if (g_sh.inited) return 0;
  g_sh.inited = true;
  if (str_safecopy(g_sh.prompt, sizeof(g_sh.prompt), prompt != nullptr ? prompt : ">") != 0) {
    g_sh.prompt[0] = 0;
  }
  init_envv(environ);
  lineedit_set_completion_hook(libsh_complete);
  lineedit_set_prompt_color(131);
  alias_init();
  g_sh.builtin_count = 0;
  while (g_libsh_builtins[g_sh.builtin_count].name != nullptr) ++g_sh.builtin_count;
  g_sh.dvars = dvar_mgr_new();
  g_sh.rvars = rvar_mgr_new();
  g_sh.fvars = fvar_mgr_new();
  if (g_sh.dvars == nullptr || g_sh.rvars == nullptr || g_sh.fvars == nullptr) {
    LOGC(LIBSH_TAG, "malloc failed\n");
  }
  if (log_add_level_dvar(g_sh.dvars) != 0) LOGE(LIBSH_TAG, "log.level register failed\n");
  libsh_add_views();
  libsh_add_test_funcs();
  return 0;
}

int libsh_exit() {
  LOGV(LIBSH_TAG, "==>\n");
  if (!g_sh.inited) return 0;
  // No console session starts from here on; one still running keeps reading the state, which
  // then stays (the process ends under it).
  if (libsh_stdio_stop(0) != 0) {
    LOGW(LIBSH_TAG, "a console session still runs: the shell's state is kept\n");
    return 0;
  }
  g_sh.inited = false;
  g_sh.exited = true;
  alias_exit();
  env_free();
  dvar_mgr_free(g_sh.dvars);
  rvar_mgr_free(g_sh.rvars);
  fvar_mgr_free(g_sh.fvars);
  g_sh.dvars = nullptr;
  g_sh.rvars = nullptr;
  g_sh.fvars = nullptr;
  LOGV(LIBSH_TAG, "<==\n");
  return 0;
}

void libsh_set_version(const char* ver, const char* ver_date) {
  g_sh.ver = ver;
  g_sh.ver_date = ver_date;
}

int libsh_dvar_add(dvar_item* item) { return dvar_mgr_add(g_sh.dvars, item); }
int libsh_rvar_add(rvar_item* item) { return rvar_mgr_add(g_sh.rvars, item); }
int libsh_fvar_add(fvar_item* item) { return fvar_mgr_add(g_sh.fvars, item); }
char* libsh_dvar_dump_json() { return dvar_mgr_dump_json(g_sh.dvars); }
int libsh_dvar_set(const char* name, const char* value, char* err) {
  return dvar_mgr_set(g_sh.dvars, name, value, err);
}
dvar_mgr* libsh_dvar_mgr() { return g_sh.dvars; }
rvar_mgr* libsh_rvar_mgr() { return g_sh.rvars; }
fvar_mgr* libsh_fvar_mgr() { return g_sh.fvars; }

int libsh_set_exit_proc(void (*proc)()) {
  g_sh.exit_proc = proc;
  return 0;
}

int libsh_set_app_cmds(const libsh_cmd* cmds) {
  g_sh.app_cmds = cmds;
  g_sh.app_count = 0;
  while (cmds != nullptr && cmds[g_sh.app_count].name != nullptr) ++g_sh.app_count;
  return 0;
}

int libsh_set_redirect_hooks(void (*before)(str_writer* err), void (*after)()) {
  g_sh.redirect_before = before;
  g_sh.redirect_after = after;
  return 0;
}

const libsh_cmd* libsh_find_cmd(const char* name) {
  if (name == nullptr) return nullptr;
  for (const libsh_cmd* c = g_libsh_builtins; c->name != nullptr; ++c) {
    if (strcmp(c->name, name) == 0) return c;
  }
  for (int i = 0; i < g_sh.app_count; ++i) {
    if (strcmp(g_sh.app_cmds[i].name, name) == 0) return &g_sh.app_cmds[i];
  }
  return nullptr;
}

const char* libsh_get_cmd_help(const char* name) {
  const libsh_cmd* c = libsh_find_cmd(name);
  return c != nullptr ? c->help : "get cmd help failed";
}

int libsh_dispatch(libsh_ctx* ctx, int argc, char** argv) {
  int rc;
  const libsh_cmd* c = argc > 0 ? libsh_find_cmd(argv[0]) : nullptr;
  if (c != nullptr) {
    libsh_opt_reset(&ctx->opt);
    rc = c->handler(ctx, argc, argv);
  } else {
    ctx->print(ctx, "command not found: [%s]\n", argc > 0 ? argv[0] : "");
    ctx->print(ctx, "Type `help` to learn how to use prompt\n");
    ctx->last_cmd[0] = 0;
    rc = -12;
  }
  ctx->flush(ctx);
  return rc;
}

int exec_command2(libsh_ctx* ctx, const char* cmd) {
  char func[256];
  str_get_first_word(cmd, func, sizeof(func));
  std::unique_ptr<char[]> expanded = line_buf(LIBSH_LINE_MAX);
  std::unique_ptr<char[]> alias = line_buf(LIBSH_LINE_MAX);
  if (!expanded || !alias) return -1;
  const char* run = cmd;
  if (alias_get(func, alias.get(), LIBSH_LINE_MAX) == 0) {
    str_replace_first_word(cmd, alias.get(), expanded.get(), LIBSH_LINE_MAX);
    run = expanded.get();
  }
  int assigned = pl_border(-1, [&] {
    std::string name;
    std::string value;
    if (!split_assignment(run, &name, &value)) return 1;
    return env_set(name.c_str(), value.c_str()) == 0 ? 0 : -1;
  });
  if (assigned <= 0) return assigned;
  int count = 0;
  qv::heap_ptr<char*> argv(str_split_args(run, &count));
  if (!argv) return -1;
  // The line may carry secrets (URLs with passwords, "key=" options): the log shows them masked.
  char shown[URL_BUF_SIZE];
  LOGV(LIBSH_TAG, "cmd=[%s] func=[%s]\n", url_safe_line(run, shown), func);
  return libsh_dispatch(ctx, count - 1, argv.get());
}

int libsh_exec_line(libsh_ctx* ctx, const char* line) {
  std::unique_ptr<char[]> b = line_buf(LIBSH_LINE_MAX);
  if (!b) return -1;
  if (str_safecopy(b.get(), LIBSH_LINE_MAX, line != nullptr ? line : "") != 0) b[0] = 0;
  str_trim(b.get());
  if (b[0] == 0) {
    if (ctx->last_cmd[0] == 0) {
      ctx->flush(ctx);
      return 0;
    }
    memcpy(b.get(), ctx->last_cmd, LIBSH_LINE_MAX);
  }
  str_vector items;
  str_vector_init(&items, 0);
  if (str_split_escape(b.get(), ";", "\"'", &items) != 0) {
    str_vector_destroy(&items);
    ctx->last_cmd[0] = 0;
    return -1;
  }
  memcpy(ctx->last_cmd, b.get(), LIBSH_LINE_MAX);
  int rc = 0;
  for (int64_t i = 0; i < items.top; ++i) {
    char* item = str_trim(items.items[i]);
    if (item[0] == '#') {
      rc = 0;
      continue;
    }
    rc = exec_command2(ctx, item);
    if (rc < 0) break;
  }
  str_vector_destroy(&items);
  return rc;
}

void libsh_text_ctx_init(libsh_ctx* ctx, void* tbuf) {
  memset(ctx, 0, sizeof(*ctx));
  ctx->mode = TEXT_MODE;
  ctx->conn = tbuf;
  ctx->print = text_print;
  ctx->write = text_write;
  ctx->flush = text_flush;
  libsh_opt_reset(&ctx->opt);
}

int libsh_exec_cmd(const char* line, char* out, size_t size) {
  std::unique_ptr<libsh_ctx> ctx(new (std::nothrow) libsh_ctx);
  str_tbuf* tb = str_tbuf_new();
  if (!ctx || tb == nullptr) {
    str_tbuf_free(tb);
    if (out != nullptr && size > 0) out[0] = 0;
    return -1;
  }
  libsh_text_ctx_init(ctx.get(), tb);
  int rc = libsh_exec_line(ctx.get(), line);
  if (rc < 0) LOGD(LIBSH_TAG, "exec [%s] failed\n", line);
  if (out != nullptr && size > 0) {
    const char* text = str_tbuf_get(tb);
    if (text == nullptr || str_safecopy(out, size, text) != 0) out[0] = 0;
  }
  str_tbuf_free(tb);
  return rc;
}
