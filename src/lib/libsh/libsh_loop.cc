// Session loops: the console, TCP and named-pipe sessions read one line at a time and write the
// output with CR LF line ends, one end-of-command marker (a NUL byte) after every line; and the
// console session's stop.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "libnet/net_handle.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/string/str_conv_repl.h"
#include "libpal/string/str_tool.h"
#include "liblog/liblog.h"
#include "lineedit/lineedit.h"
#include "libsh/internal/libsh_int.h"
#include "libsh/libsh.h"

namespace {

// The console session's stop. A session counts itself live for its whole run; a stop asked once
// holds for the rest of the process (no console starts after it), and its wake-up is a byte on
// a pipe that the session's wait for input watches beside its standard input. Never destroyed:
// a session that did not end keeps using it.
struct console_state {
  qv::mutex mu;
  std::condition_variable changed;
  bool stop GUARDED_BY(mu) = false;
  int live GUARDED_BY(mu) = 0;
  uint32_t tid GUARDED_BY(mu) = 0;  // the thread running the session
  int wake[2] GUARDED_BY(mu) = {-1, -1};
};

console_state& console() {
  static auto* c = new console_state;
  return *c;
}

bool console_stop_asked() {
  console_state& c = console();
  const qv::lock lock(c.mu);
  return c.stop;
}

// The line editor's wait before it reads input, whatever standard input is (a terminal, a pipe
// that stays open and silent, a file): until it has something to read (true) or the stop is
// asked (false).
bool console_wait_input() {
  console_state& c = console();
  int wake = -1;
  {
    const qv::lock lock(c.mu);
    if (c.stop) return false;
    wake = c.wake[0];
  }
  if (wake < 0) return true;
  for (;;) {
    pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {wake, POLLIN, 0}};
    const int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[1].revents != 0) return !console_stop_asked();
    return true;
  }
}

// At the end of standard input nothing more will come: the session waits for the stop.
void console_wait_stop() {
  console_state& c = console();
  qv::lock lock(c.mu);
  c.changed.wait(lock.std_lock(), [&] {
    c.mu.assert_held();
    return c.stop;
  });
}

// Counts the calling thread's session in, unless a stop was asked (false), and has the line
// editor wait for the stop beside its input.
bool console_enter() {
  console_state& c = console();
  const qv::lock lock(c.mu);
  if (c.stop) return false;
  if (c.wake[0] < 0 && pipe2(c.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    c.wake[0] = c.wake[1] = -1;  // without it a stop still ends the session at its next line
  }
  ++c.live;
  c.tid = os_gettid();
  lineedit_set_input_wait(console_wait_input);
  return true;
}

void console_leave() {
  lineedit_set_input_wait(nullptr);
  console_state& c = console();
  const qv::lock lock(c.mu);
  --c.live;
  c.tid = 0;
  c.changed.notify_all();
}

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
  // The stop ends the session at a line's start; the editor's wait for input ends with it too.
  if (console_stop_asked()) {
    LOGV(LIBSH_TAG, "console stopped\n");
    return -1;
  }
  if (!g_sh.inited && !g_sh.exited) (void)libsh_init(nullptr);
  const char* prompt = g_sh.prompt[0] != 0 ? g_sh.prompt : ">";
  if (lineedit_readline(prompt, buf, size) != nullptr) return static_cast<int>(strlen(buf));
  buf[0] = 0;
  if (console_stop_asked()) {
    LOGV(LIBSH_TAG, "console stopped\n");
    return -1;
  }
  if (errno != E2BIG && errno != EAGAIN && feof(stdin) != 0) {
    console_wait_stop();
    LOGV(LIBSH_TAG, "console stopped at the end of its input\n");
    return -1;
  }
  return 0;
}

}  // namespace

int libsh_readline(const char* prompt, char* buf, int size) {
  // Set up on first use, never again once libsh_exit has taken the state down.
  if (!g_sh.inited && !g_sh.exited) (void)libsh_init(nullptr);
  if (lineedit_readline(prompt, buf, size) == nullptr) {
    // End of input returns at once on every call; wait a while so the console loop never spins.
    if (errno != E2BIG && errno != EAGAIN && feof(stdin) != 0) os_sleep_ms(1000);
    buf[0] = 0;
    return 0;
  }
  return static_cast<int>(strlen(buf));
}

int libsh_stdio_stop(int wait_ms) {
  console_state& c = console();
  qv::lock lock(c.mu);
  c.stop = true;
  if (c.wake[1] >= 0) {
    const char b = 's';
    (void)!write(c.wake[1], &b, 1);
  }
  c.changed.notify_all();
  // The console's own thread cannot wait for itself.
  if (c.live > 0 && c.tid == os_gettid()) return -1;
  const bool gone = qv::wait_ms(c.changed, lock, wait_ms, [&] {
    c.mu.assert_held();
    return c.live == 0;
  });
  if (!gone) LOGW(LIBSH_TAG, "the console session did not end within %d ms\n", wait_ms);
  return gone ? 0 : -1;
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
  // A console session counts itself in before it reads any of the shell's state, so a stop
  // that finds none running knows that none will touch that state again.
  if (mode == STDIO_MODE && !console_enter()) {
    LOGV(LIBSH_TAG, "console not started: the shell is stopping\n");
    return -1;
  }
  struct leave_guard {
    bool on;
    ~leave_guard() {
      if (on) console_leave();
    }
  } leave{mode == STDIO_MODE};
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
