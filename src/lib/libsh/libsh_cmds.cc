// The built-in commands: their table, options, outputs and help texts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_priv.h"
#include "libpal/string/str_conv_esc.h"
#include "libpal/string/str_safe_quote.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libsh/internal/libsh_int.h"
#include "libsh/libsh.h"

namespace {

// True when the command's options asked for help ("-h"); options end at the first word.
bool want_help(libsh_ctx* ctx, int argc, char** argv, const char* optstring = "h", bool* all = nullptr) {
  bool help = false;
  int c;
  while ((c = libsh_getopt(&ctx->opt, argc, argv, optstring)) != -1) {
    if (c == 'h') help = true;
    if (c == 'a' && all != nullptr) *all = true;
  }
  return help;
}

void print_heap(libsh_ctx* ctx, char* text) {
  qv::heap_ptr<char> owner(text);
  if (text != nullptr) ctx->write(ctx, text, static_cast<int>(strlen(text)));
}

int cmd_show(libsh_ctx* ctx, int argc, char** argv) {
  if (argc == 2) {
    if (rvar_mgr_exist(g_sh.rvars, argv[1]) == 0) {
      ctx->print(ctx, "error: The show variable '%s' does not exist\n", argv[1]);
      return -12;
    }
    print_heap(ctx, rvar_mgr_show(g_sh.rvars, argv[1]));
    return 0;
  }
  qv::heap_ptr<char> help(rvar_mgr_help(g_sh.rvars));
  ctx->print(ctx, "%s\n%s", libsh_get_cmd_help("show"), help ? help.get() : "");
  return 0;
}

int cmd_set(libsh_ctx* ctx, int argc, char** argv) {
  if (argc == 3) {
    std::unique_ptr<char[]> err(new (std::nothrow) char[DVAR_ERR_SIZE]);
    if (!err) return -1;
    err[0] = 0;
    int rc = dvar_mgr_set(g_sh.dvars, argv[1], argv[2], err.get());
    if (rc < 0) ctx->print(ctx, "error: %s\n", err.get());
    return rc;
  }
  qv::heap_ptr<char> help(dvar_mgr_help(g_sh.dvars));
  ctx->print(ctx, "%s\n%s", libsh_get_cmd_help("set"), help ? help.get() : "");
  return argc == 2 && strcmp(argv[1], "-h") == 0 ? 0 : -1;
}

int cmd_call(libsh_ctx* ctx, int argc, char** argv) {
  if (argc >= 2) {
    if (fvar_mgr_exist(g_sh.fvars, argv[1]) == 0) {
      ctx->print(ctx, "error: The call func '%s' does not exist\n", argv[1]);
      return -12;
    }
    return fvar_mgr_call(g_sh.fvars, argv[1], ctx, argc - 1, argv + 1);
  }
  qv::heap_ptr<char> help(fvar_mgr_help(g_sh.fvars, "call"));
  ctx->print(ctx, "%s\n%s", libsh_get_cmd_help("call"), help ? help.get() : "");
  return -1;
}

int cmd_pwd(libsh_ctx* ctx, int argc, char** argv) {
  if (want_help(ctx, argc, argv)) {
    ctx->print(ctx, "pwd\n%s\n\t-h Display this help\n", libsh_get_cmd_help("pwd"));
    return 0;
  }
  char dir[4096];
  if (os_getcwd(dir, sizeof(dir)) == nullptr) {
    ctx->print(ctx, "os_getcwd err: [%s]\n", strerror(errno));
    return -1;
  }
  ctx->print(ctx, "%s\n", dir);
  return 0;
}

void print_alias(libsh_ctx* ctx, const std::string& name, const std::string& text) {
  std::unique_ptr<char[]> quoted(new (std::nothrow) char[LIBSH_LINE_MAX * 4]);
  if (!quoted) return;
  const char* q = str_shell_quote(text.c_str(), quoted.get(), LIBSH_LINE_MAX * 4);
  ctx->print(ctx, "%s=%s\n", name.c_str(), q != nullptr ? q : text.c_str());
}

int cmd_alias(libsh_ctx* ctx, int argc, char** argv) {
  if (want_help(ctx, argc, argv)) return 0;
  return pl_border(-1, [&] {
    if (ctx->opt.ind >= argc) {
      for (const auto& [name, text] : qv::alias_list()) print_alias(ctx, name, text);
      return 0;
    }
    int rc = 0;
    for (int i = ctx->opt.ind; i < argc; ++i) {
      const char* eq = argv[i][0] != 0 ? strchr(argv[i] + 1, '=') : nullptr;
      if (eq != nullptr) {
        std::string name(argv[i], static_cast<size_t>(eq - argv[i]));
        (void)alias_set(name.c_str(), eq + 1);
        continue;
      }
      std::string text(LIBSH_LINE_MAX, '\0');
      if (alias_get(argv[i], text.data(), text.size()) == 0) {
        print_alias(ctx, argv[i], text.c_str());
      } else {
        ctx->print(ctx, "%s not found\n", argv[i]);
        rc = 1;
      }
    }
    return rc;
  });
}

int cmd_unalias(libsh_ctx* ctx, int argc, char** argv) {
  bool all = false;
  if (want_help(ctx, argc, argv, "ha", &all)) return 0;
  if (all) {
    alias_clear();
    return 0;
  }
  int rc = 0;
  for (int i = ctx->opt.ind; i < argc; ++i) {
    if (alias_del(argv[i]) != 0) {
      ctx->print(ctx, "%s not found\n", argv[i]);
      rc = 1;
    }
  }
  return rc;
}

int cmd_unset(libsh_ctx* ctx, int argc, char** argv) {
  if (want_help(ctx, argc, argv)) {
    ctx->print(ctx, "unset [var ...]\n%s\n\t-h Display this help\n", libsh_get_cmd_help("unset"));
    return 0;
  }
  if (ctx->opt.ind >= argc) {
    ctx->print(ctx, "unsetenv: Too few arguments\n");
    return -1;
  }
  for (int i = ctx->opt.ind; i < argc; ++i) (void)env_unset(argv[i]);
  return 0;
}

int cmd_env(libsh_ctx* ctx, int, char**) {
  return pl_border(-1, [&] {
    for (const std::string& e : env_list()) ctx->print(ctx, "%s\n", e.c_str());
    return 0;
  });
}

int cmd_echo(libsh_ctx* ctx, int argc, char** argv) {
  bool newline = true;
  bool escapes = false;
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == 0 || strspn(a + 1, "neEh") != strlen(a + 1)) break;
    for (const char* p = a + 1; *p != 0; ++p) {
      if (*p == 'n') newline = false;
      if (*p == 'e') escapes = true;
      if (*p == 'E') escapes = false;
      if (*p == 'h') {
        ctx->print(ctx, "echo [opt] [string|var]...\n%s\n\t-h Display this help\n",
                   libsh_get_cmd_help("echo"));
        return 1;
      }
    }
  }
  for (int first = i; i < argc; ++i) {
    if (i > first) ctx->print(ctx, "%c", ' ');
    for (const char* p = argv[i]; *p != 0;) {
      if (escapes && *p == '\\') {
        ++p;
        if (*p == 'c') {
          newline = false;
          ++p;
          continue;
        }
        // An unknown escape keeps its backslash and then its character.
        int b = str_echo_escape_chr(&p);
        ctx->print(ctx, "%c", b);
        continue;
      }
      ctx->print(ctx, "%c", *p++);
    }
  }
  if (newline) ctx->print(ctx, "\n");
  return 0;
}

