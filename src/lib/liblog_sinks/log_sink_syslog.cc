// The syslog sink: BSD syslog messages ("<PRI>time host tag[pid]: line") over UDP or TCP. The
// connection is made at the first line, never blocking the logger: the host name is looked up on a
// resolver thread (a dead name server would otherwise hold every logging thread on the logger's
// lock), then a non-blocking connect that is waited for only briefly, checked again at later lines
// while it is in progress, and a growing pause after each failed try, during which lines are
// dropped. Lines are never queued.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "liblog/internal/log_ctx.h"
#include "liblog_sinks/log_sink_int.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_url.h"

// One address of the syslog host for one socket type.
struct syslog_target {
  bool ok = false;
  int family = 0;
  int type = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The addresses of the syslog host, found by one lookup: at once for a numeric address and port,
// else on a resolver thread of its own, so that a slow name server never holds up the logger. The
// sink and the thread share it; the side that lets go last frees it. The thread writes the
// addresses before it sets done under mu; the sink reads them only once done is set.
struct log_syslog_lookup {
  std::atomic<int> refs{1};
  qv::mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = -1;  // 0 when every address the transport needs resolved
  char host[8192] = {};
  char port[16] = {};  // empty: the service default
  int transport = 0;
  syslog_target udp;
  syslog_target tcp;
};

namespace {

// How long a connect is waited for inside the log call, how long one in progress is kept, and the
// pauses after failed tries.
constexpr int kConnectWaitMs = 50;
constexpr int64_t kPendingMs = 3000;
constexpr int kBackoffFirstMs = 500;
constexpr int kBackoffMaxMs = 30000;
// How long a TCP send may wait for room for the rest of a message.
constexpr int kSendWaitMs = 100;

struct name_code {
  const char* name;
  int code;
};

// The standard syslog facility and priority names.
constexpr name_code kFacilities[] = {
    {"auth", 32},     {"authpriv", 80}, {"cron", 72},    {"daemon", 24},  {"ftp", 88},
    {"kern", 0},      {"lpr", 48},      {"mail", 16},    {"mark", 192},   {"news", 56},
    {"security", 32}, {"syslog", 40},   {"user", 8},     {"uucp", 64},    {"local0", 128},
    {"local1", 136},  {"local2", 144},  {"local3", 152}, {"local4", 160}, {"local5", 168},
    {"local6", 176},  {"local7", 184},
};
constexpr name_code kPriorities[] = {
    {"alert", 1}, {"crit", 2},  {"debug", 7},  {"emerg", 0}, {"err", 3},  {"error", 3},
    {"info", 6},  {"none", 16}, {"notice", 5}, {"panic", 0}, {"warn", 4}, {"warning", 4},
};
// Priority names by log level 0..8.
constexpr const char* kLevelPriority[] = {"panic",  "alert", "crit",  "error", "warn",
                                          "notice", "info",  "debug", "debug"};

// The code of a name (ASCII case ignored) or of a decimal number that is a table value; -1.
template <size_t N>
int lookup(const name_code (&table)[N], const char* name) {
  if (*name != '\0' && std::strspn(name, "0123456789") == std::strlen(name)) {
    const long v = std::strtol(name, nullptr, 10);
    for (const name_code& e : table) {
      if (e.code == v) return e.code;
    }
    return -1;
  }
  for (const name_code& e : table) {
    if (strcasecmp(e.name, name) == 0) return e.code;
  }
  return -1;
}

std::atomic<syslog_resolver_fn> g_resolver{nullptr};

int resolve(const char* host, const char* service, const addrinfo* hints, addrinfo** res) {
  const syslog_resolver_fn fn = g_resolver.load(std::memory_order_acquire);
  return fn != nullptr ? fn(host, service, hints, res) : getaddrinfo(host, service, hints, res);
}

char g_host[128];
std::once_flag g_host_once;

const char* host_name() {
  std::call_once(g_host_once, [] {
    if (gethostname(g_host, sizeof(g_host)) != 0) g_host[0] = '\0';
    g_host[sizeof(g_host) - 1] = '\0';
    if (g_host[0] == '\0' || std::strcmp(g_host, "(none)") == 0) {
      std::snprintf(g_host, sizeof(g_host), "unknown");
    }
  });
  return g_host;
}

// Waits up to ms for a connect in progress on fd: 1 connected, 0 still in progress, -1 failed.
int connect_done(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  const int r = poll(&p, 1, ms);
  if (r == 0) return 0;
  if (r < 0) return errno == EINTR ? 0 : -1;
  int err = 0;
  socklen_t elen = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) return -1;
  return 1;
}

// Opens a non-blocking socket of the target's type and connects it, waiting up to wait_ms for a
// connect in progress; the descriptor (*pending := 1 while the connect is still in progress) or -1.
int connect_target(const syslog_target& t, int wait_ms, int* pending) {
  qv::unique_fd fd(socket(t.family, t.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -1;
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0) {
    *pending = 0;
    return fd.release();
  }
  if (errno == EINPROGRESS) {
    const int d = connect_done(fd.get(), wait_ms);
    if (d >= 0) {
      *pending = d == 0 ? 1 : 0;
      return fd.release();
    }
  }
  return -1;
}

// Resolves one socket type's address (the first one the lookup gives) into t: the port text, or
// the service with its standard port as fallback. With flags AI_NUMERICHOST | AI_NUMERICSERV
// nothing is asked of a name server and a failure is not reported. True when resolved.
bool resolve_target(const log_syslog_lookup* l, const char* service, const char* fallback, int type,
                    int flags, syslog_target* t) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const bool quiet = flags != 0;
  const char* svc = l->port[0] != '\0' ? l->port : service;
  int rc = quiet ? getaddrinfo(l->host, svc, &hints, &res) : resolve(l->host, svc, &hints, &res);
  if (rc == EAI_SERVICE && l->port[0] == '\0' && !quiet) {
    // A host without that service in its services table still gets the standard port.
    svc = fallback;
    rc = resolve(l->host, svc, &hints, &res);
  }
  if (rc != 0 || res == nullptr) {
    if (!quiet) std::fprintf(stderr, "failed to resolve name %s port %s\n", l->host, svc);
    return false;
  }
  t->ok = res->ai_addrlen <= sizeof(t->addr);
  if (t->ok) {
    t->family = res->ai_family;
    t->type = type;
    std::memcpy(&t->addr, res->ai_addr, res->ai_addrlen);
    t->len = res->ai_addrlen;
  }
  freeaddrinfo(res);
  return t->ok;
}

// Resolves the addresses the transport names, UDP first; a name that does not resolve ends the
// lookup. 0, or -1.
int resolve_all(log_syslog_lookup* l, int flags) {
  if ((l->transport & LOG_SYSLOG_UDP) &&
      !resolve_target(l, "syslog", "514", SOCK_DGRAM, flags, &l->udp)) {
    return -1;
  }
  if ((l->transport & LOG_SYSLOG_TCP) &&
      !resolve_target(l, "syslog-conn", "601", SOCK_STREAM, flags, &l->tcp)) {
    return -1;
  }
  return 0;
}

// Connects to the resolved addresses: UDP first when the transport holds 2, then TCP when it holds
// 4. The descriptor, or -1 (the reason on standard error).
int open_targets(const log_syslog_lookup* l, int wait_ms, int* pending) {
  *pending = 0;
  int fd = -1;
  if ((l->transport & LOG_SYSLOG_UDP) && l->udp.ok) fd = connect_target(l->udp, wait_ms, pending);
  if (fd < 0 && (l->transport & LOG_SYSLOG_TCP) && l->tcp.ok) {
    fd = connect_target(l->tcp, wait_ms, pending);
  }
  if (fd < 0) std::fprintf(stderr, "failed to connect to %s port %s\n", l->host, l->port);
  return fd;
}

void release(log_syslog_lookup* l) {
  if (l != nullptr && l->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete l;
}

// The resolver thread: one lookup, then the result for the sink.
long resolver_main(void* arg) {
  auto* l = static_cast<log_syslog_lookup*>(arg);
  const int rc = resolve_all(l, 0);
  {
    const qv::lock lk(l->mu);
    l->rc = rc;
    l->done = true;
  }
  l->cv.notify_all();
  release(l);
  return 0;
}

// Starts the lookup of the sink's host: at once for a numeric address and port, else on a resolver
// thread of its own, which is waited for at most kConnectWaitMs. NULL when it cannot be started.
log_syslog_lookup* start_lookup(const log_syslog_sink* y) {
  auto* l = new (std::nothrow) log_syslog_lookup;
  if (l == nullptr) return nullptr;
  std::snprintf(l->host, sizeof(l->host), "%s", y->host);
  if (y->port != 0) std::snprintf(l->port, sizeof(l->port), "%d", y->port);
  l->transport = y->transport;
  if (l->port[0] != '\0' && resolve_all(l, AI_NUMERICHOST | AI_NUMERICSERV) == 0) {
    const qv::lock lk(l->mu);  // not shared yet: taken for the annotations' sake
    l->rc = 0;
    l->done = true;
    return l;
  }
  l->udp = syslog_target{};
  l->tcp = syslog_target{};
  l->refs.store(2, std::memory_order_relaxed);
  os_thread* th = os_thread_init2("syslogdns", resolver_main, l, 0, nullptr);
  if (th == nullptr) {
    delete l;
    return nullptr;
  }
  (void)os_thread_exit(th);
  qv::lock lk(l->mu);
  (void)l->cv.wait_for(lk.std_lock(), std::chrono::milliseconds(kConnectWaitMs), [l] {
    l->mu.assert_held();
    return l->done;
  });
  return l;
}

// The state of the sink's lookup, starting one when it has none: 1 resolved, 0 still running, -1
// failed.
int lookup_state(log_syslog_sink* y) {
  if (y->lookup == nullptr) {
    y->lookup = start_lookup(y);
    if (y->lookup == nullptr) return -1;
  }
  const qv::lock lk(y->lookup->mu);
  if (!y->lookup->done) return 0;
  return y->lookup->rc == 0 ? 1 : -1;
}

void drop_lookup(log_syslog_sink* y) {
  release(y->lookup);
  y->lookup = nullptr;
}

// Starts a pause after a failed try; the addresses are looked up again after it.
void backoff(log_syslog_sink* y) {
  drop_lookup(y);
  y->backoff_ms = y->backoff_ms == 0 ? kBackoffFirstMs : std::min(y->backoff_ms * 2, kBackoffMaxMs);
  y->retry_at_ms = static_cast<int64_t>(os_clock_ms()) + y->backoff_ms;
}

// 1 when the sink has a usable connection now; 0 when the line must be dropped.
int ensure_connected(log_sinks* s) {
  log_syslog_sink* y = &s->syslog;
  const auto now = static_cast<int64_t>(os_clock_ms());
  if (y->sock >= 0 && y->pending) {
    const int d = connect_done(y->sock, 0);
    if (d > 0) {
      y->pending = 0;
      y->backoff_ms = 0;
      return 1;
    }
    if (d < 0 || now >= y->pending_until_ms) {
      (void)close(y->sock);
      y->sock = -1;
      y->pending = 0;
      backoff(y);
    }
    return 0;
  }
  if (y->sock >= 0) return 1;
  if (now < y->retry_at_ms) return 0;
  // The name is looked up off the logger's path: lines are dropped while it is unknown.
  const int known = lookup_state(y);
  if (known == 0) return 0;
  const int fd = known > 0 ? log_syslog_connect(s) : -1;
  y->state = 2;
  if (fd < 0) {
    backoff(y);
    return 0;
  }
  if (y->pending) {
    y->pending_until_ms = now + kPendingMs;
    return 0;
  }
  y->backoff_ms = 0;
  return 1;
}

// Sends all of a TCP message, waiting briefly for room; the length or -1.
int send_stream(int fd, const char* p, size_t n) {
  size_t done = 0;
  const auto until = os_clock_ms() + kSendWaitMs;
  while (done < n) {
    const ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto now = os_clock_ms();
      if (now >= until) return -1;
      pollfd pf{fd, POLLOUT, 0};
      (void)poll(&pf, 1, static_cast<int>(until - now));
      continue;
    }
    return -1;
  }
  return static_cast<int>(n);
}

}  // namespace

