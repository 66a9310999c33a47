// Session loops: the console, TCP and named-pipe sessions read one line at a time and write the
// output with CR LF line ends, one end-of-command marker (a NUL byte) after every line.
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "libnet/net_handle.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/string/str_conv_repl.h"
#include "libpal/string/str_tool.h"
#include "liblog/liblog.h"
#include "lineedit/lineedit.h"
#include "libsh/internal/libsh_int.h"
#include "libsh/libsh.h"

namespace {

// Writes a text piece to the connection: "\n" as "\r\n", blanks at the end dropped.
int loop_write_text(libsh_ctx* ctx, const char* text) {
  char* crlf = str_relace(text, "\n", "\r\n");
  if (crlf == nullptr) {
    LOGD(LIBSH_TAG, "str_relace return failed\n");
    return -1;
  }
  str_rtrim_blank(crlf);
  int n = static_cast<int>(strlen(crlf));
  int rc = n > 0 ? net_write(static_cast<net_handle*>(ctx->conn), crlf, n) : 0;
  os_free(crlf);
  return rc;
}

int loop_print(libsh_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int loop_print(libsh_ctx* ctx, const char* fmt, ...) {
  std::unique_ptr<char[]> b(new (std::nothrow) char[LIBSH_READ_MAX]);
  if (!b) return -1;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(b.get(), LIBSH_READ_MAX, fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  return loop_write_text(ctx, b.get());
}

int loop_write(libsh_ctx* ctx, const char* text, int /*len: the text ends at its NUL*/) {
  return loop_write_text(ctx, text);
}

int loop_flush(libsh_ctx* ctx) {
  ++ctx->flushes;
  return net_put_nul(static_cast<net_handle*>(ctx->conn));
}

// The console's next line: the next field of the "-x" text, or a line from the editor. Without
// fields left the program stops (exit hook, then status 0).
int stdio_read(char* buf, int size) {
  if (g_sh.x_cmds != nullptr) {
    if (str_get_field(g_sh.x_cmds, ";", g_sh.x_counter, buf, static_cast<size_t>(size)) == nullptr) {
      if (g_sh.exit_proc != nullptr) g_sh.exit_proc();
      exit(0);
    }
    ++g_sh.x_counter;
    return static_cast<int>(strlen(buf));
  }
  const char* prompt = g_sh.prompt[0] != 0 ? g_sh.prompt : ">";
  return libsh_readline(prompt, buf, size);
}

}  // namespace

int libsh_readline(const char* prompt, char* buf, int size) {
  if (!g_sh.inited) (void)libsh_init(nullptr);
  if (lineedit_readline(prompt, buf, size) == nullptr) {
    // End of input returns at once on every call; wait a while so the console loop never spins.
    if (errno != E2BIG && errno != EAGAIN && feof(stdin) != 0) os_sleep_ms(1000);
    buf[0] = 0;
    return 0;
  }
  return static_cast<int>(strlen(buf));
}

int libsh_loop_ctx_init(libsh_ctx* ctx, net_handle* nc, uint32_t mode, void* obj) {
  uint32_t kind;
  switch (mode) {
    case STDIO_MODE: kind = NET_STDIO_TYPE; break;
    case NET_MODE: kind = NET_SOCKET_TYPE; break;
    case PIPE_MODE: kind = NET_PIPE_SRV_TYPE; break;
    default:
      LOGE(LIBSH_TAG, "mode=%d invalid\n", static_cast<int>(mode));
      return -1;
  }
  ctx->mode = mode;
  nc->read_timeout = 1000;
  nc->type = kind;
  if (mode == NET_MODE) {
    if (obj != nullptr) nc->obj.sock = reinterpret_cast<uint64_t>(obj);
  } else {
    nc->obj.ptr = obj;
  }
  if (mode == STDIO_MODE && g_sh.x_cmds == nullptr) {
    os_sleep_ms(300);
    fputs("\nType `help` to learn how to use prompt\n", stdout);
    fflush(stdout);
  }
  ctx->conn = nc;
  ctx->exit_flag = 0;
  ctx->print = loop_print;
  ctx->write = loop_write;
  ctx->flush = loop_flush;
  libsh_opt_reset(&ctx->opt);
  return 0;
}

int libsh_loop_imp(libsh_ctx* ctx) {
  static constexpr const char* kNames[] = {"STDIO_MODE ==>\n", "NET_MODE ==>\n", nullptr,
                                           "PIPE_MODE ==>\n"};
  if (ctx->mode > PIPE_MODE || kNames[ctx->mode] == nullptr) return -1;
  LOGV(LIBSH_TAG, "%s", kNames[ctx->mode]);
  auto* nc = static_cast<net_handle*>(ctx->conn);
  std::unique_ptr<char[]> line(new (std::nothrow) char[LIBSH_READ_MAX]);
  if (!line) return -1;
  while (ctx->exit_flag == 0) {
    memset(line.get(), 0, LIBSH_READ_MAX);
    int n;
    if (ctx->mode == STDIO_MODE) {
      n = stdio_read(line.get(), static_cast<int>(LIBSH_READ_MAX) - 1);
    } else {
      n = net_gets(nc, line.get(), static_cast<int>(LIBSH_READ_MAX));
    }
    if (n != 0 && line[0] != 0) LOGV(LIBSH_TAG, "ret=%d cmd=[%s]\n", n, line.get());
    if (n < 0) {
      LOGV(LIBSH_TAG, "gets return failed break\n");
      (void)net_close(nc);
      return 0;
    }
    if (n == 0) continue;
    str_trim(line.get());
    if (ctx->mode == STDIO_MODE && strcmp(line.get(), "q") == 0) strcpy(line.get(), "e");
    uint32_t before = ctx->flushes;
    (void)libsh_exec_line(ctx, line.get());
    // A line that ran no command (an assignment, a comment) still answers with its marker, so a
    // client waiting for the reply is not left hanging.
    if (ctx->flushes == before) ctx->flush(ctx);
  }
  LOGV(LIBSH_TAG, "ctx.exit_flag break\n");
  (void)net_close(nc);
  return 0;
}

int libsh_loop(uint32_t mode, void* obj) {
  std::unique_ptr<libsh_ctx> ctx(new (std::nothrow) libsh_ctx);
  std::unique_ptr<net_handle> nc(new (std::nothrow) net_handle());
  if (!ctx || !nc) return -1;
  memset(ctx.get(), 0, sizeof(libsh_ctx));
  if (libsh_loop_ctx_init(ctx.get(), nc.get(), mode, obj) != 0) return -1;
  return libsh_loop_imp(ctx.get());
}

int libsh_stdio_loop() { return libsh_loop(STDIO_MODE, nullptr); }

int libsh_stdio_loop_cmds(const char* cmds) {
  if (cmds != nullptr && cmds[0] != 0) g_sh.x_cmds = cmds;
  return libsh_stdio_loop();
}

int libsh_pipe_loop(const char* name) {
  os_name_pipe_srv* srv = os_name_pipe_srv_open(name);
  if (srv == nullptr) {
    LOGE(LIBSH_TAG, "os_name_pipe_srv_open [%s] error: %s\n", name, strerror(errno));
    return -1;
  }
  int rc = libsh_loop(PIPE_MODE, srv);
  os_name_pipe_srv_close(srv);
  return rc;
}

int libsh_pipe_disconnect() {
  (void)os_name_pipe_srv_disconnect(nullptr);
  return 0;
}

int libsh_exec_args(int argc, char** argv) {
  std::unique_ptr<libsh_ctx> ctx(new (std::nothrow) libsh_ctx);
  std::unique_ptr<net_handle> nc(new (std::nothrow) net_handle());
  if (!ctx || !nc) return -1;
  memset(ctx.get(), 0, sizeof(libsh_ctx));
  g_sh.x_cmds = "";
  if (libsh_loop_ctx_init(ctx.get(), nc.get(), STDIO_MODE, nullptr) != 0) return -1;
  return libsh_dispatch(ctx.get(), argc, argv);
}