int cmd_source(libsh_ctx* ctx, int argc, char** argv) {
  static constexpr const char* kUsage = "source [opt] [file]...\n%s\n-h: Display this help\n";
  bool help = want_help(ctx, argc, argv);
  if (help || ctx->opt.ind >= argc) {
    ctx->print(ctx, kUsage, libsh_get_cmd_help("source"));
    return help ? 0 : 1;
  }
  if (ctx->source_depth >= LIBSH_SOURCE_DEPTH_MAX) {
    ctx->print(ctx, "source: nested too deep (at most %d levels)\n", LIBSH_SOURCE_DEPTH_MAX);
    return -1;
  }
  int first = ctx->opt.ind;
  std::unique_ptr<char[]> line(new (std::nothrow) char[LIBSH_LINE_MAX]);
  if (!line) return -1;
  for (int i = first; i < argc; ++i) {
    qv::unique_file f(fopen(argv[i], "re"));
    if (!f) {
      ctx->print(ctx, "open:[%s] error:%s\n", argv[i], strerror(errno));
      return -1;
    }
    ++ctx->source_depth;
    while (fgets(line.get(), static_cast<int>(LIBSH_LINE_MAX), f.get()) != nullptr) {
      (void)libsh_exec_line(ctx, line.get());
      if (ctx->exit_flag != 0) break;
    }
    --ctx->source_depth;
  }
  return 0;
}

