// The TCP and named-pipe debug shell servers.
#include "libdbg/dbgsrv.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libdbg/internal/dbg_refusal.h"
#include "libdbg/internal/dbg_sock_owner.h"
#include "liblog/liblog.h"
#include "libnet/net_connect.h"
#include "libnet/net_server.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/network/os_socket_owner.h"
#include "libpal/os/os_name_pipe.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_url.h"
#include "libsh/libsh.h"

namespace {

constexpr const char* kTag = "dbg";
constexpr const char* kLoopback = "127.0.0.1;::1";
constexpr int kStopWaitMs = 1000;

enum : uint32_t { kKindTcp = 0, kKindPipe = 1 };

// One TCP session: the library's connection header first, then the session.
struct netsh_conn {
  sock_tcp_conn base;
  libsh_ctx sh;
};

}  // namespace

struct dbgsrv {
  uint32_t kind;
  int32_t port;                 // TCP: the port bound
  sock_tcp_ctx* tcp = nullptr;  // TCP: the connection server "netsh_srv"
  sock_server* listener = nullptr;
  // Pipe: the session, its handle over the FIFO pair and its thread.
  libsh_ctx sh;
  net_handle nc;
  os_name_pipe_srv* pipe = nullptr;
  char name[256];
  os_thread* thread = nullptr;
  std::atomic<int> keep_wfd{-1};  // our own writer of the command FIFO
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

namespace {

// The server whose session runs on the calling thread, if any.
thread_local const void* t_session_of = nullptr;

qv::mutex g_lock;  // the daemon's TCP debug shell
dbgsrv* g_tcp GUARDED_BY(g_lock) = nullptr;

long netsh_srv_thread(void* arg) {
  auto* c = static_cast<netsh_conn*>(arg);
  t_session_of = c->base.tctx;
  LOGV(kTag, "==>\n");
  if (libsh_loop_ctx_init(&c->sh, &c->base.nc, NET_MODE, nullptr) == 0) {
    (void)libsh_loop_imp(&c->sh);
  }
  sock_tcp_ctx* tctx = c->base.tctx;
  sock_tcp_ctx_close(tctx, &c->base);  // c is gone after this
  LOGV(kTag, "<==\n");
  return 0;
}

// The shell has no login of its own: only a connection made on this host by root or by the
// daemon's own user gets a session. Who made the connection is the owner of its far end in the
// kernel's socket table, named only while a process holds that socket: a peer that is not on a
// loopback address, whose socket cannot be found, or whose socket no process holds (its owner
// closed it at once, whatever uid the kernel lists it with) is refused like any other. why (size
// bytes) says what was refused.
bool peer_allowed(uint64_t sock, char* why, size_t size) {
  os_ipaddr peer{};
  uint32_t uid = 0;
  char text[OS_IPADDR_CSTR_MAXN] = "?";
  const int found = dbg_tcp_peer_uid(sock, &uid, &peer);
  if (os_ipaddr_cstr(&peer, text, sizeof(text)) == nullptr) snprintf(text, sizeof(text), "?");
  if (!dbg_addr_is_loopback(&peer)) {
    snprintf(why, size, "%s is not a loopback address", text);
    return false;
  }
  if (found == 1) {
    snprintf(why, size, "the socket of %s has been closed by its owner", text);
    return false;
  }
  if (found == 2) {
    snprintf(why, size, "the socket of %s is held by no process", text);
    return false;
  }
  if (found != 0) {
    snprintf(why, size, "the socket of %s is not in the kernel's socket table", text);
    return false;
  }
  if (uid != 0 && uid != static_cast<uint32_t>(geteuid())) {
    snprintf(why, size, "the connection from %s belongs to uid %u", text, uid);
    return false;
  }
  return true;
}

// Sends line (len bytes, its end-of-command marker included) in place of a session; the caller
// closes the socket. What the peer sent already is read and dropped (never run): a close with
// unread input would reset the connection and could take the line away from the peer before it
// reads it.
void send_refusal(uint64_t sock, const char* line, size_t len) {
  (void)sock_send(sock, line, len);
  char drop[4096];
  for (int total = 0, n = 0; total < 65536 && (n = sock_recv(sock, drop, sizeof(drop))) > 0;) {
    total += n;
  }
}

// The line for a peer the shell does not serve: why, and how to reach the shell.
void refuse(uint64_t sock, const char* why) {
  char line[512];
  const int n = snprintf(line, sizeof(line),
                         "%s%s; it serves only root and uid %u on this host: connect as root on "
                         "the host, or use the named pipe shell\r\n",
                         DBG_REFUSED_PREFIX, why, static_cast<unsigned>(geteuid()));
  const size_t len = n > 0 && static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) + 1
                                                                     : sizeof(line);
  line[len - 1] = '\0';
  send_refusal(sock, line, len);
}

int accept_proc(uint64_t accepted, os_ipaddr* /*peer*/, void* user) {
  auto* s = static_cast<dbgsrv*>(user);
  qv::unique_sock own(accepted);
  const uint64_t sock = own.get();
  char why[256];
  if (!peer_allowed(sock, why, sizeof(why))) {
    LOGW(kTag, "debug shell refused: %s\n", why);
    refuse(sock, why);
    return -1;
  }
  if (sock_tcp_ctx_count(s->tcp) >= DBG_SHELL_MAX_SESSIONS) {
    char busy[64];
    const int n = snprintf(busy, sizeof busy, "%s\r\n", DBG_BUSY_LINE);
    LOGW(kTag, "too many sessions [max=%d]\n", DBG_SHELL_MAX_SESSIONS);
    send_refusal(sock, busy, static_cast<size_t>(n) + 1);
    return -1;
  }
  if (sock_tcp_ctx_open(s->tcp, sock) == nullptr) {
    LOGE(kTag, " malloc_ctx error\n");
    return -1;
  }
  (void)own.release();  // the session owns it now
  return 0;
}

dbgsrv* tcp_open(const char* addr, int port) {
  auto* s = new (std::nothrow) dbgsrv();
  if (s == nullptr) return nullptr;
  s->kind = kKindTcp;
  sock_tcp_param p{.name = "netsh_srv",
                   .ctx_size = static_cast<int32_t>(sizeof(netsh_conn)),
                   .exit_cb = nullptr,
                   .thread_proc = netsh_srv_thread};
  s->tcp = sock_tcp_ctx_init(&p);
  if (s->tcp == nullptr) {
    delete s;
    return nullptr;
  }
  sock_bind_opt opt{};
  opt.name = "netsh";
  opt.log = 1;
  opt.reuse = 1;
  opt.accept_cb = accept_proc;
  opt.user = s;
  const char* addrs = addr != nullptr && addr[0] != 0 ? addr : kLoopback;
  s->listener = sock_tcp_server_bind(addrs, port, &opt);
  if (s->listener == nullptr) {
    LOGE(kTag, "bind [%s]:%d error: %s\n", addrs, port, errp_get_msg(&opt.errp));
    sock_tcp_ctx_exit(s->tcp);
    delete s;
    return nullptr;
  }
  s->port = opt.port;
  return s;
}

// Keeps a writer of the command FIFO open in the server itself, so that a client closing its
// end is no end of input and the next client finds a reader at once. The writer is opened
// through the descriptor just checked by the pipe layer, never by name again.
void keep_command_fifo(dbgsrv* s) {
  char self[64];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", s->pipe->rfd);
  const int fd = open(self, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat a {
  }, b{};
  if (fd >= 0 && fstat(fd, &a) == 0 && fstat(s->pipe->rfd, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino) {
    s->keep_wfd.store(fd);
    return;
  }
  LOG_AT(LV_ERR | LOG_F_ERRNO, kTag, "open [%s] for writing error: ", s->pipe->req_path);
  if (fd >= 0) (void)close(fd);
}

long pipe_srv_thread(void* arg) {
  auto* s = static_cast<dbgsrv*>(arg);
  t_session_of = s;
  LOGD(kTag, "==>\n");
  if (s->pipe == nullptr) {
    (void)libsh_loop_imp(&s->sh);
  } else if (!s->stop.load() && os_name_pipe_srv_wait_connect(s->pipe) == 0) {
    // The first client has come (the open waits for it).
    keep_command_fifo(s);
    if (!s->stop.load()) (void)libsh_loop_imp(&s->sh);
  }
  LOGD(kTag, "<==\n");
  s->done.store(true);
  return 0;
}

dbgsrv* pipe_open(const char* path) {
  auto* s = new (std::nothrow) dbgsrv();
  if (s == nullptr) return nullptr;
  s->kind = kKindPipe;
  size_t n = 0;
  for (const char* p = path; *p != 0 && n + 1 < sizeof(s->name); p++) {
    if (*p != '/' && *p != '\\') s->name[n++] = *p;
  }
  s->name[n] = 0;
  uint32_t mode = STDIO_MODE;
  if (strcmp(s->name, "stdio") != 0) {
    s->pipe = os_name_pipe_srv_open(s->name);
    if (s->pipe == nullptr) {
      LOG_AT(LV_ERR | LOG_F_ERRNO, kTag, "os_name_pipe_srv_open [%s] error: ", s->name);
      delete s;
      return nullptr;
    }
    mode = PIPE_MODE;
  }
  if (libsh_loop_ctx_init(&s->sh, &s->nc, mode, s->pipe) != 0) {
    os_name_pipe_srv_close(s->pipe);
    delete s;
    return nullptr;
  }
  s->thread = os_thread_init("pipe_srv", pipe_srv_thread, s, 0);
  if (s->thread == nullptr) {
    os_name_pipe_srv_close(s->pipe);
    delete s;
    return nullptr;
  }
  return s;
}

// Wakes the pipe session so that it sees its stop: before the first client by connecting as one,
// afterwards by one "quit" line through our own writer of the command FIFO.
void pipe_wake(dbgsrv* s) {
  static constexpr char kQuit[] = "quit";
  bool sent = false;
  const uint64_t start = os_clock_ms();
  while (!s->done.load() && os_clock_ms() - start < static_cast<uint64_t>(kStopWaitMs)) {
    const int w = s->keep_wfd.load();
    if (w >= 0) {
      if (!sent) sent = write(w, kQuit, sizeof(kQuit)) == static_cast<ssize_t>(sizeof(kQuit));
    } else if (s->pipe != nullptr) {
      if (os_name_pipe_cli* c = os_name_pipe_cli_open(s->name)) os_name_pipe_cli_close(c);
    }
    os_sleep_ms(10);
  }
}

int pipe_close(dbgsrv* s) {
  s->stop.store(true);
  s->sh.exit_flag = 1;
  pipe_wake(s);
  if (os_thread_wait_kill_exit(s->thread, kStopWaitMs, nullptr) != 0) {
    // Still inside a command: the thread keeps its record, which is never freed under it.
    LOGE(kTag, "pipe_srv [%s] did not stop\n", s->name);
    return 0;
  }
  const int w = s->keep_wfd.exchange(-1);
  if (w >= 0) (void)close(w);
  os_name_pipe_srv_close(s->pipe);
  delete s;
  return 0;
}

}  // namespace

int debug_shell_server_init(const char* addr, int port) {
  const qv::lock g(g_lock);
  if (g_tcp != nullptr) {
    LOGE(kTag, "debug shell already runs on port %d\n", g_tcp->port);
    return -1;
  }
  g_tcp = tcp_open(addr, port);
  return g_tcp != nullptr ? 0 : -1;
}

int debug_shell_server_port() {
  const qv::lock g(g_lock);
  return g_tcp != nullptr ? g_tcp->port : 0;
}

int debug_shell_server_exit() {
  const qv::lock g(g_lock);
  if (g_tcp == nullptr) return 0;
  if (dbgsrv_close(g_tcp) != 0) return -1;
  g_tcp = nullptr;
  return 0;
}

dbgsrv* dbgsrv_open(const char* url) {
  char buf[URL_BUF_SIZE];
  str_url u;
  if (url == nullptr || url_parser(&u, buf, sizeof(buf), url) != 0) {
    LOGE(kTag, "url_parse error\n");
    return nullptr;
  }
  if (strcmp(u.protocol, "tcp") == 0) return tcp_open(u.host, u.port);
  if (strcmp(u.protocol, "pipe") == 0) return pipe_open(u.path);
  LOGE(kTag, "not supprot [%s]", u.protocol);
  return nullptr;
}

int dbgsrv_port(const dbgsrv* s) {
  return s != nullptr && s->kind == kKindTcp ? s->port : 0;
}

int dbgsrv_close(dbgsrv* s) {
  if (s == nullptr) return -1;
  const void* self = s->kind == kKindTcp ? static_cast<const void*>(s->tcp) : s;
  if (t_session_of == self) {
    // A session waiting for its own end would never return.
    LOGE(kTag, "a debug shell cannot be stopped from its own session\n");
    return -1;
  }
  switch (s->kind) {
    case kKindTcp:
      sock_server_free(s->listener);
      sock_tcp_ctx_exit(s->tcp);
      delete s;
      return 0;
    case kKindPipe:
      return pipe_close(s);
    default:
      LOGE(kTag, "invalid type=%d", static_cast<int>(s->kind));
      return -1;
  }
}