void syslog_set_resolver(syslog_resolver_fn fn) {
  g_resolver.store(fn, std::memory_order_release);
}

int syslog_pri_value(const char* name) {
  if (name == nullptr) return -1;
  char buf[128];
  std::snprintf(buf, sizeof(buf), "%s", name);
  char* dot = std::strchr(buf, '.');
  int facility = 8;
  const char* pri_name = buf;
  if (dot != nullptr) {
    *dot = '\0';
    pri_name = dot + 1;
    facility = lookup(kFacilities, buf);
    if (facility < 0) {
      std::fprintf(stderr, "unknown facility name: %s\n", buf);
      return -1;
    }
  }
  const int pri = lookup(kPriorities, pri_name);
  if (pri < 0) {
    std::fprintf(stderr, "unknown priority name: %s\n", pri_name);
    return -1;
  }
  return (pri & 7) | (facility & 0x3F8);
}

int syslog_open(const char* host, const char* port, int transport, int wait_ms, int* pending) {
  log_dbg("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
  (void)host_name();
  *pending = 0;
  if (host == nullptr) return -1;
  log_syslog_lookup l;
  std::snprintf(l.host, sizeof(l.host), "%s", host);
  if (port != nullptr) std::snprintf(l.port, sizeof(l.port), "%s", port);
  l.transport = transport;
  if (resolve_all(&l, 0) != 0) return -1;
  return open_targets(&l, wait_ms, pending);
}

int syslog_send(log_ctx* ctx, int fd, int transport, const char* name, const char* tag,
                const char* line) {
  const uint32_t dflags = ctx ? ctx->flags.load(std::memory_order_relaxed) : 0;
  const size_t llen = std::strlen(line);
  size_t skip = 0;
  if (dflags & LOG_D_TIME) {
    skip = 9;
  } else if (dflags & LOG_D_TIME_MS) {
    skip = 13;
  }
  line += std::min(skip, llen);

  const time_t now = time(nullptr);
  char ct[32] = "";
  if (ctime_r(&now, ct) == nullptr || std::strlen(ct) < 19) std::snprintf(ct, sizeof(ct), "    ");
  char pid[24];
  std::snprintf(pid, sizeof(pid), "[%d]", static_cast<int>(getpid()));

  char msg[1536 + 2];
  int n = std::snprintf(msg, 1536, "<%d>%.15s %.32s %.64s%s: %.800s", syslog_pri_value(name),
                        ct + 4, host_name(), tag ? tag : "<someone>", pid, line);
  if (n < 0) return -1;
  if (n >= 1536) n = 1535;
  if (transport == LOG_SYSLOG_TCP) {
    // A stream carries one message per line: line breaks inside become blanks, and the message
    // ends with exactly one "\n" and no NUL.
    while (n > 0 && (msg[n - 1] == '\n' || msg[n - 1] == '\r')) --n;
    for (int i = 0; i < n; ++i) {
      if (msg[i] == '\n' || msg[i] == '\r') msg[i] = ' ';
    }
    msg[n++] = '\n';
    msg[n] = '\0';
    return send_stream(fd, msg, static_cast<size_t>(n));
  }
  const ssize_t w = send(fd, msg, static_cast<size_t>(n) + 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  return w < 0 ? -1 : static_cast<int>(w);
}

int log_net_open(log_sinks* s, const char* url) {
  log_syslog_sink* y = &s->syslog;
  y->state = 0;
  char shown[URL_BUF_SIZE];
  log_dbg("log_net_open [%s]\n", url_safe_fmt(url, shown));
  std::snprintf(s->syslog_url, sizeof(s->syslog_url), "%s", url);
  str_url u;
  char buf[URL_BUF_SIZE];
  const int rc = url_parser(&u, buf, sizeof(buf), url);
  if (rc < 0) {
    LOGD("tag", "url_parser %s failed\n", shown);
    return -1;
  }
  y->transport = std::strcmp(u.protocol, "tcp") == 0 ? LOG_SYSLOG_TCP : LOG_SYSLOG_UDP;
  std::snprintf(y->host, sizeof(y->host), "%s", u.host);
  y->port = u.port;
  y->ctx = log_sink_ctx(s);
  (void)log_syslog_close(s);
  y->retry_at_ms = 0;
  y->backoff_ms = 0;
  y->state = 1;
  return rc;
}

int log_syslog_connect(log_sinks* s) {
  log_syslog_sink* y = &s->syslog;
  const log_syslog_lookup* l = y->lookup;
  y->sock = -1;
  y->pending = 0;
  if (l == nullptr) return -1;
  {
    const qv::lock lk(y->lookup->mu);
    if (!y->lookup->done || y->lookup->rc != 0) return -1;
  }
  log_dbg("syslog_open [%s:%s]==>\n", l->host, l->port);
  (void)host_name();
  int pending = 0;
  y->sock = open_targets(l, kConnectWaitMs, &pending);
  y->pending = y->sock >= 0 ? pending : 0;
  return y->sock;
}

int log_syslog_close(log_sinks* s) {
  log_syslog_sink* y = &s->syslog;
  if (y->sock >= 0) (void)close(y->sock);
  y->sock = -1;
  y->pending = 0;
  y->state = 0;
  drop_lookup(y);
  return 0;
}

int log_syslog_write(log_sinks* s, log_ctx* ctx, int level, const char* tag, const char* line,
                     size_t) {
  log_syslog_sink* y = &s->syslog;
  if (y->state == 0) return 0;
  if (!ensure_connected(s)) return 0;
  char name[32];
  const char* pri = level >= 0 && level <= 8 ? kLevelPriority[level] : "debug";
  std::snprintf(name, sizeof(name), "user.%s", pri);
  int rc = syslog_send(ctx, y->sock, y->transport, name, tag, line);
  if (rc >= 0) return rc;

  // The peer may have gone away (a restarted server): one fresh connection, one more try.
  (void)close(y->sock);
  y->sock = -1;
  y->pending = 0;
  y->retry_at_ms = 0;
  if (!ensure_connected(s)) return y->sock < 0 ? -1 : 0;
  rc = syslog_send(ctx, y->sock, y->transport, name, tag, line);
  if (rc < 0) {
    std::fprintf(stderr, "syslog_write %s err\n", s->syslog_url);
    (void)close(y->sock);
    y->sock = -1;
    backoff(y);
  }
  return rc;
}