int cmd_system(libsh_ctx* ctx, int argc, char** argv, bool shell_cmds) {
  const char* name = shell_cmds ? "system3" : "system2";
  bool help = want_help(ctx, argc, argv);
  if (help || ctx->opt.ind >= argc) {
    ctx->print(ctx, "%s \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n", name, libsh_get_cmd_help(name));
    return help ? 0 : 1;
  }
  char* out = nullptr;
  char* err = nullptr;
  int rc = shell_cmds ? libsh_system3(ctx, argv[ctx->opt.ind], nullptr, &out, &err)
                      : libsh_system2(argv[ctx->opt.ind], &out, &err);
  qv::heap_ptr<char> o(out);
  qv::heap_ptr<char> e(err);
  if (out != nullptr) {
    fputs(out, stdout);
    fflush(stdout);
  }
  if (err != nullptr) {
    fputs(err, stderr);
    fflush(stderr);
  }
  return rc;
}

int cmd_system2(libsh_ctx* ctx, int argc, char** argv) { return cmd_system(ctx, argc, argv, false); }
int cmd_system3(libsh_ctx* ctx, int argc, char** argv) { return cmd_system(ctx, argc, argv, true); }

int cmd_exit(libsh_ctx* ctx, int, char**) {
  ctx->flush(ctx);
  if (g_sh.exit_proc != nullptr) g_sh.exit_proc();
  ctx->exit_flag = 1;
  return 0;
}

int cmd_quit(libsh_ctx* ctx, int, char**) {
  ctx->flush(ctx);
  ctx->exit_flag = 1;
  return 0;
}

int cmd_help(libsh_ctx* ctx, int argc, char** argv) {
  if (argc >= 2) {
    const libsh_cmd* c = libsh_find_cmd(argv[1]);
    if (c != nullptr) {
      char h[] = "-h";
      char* words[] = {argv[1], h, nullptr};
      libsh_opt_reset(&ctx->opt);
      (void)c->handler(ctx, 2, words);
      return 0;
    }
  }
  for (int i = 0; i < g_sh.app_count; ++i) {
    ctx->print(ctx, "%-10s\t%s\n", g_sh.app_cmds[i].name, g_sh.app_cmds[i].help);
  }
  for (const libsh_cmd* c = g_libsh_builtins; c->name != nullptr; ++c) {
    ctx->print(ctx, "%-10s\t%s\n", c->name, c->help);
  }
  ctx->print(ctx, "\nFor more information, type 'help command' for each command.\n");
  ctx->print(ctx, "e.g. help pwd\n");
  return 0;
}

}  // namespace

void libsh_complete_show(const libsh_complete_req* req);
void libsh_complete_set(const libsh_complete_req* req);
void libsh_complete_call(const libsh_complete_req* req);

const libsh_cmd g_libsh_builtins[] = {
    {.name = "show", .handler = cmd_show, .completer = libsh_complete_show, .help = "Show the status of the program"},
    {.name = "set", .handler = cmd_set, .completer = libsh_complete_set, .help = "Set public options"},
    {.name = "call", .handler = cmd_call, .completer = libsh_complete_call, .help = "call application commands"},
    {.name = "pwd", .handler = cmd_pwd, .completer = nullptr, .help = "Print working directory"},
    {.name = "alias", .handler = cmd_alias, .completer = nullptr, .help = "Define or display alias"},
    {.name = "unalias", .handler = cmd_unalias, .completer = nullptr, .help = "Delete the alias set by alias"},
    {.name = "unset", .handler = cmd_unset, .completer = nullptr, .help = "Cancel environment variable"},
    {.name = "echo", .handler = cmd_echo, .completer = nullptr, .help = "Echo the STRING(s) to output"},
    {.name = "env", .handler = cmd_env, .completer = nullptr, .help = "Display all variables"},
    {.name = "source", .handler = cmd_source, .completer = nullptr, .help = "Exec commands from file"},
    {.name = "system2", .handler = cmd_system2, .completer = nullptr, .help = "Execute a shell command"},
    {.name = "system3", .handler = cmd_system3, .completer = nullptr, .help = "Execute a quick shell command"},
    {.name = "exit", .handler = cmd_exit, .completer = nullptr, .help = "Exit the service program"},
    {.name = "quit", .handler = cmd_quit, .completer = nullptr, .help = "Quit the current session"},
    {.name = "help", .handler = cmd_help, .completer = nullptr, .help = "Display this text"},
    {.name = "?", .handler = cmd_help, .completer = nullptr, .help = "Synonym for `help'"},
    {.name = nullptr, .handler = nullptr, .completer = nullptr, .help = nullptr},
};
