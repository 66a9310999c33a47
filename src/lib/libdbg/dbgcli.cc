// The debug shell client: one command at a time, each reply read up to its end-of-command marker.
#include "libdbg/dbgcli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "libdbg/internal/dbg_far_end.h"
#include "libdbg/internal/dbg_refusal.h"
#include "liblog/liblog.h"
#include "libnet/net_connect.h"
#include "libnet/net_handle.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/network/os_socket_owner.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/os/os_util_con.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_url.h"
#include "libpal/app_frame.h"
#include "libsh/libsh.h"

namespace {

constexpr const char* kTag = "dbg";
constexpr int kConnectTimeoutMs = 2000;
constexpr int kReplyTimeoutMs = 60000;
constexpr int kSockBufSize = 10240;
// How long the client takes at most to reach a shell it may talk to: its connects, and the wait
// for the far end to name its owner (while the connection is still being made, or waits in the
// shell's queue).
constexpr int kReachMs = 5000;

// The commands of a line: split at ";" outside single and double quotes, empty ones kept (the
// shell runs the previous line for an empty one). Quotes stay for the shell to remove.
std::vector<std::string> split_commands(const char* line) {
  std::vector<std::string> out(1);
  char quote = 0;
  for (const char* p = line; *p != 0; p++) {
    if (quote != 0) {
      if (*p == quote) quote = 0;
    } else if (*p == '"' || *p == '\'') {
      quote = *p;
    } else if (*p == ';') {
      out.emplace_back();
      continue;
    }
    out.back().push_back(*p);
  }
  return out;
}

// A failure that ends the exchange: logged, and told on standard error in bold red, where the
// "-e" user sees it (that client runs with its console log off). -1.
int fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fail(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  LOGE(kTag, "%s", line);
  (void)os_fprintf_color(stderr, 8, "%s", line);
  return -1;
}

int default_read(void* user, char* buf, int size) {
  const auto* prompt = static_cast<const char*>(user);
  fputs(prompt, stdout);
  fflush(stdout);
  if (fgets(buf, size, stdin) == nullptr) return -1;
  return static_cast<int>(strlen(buf));
}

// A reply is the shell's output, and whoever answers on the port writes it to the user's
// terminal: control bytes other than tab and line break are shown as "?", so no reply can send
// the terminal an escape sequence.
std::string shown(const char* text) {
  std::string out(text);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) c = '?';
  }
  return out;
}

void default_out(void* /*user*/, const char* text) {
  if (text[0] == 0) return;
  fputs(shown(text).c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

struct exchange {
  net_handle* nc;
  dbgcli_param* p;
  const char* prompt;
  bool answered = false;  // a reply has come: a refusal can only be the first
};

// The next line of the interactive session: 0, or -1 at end of input.
int read_line(const exchange& x, char* buf, int size) {
  if (x.p->use_lineedit != 0) {
    // The editor gives 0 for nothing typed; at end of input it waits before returning.
    return libsh_readline(x.prompt, buf, size) >= 0 ? 0 : -1;
  }
  if (x.p->read_proc != nullptr) return x.p->read_proc(x.p->user, buf, size) >= 0 ? 0 : -1;
  return default_read(const_cast<char*>(x.prompt), buf, size) >= 0 ? 0 : -1;
}

// Sends one command and hands its reply on. 1 to go on; 0 to end with *last as the exchange's
// result; a negative failure.
int run_one(exchange& x, std::string cmd, char* reply, int* last) {
  std::unique_ptr<char[]> line(new (std::nothrow) char[cmd.size() + 1]);
  if (!line) return -1;
  memcpy(line.get(), cmd.c_str(), cmd.size() + 1);
  str_trim(line.get());
  if (strcmp(line.get(), "quit") == 0 || strcmp(line.get(), "q") == 0) {
    *last = 0;  // the client's own end: a success, whatever came before
    return 0;
  }
  const int len = static_cast<int>(strlen(line.get())) + 1;  // with its NUL
  int r = net_writen(x.nc, line.get(), len);
  if (r != len) {
    (void)fail("error: execution command failed\n");
    return r < 0 ? r : -1;
  }
  x.nc->read_timeout = x.p->timeout_ms > 0 ? x.p->timeout_ms : kReplyTimeoutMs;
  errp_clear(&x.nc->errp);
  r = net_gets_nul(x.nc, reply, DBGCLI_LINE_MAX + 1);
  LOGV(kTag, "ret=%d\n", r);
  // A connection the shell closed, or that broke while the reply was awaited, reads as nothing,
  // like a time-out; only a time-out leaves the reply to come late.
  const int why = x.nc->errp.code;
  if (r < 0 || (r == 0 && (x.nc->eof != 0 || (why != 0 && why != VERR_TIMEOUT)))) {
    LOGD(kTag, "read command returns error\n");
    (void)fail("error: the debug shell ended the connection before its reply\n");
    return r < 0 ? r : -1;
  }
  *last = r;
  if (r == 0) {
    LOGE(kTag, "read command returns timeout\n");
    return 1;
  }
  const size_t n = strlen(reply);
  if (n > 0 && reply[n - 1] == '\n') reply[n - 1] = 0;
  // The TCP shell refuses a peer it does not serve with one line in place of the first reply:
  // nothing ran, and the run fails with that line as its reason.
  const bool first = !x.answered;
  x.answered = true;
  if (first && dbg_is_refusal(reply)) return fail("%s\n", shown(reply).c_str());
  if (x.p->reply != nullptr) {
    if (str_safecopy(x.p->reply, x.p->reply_size, reply) != 0) return -1;  // strict: emptied
    *last = static_cast<int>(strlen(reply));
    return 0;
  }
  if (x.p->out_proc != nullptr) {
    x.p->out_proc(x.p->user, reply);
  } else {
    default_out(nullptr, reply);
  }
  return 1;
}

// Tells why the exchange does not start, for a refusing result of dbg_far_end_wait.
void tell_refusal(dbg_far_end found, const char* host, unsigned port, uint32_t owner) {
  switch (found) {
    case DBG_FAR_STRANGER:
      (void)fail("error: %s:%u belongs to uid %u, neither root nor this user: nothing sent\n", host,
                 port, static_cast<unsigned>(owner));
      return;
    case DBG_FAR_CLOSED:
      (void)fail(
          "error: %s:%u closed the connection before its owner could be known (a debug "
          "shell closes at once a connection it refuses): nothing sent\n",
          host, port);
      return;
    case DBG_FAR_NOT_TAKEN:
      (void)fail("error: %s:%u did not take the connection within %d ms: nothing sent\n", host,
                 port, kReachMs);
      return;
    case DBG_FAR_UNMADE:
      (void)fail("error: %s:%u did not finish making the connection within %d ms: nothing sent\n",
                 host, port, kReachMs);
      return;
    default:
      (void)fail("error: %s:%u is not a debug shell on this host\n", host, port);
      return;
  }
}

// A connection to host:port whose far end is a socket of root or of this user on this host
// (dbg_far_end.h): nothing is sent before that is known, as another user may have taken the port
// first. All within kReachMs: a connect that times out, or whose far end the kernel dropped
// unmade, is made again while time is left. The socket handle, or 0 with the reason told.
uint64_t reach_shell(const char* host, unsigned port) {
  const uint64_t deadline = os_clock_ms() + kReachMs;
  for (;;) {
    const uint64_t now = os_clock_ms();
    net_connect_opt opt{};
    opt.connect_timeout = static_cast<int32_t>(
        std::min<uint64_t>(kConnectTimeoutMs, deadline > now ? deadline - now : 0));
    opt.buff_size = kSockBufSize;
    pl_errp e{};
    qv::unique_sock own(sock_tcp_connect(host, static_cast<int>(port), &opt, &e));
    if (!own) {
      if (e.code == VERR_TIMEOUT && os_clock_ms() < deadline) continue;
      (void)fail("sock_connect %s:%u error: %s\n", host, port, errp_get_msg(&e));
      return 0;
    }
    uint32_t owner = 0;
    const dbg_far_end found = dbg_far_end_wait(own.get(), deadline, &owner);
    if (found == DBG_FAR_OWNED) return own.release();
    if (found == DBG_FAR_DROPPED) continue;
    tell_refusal(found, host, port, owner);
    return 0;
  }
}

int debug_shell_exec_loop(exchange& x) {
  std::unique_ptr<char[]> reply(new (std::nothrow) char[DBGCLI_LINE_MAX + 1]);
  std::unique_ptr<char[]> typed(new (std::nothrow) char[DBGCLI_LINE_MAX + 1]);
  if (!reply || !typed) return -1;
  const bool interactive = x.p->cmd == nullptr || strcmp(x.p->cmd, "sh") == 0;
  int last = 0;
  if (!interactive) {
    for (std::string& c : split_commands(x.p->cmd)) {
      const int r = run_one(x, std::move(c), reply.get(), &last);
      if (r <= 0) return r < 0 ? r : last;
    }
    return 0;
  }
  for (;;) {
    typed[0] = 0;
    if (read_line(x, typed.get(), DBGCLI_LINE_MAX + 1) != 0) return last;
    for (std::string& c : split_commands(typed.get())) {
      const int r = run_one(x, std::move(c), reply.get(), &last);
      if (r <= 0) return r < 0 ? r : last;
    }
  }
}

}  // namespace

int dbgcli_exec(const char* url, dbgcli_param* p) {
  char buf[URL_BUF_SIZE];
  str_url u;
  if (url == nullptr || p == nullptr || url_parser(&u, buf, sizeof(buf), url) != 0) {
    return fail("url_parse error\n");
  }
  char prompt[128];
  if (p->prompt != nullptr) {
    snprintf(prompt, sizeof(prompt), "%s", p->prompt);
  } else if (g_app.app_name != nullptr) {
    snprintf(prompt, sizeof(prompt), "%.126s>", g_app.app_name);
  } else {
    snprintf(prompt, sizeof(prompt), ">");
  }
  net_handle nc{};
  exchange x{.nc = &nc, .p = p, .prompt = prompt};
  if (strcmp(u.protocol, "tcp") == 0) {
    LOGV(kTag, "ip=%s port=%d cmd=[%s]\n", u.host, u.port, p->cmd != nullptr ? p->cmd : "");
    const uint64_t sock = reach_shell(u.host, static_cast<unsigned>(u.port));
    if (sock == 0) return -1;
    nc.type = NET_SOCKET_TYPE;
    nc.obj.sock = sock;  // net_close closes it
    const int r = pl_border(-1, [&] { return debug_shell_exec_loop(x); });
    (void)net_close(&nc);
    return r;
  }
  if (strcmp(u.protocol, "pipe") == 0) {
    // The pipe's name is the path without its separators; it is never longer than the URL.
    char name[URL_BUF_SIZE];
    size_t n = 0;
    for (const char* c = u.path; *c != 0 && n + 1 < sizeof name; c++) {
      if (*c != '/' && *c != '\\') name[n++] = *c;
    }
    name[n] = 0;
    os_name_pipe_cli* c = os_name_pipe_cli_open(name);
    if (c == nullptr) {
      return fail("os_name_pipe_cli_open [%s] error: %s\n", name, os_errno_str());
    }
    nc.type = NET_PIPE_CLI_TYPE;
    nc.obj.ptr = c;
    const int r = pl_border(-1, [&] { return debug_shell_exec_loop(x); });
    (void)net_close(&nc);
    os_name_pipe_cli_close(c);
    return r;
  }
  return fail("not supprot [%s]\n", u.protocol);
}

int dbgcli_exec_cmd(const char* url, const char* cmd, char* reply, size_t size) {
  dbgcli_param p{};
  p.cmd = cmd;
  p.reply = reply;
  p.reply_size = reply != nullptr ? size : 0;
  return dbgcli_exec(url, &p);
}

int dbgcli_connet_cmd(const char* pipe_name, int port, const char* cmd) {
  char url[URL_BUF_SIZE];
  if (pipe_name != nullptr && pipe_name[0] != 0) {
    snprintf(url, sizeof(url), "pipe://./%s", pipe_name);
  } else if (port != 0) {
    snprintf(url, sizeof(url), "tcp://127.0.0.1:%d", port);
  } else {
    (void)os_fprintf_color(stderr, 8, "error: No debugging interface defined");
    return -1;
  }
  return dbgcli_exec_cmd(url, cmd, nullptr, 0);
}
