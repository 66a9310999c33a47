// The connection server: listeners, the context pool with its opaque ids, the sweep of kept
// contexts and their re-attachment, frame reading and reply sending, the request loop with its
// login gate, and the stop walk.
#include "libqvsd/sd_srv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libnet/net_connect.h"
#include "libnet/net_server.h"
#include "libpack/blobmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/cmder.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/utils/random.h"
#include "liblog/liblog.h"
#include "libpwd/ipcheck.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_ioctl.h"
#include "libssl/libssl.h"

namespace {

constexpr const char* TAG = "sdsrv";
void ctx_release(srv_ctx* ctx) {
  LOGV(TAG, "ctx=0x%zx\n", reinterpret_cast<size_t>(ctx));
  vf_table_free(ctx->files);
  ctx->files = nullptr;
  os_free(ctx->req_buf);
  ctx->req_buf = nullptr;
  (void)zcomp_close_ex(&ctx->zc);
  blob_buf_free(&ctx->reply);
  (void)net_close(&ctx->nc);
  memset(ctx->key, 0, sizeof ctx->key);
  memset(ctx->login_key, 0, sizeof ctx->login_key);
}

struct ctx_deleter {
  void operator()(srv_ctx* ctx) const {
    ctx_release(ctx);
    delete ctx;
  }
};
using ctx_ptr = std::unique_ptr<srv_ctx, ctx_deleter>;

struct ctx_pool {
  std::mutex mu;
  std::unordered_map<uint64_t, ctx_ptr> live;
  bool up = false;
  cmder* sweep = nullptr;  // "check_timer"; started and ended by ctx_init and ctx_exit
};

ctx_pool& pool() {
  // Never destroyed: a connection thread left behind by the stop may still take the lock.
  static ctx_pool* p = new ctx_pool();
  return *p;
}

}  // namespace

struct sd_server {
  uint32_t tls;
  sock_server* sock;
  qvsd_conf* conf;
  ssl_srv_conf* ssl;
  int port;
};

namespace {

sd_server* g_qvp = nullptr;
sd_server* g_qvps = nullptr;
ssl_srv_conf* g_ssl = nullptr;

// At the end of a context's thread: frees the context, or keeps it without its connection when
// free_at_end is 0; nothing when the stop walk has taken it over.
void ctx_free_fix(srv_ctx* ctx) {
  ctx_pool& p = pool();
  ctx_ptr owned;
  {
    std::scoped_lock g(p.mu);
    if (ctx->stopping) return;
    auto it = p.live.find(ctx->id);
    if (it == p.live.end() || it->second.get() != ctx) return;
    if (ctx->free_at_end.load() == 0) {
      ctx->closing = true;
    } else {
      owned = std::move(it->second);
      p.live.erase(it);
      if (ctx->thread != nullptr) {
        (void)os_thread_exit(ctx->thread);
        ctx->thread = nullptr;
      }
      return;
    }
  }
  // Kept. The connection closes outside the pool lock (a TLS close notification is a write);
  // meanwhile the stop walk leaves the socket alone, and neither the sweep nor a re-attach
  // touches a context whose thread is still set.
  LOGD(TAG, "==>\n");
  (void)net_close(&ctx->nc);
  std::scoped_lock g(p.mu);
  ctx->closing = false;
  if (ctx->stopping) return;  // the walk joins this thread and frees the context
  if (ctx->thread != nullptr) (void)os_thread_exit(ctx->thread);
  ctx->thread = nullptr;
}

long sd_srv_thread(void* arg) {
  auto* ctx = static_cast<srv_ctx*>(arg);
  LOGD(TAG, "ctx=0x%zx ip=[%s]==>\n", reinterpret_cast<size_t>(ctx), ctx->ip);
  {
    // The thread may run before accept_proc has stored its handle: wait for that under the lock.
    std::scoped_lock g(pool().mu);
  }
  sd_srv_loop(ctx);
  LOGD(TAG, "ctx=0x%zx <==\n", reinterpret_cast<size_t>(ctx));
  ctx_free_fix(ctx);
  return 0;
}

uint64_t new_ctx_id(const ctx_pool& p) {
  for (;;) {
    uint64_t id = 0;
    if (pl_random_fill(&id, sizeof id) != 0) id = os_clock_ns() ^ reinterpret_cast<uintptr_t>(&p);
    if (id != 0 && p.live.find(id) == p.live.end()) return id;
  }
}


uint64_t login_deadline(const srv_ctx* ctx) { return ctx->accepted_ms + SD_LOGIN_WINDOW_MS; }

// The abort hook of a connection that has not logged in: any wait of its reads (TLS handshake
// included) gives up once the login deadline has passed. Runs on the connection's own thread.
int login_overdue(void* user, int) {
  const auto* ctx = static_cast<const srv_ctx*>(user);
  return !ctx->logged_in && os_clock_ms() >= login_deadline(ctx) ? 1 : 0;
}

// After a login: the connection no longer counts against the caps of connections waiting for
// one, and its reads lose the login deadline.
void leave_prelogin(srv_ctx* ctx) {
  if (ctx->nc.abort_hook == &ctx->login_hook) ctx->nc.abort_hook = nullptr;
  if (!ctx->prelogin) return;
  std::scoped_lock g(pool().mu);
  ctx->prelogin = false;
}

// Why an accepted connection from group may not wait for a login now, or NULL; the pool lock is
// held. Connections of the pool that have not logged in are counted, in all and per group.
const char* prelogin_refusal(const ctx_pool& p, const qvsd_conf* conf, const char* group,
                             int* limit) {
  const int total_max = qvsd_conf_prelogin_max(conf);
  const int group_max = conf->max_prelogin_per_ip;
  int total = 0, same = 0;
  for (const auto& [id, c] : p.live) {
    if (!c->prelogin) continue;
    total++;
    if (strcmp(c->addr_group, group) == 0) same++;
  }
  if (group_max > 0 && same >= group_max) {
    *limit = group_max;
    return "max_prelogin_per_ip";
  }
  if (total_max > 0 && total >= total_max) {
    *limit = total_max;
    return "max_prelogin_clients";
  }
  return nullptr;
}

// A context not yet in the pool: no connection, no thread, freed when its connection ends.
ctx_ptr make_ctx() {
  ctx_ptr ctx(new (std::nothrow) srv_ctx());
  if (ctx == nullptr) return nullptr;
  ctx->free_at_end = 1;
  ctx->accepted_ms = os_clock_ms();
  ctx->last_active_ms = ctx->accepted_ms;
  ctx->cwd[0] = '/';
  // The table exists from the start, so a dump on another thread never sees it appear.
  ctx->files = vf_table_new();
  if (ctx->files == nullptr) return nullptr;
  return ctx;
}

// Starts the connection thread of a context in the pool; the pool lock is held.
int start_thread_locked(srv_ctx* ctx) {
  if (ctx->thread != nullptr) {
    LOGW(TAG, "thread runing...\n");
    return 0;
  }
  const char* name = ctx->nc.ssl != nullptr || ctx->tls ? "qvps_cli" : "qvp_cli";
  ctx->thread = os_thread_init2(name, sd_srv_thread, ctx, 0, nullptr);
  if (ctx->thread == nullptr) {
    LOGE(TAG, "os_thread_init error: %s\n", os_errno_str());
    return -1;
  }
  return 0;
}

// The context a client's id names for a connection of the user with rights: live, of that user,
// not being stopped. The pool lock is held.
srv_ctx* lookup_locked(ctx_pool& p, uint64_t id, const sd_user_rights* rights) {
  if (rights == nullptr) return nullptr;
  auto it = p.live.find(id);
  if (it == p.live.end()) return nullptr;
  srv_ctx* c = it->second.get();
  return c->rights == rights && !c->stopping ? c : nullptr;
}

// Writes one frame, the header with the root's first word and the rest, in one transfer. 0, or 1.
int send_frame(net_handle* nc, const void* root, uint32_t r) {
  uint8_t head[QVP_FRAME_HEAD];
  qvp_head_encode(head, QVP_REPLY_PROTO, QVP_REPLY_CODE, root);
  const int body = r > 4 ? static_cast<int>(r - 4) : 0;
  const iovec iov[2] = {{head, sizeof head},
                        {const_cast<uint8_t*>(static_cast<const uint8_t*>(root) + 4),
                         static_cast<size_t>(body)}};
  const int n = net_writev(nc, iov, body > 0 ? 2 : 1);
  if (n < static_cast<int>(sizeof head)) {
    LOGV(TAG, "net_write head len=%d error\n", static_cast<int>(sizeof head));
    return 1;
  }
  if (n != static_cast<int>(sizeof head) + body) {
    LOGV(TAG, "net_write data len=%d error\n", body);
    return 1;
  }
  return 0;
}

}  // namespace

// ---- Request table ----

const srv_req_entry g_srv_req_table[] = {
    {.code = qvp_req::pread, .name = "pread", .flags = 0, .handler = srv_pread},
    {.code = qvp_req::read, .name = "read", .flags = 0, .handler = srv_read},
    {.code = qvp_req::pwrite, .name = "pwrite", .flags = 0, .handler = srv_pwrite},
    {.code = qvp_req::write, .name = "write", .flags = 0, .handler = srv_write},
    {.code = qvp_req::fstat, .name = "fstat", .flags = 0, .handler = srv_fstat},
    {.code = qvp_req::ioctl, .name = "ioctl", .flags = 0, .handler = srv_ioctl},
    {.code = qvp_req::open, .name = "open", .flags = 0, .handler = srv_open},
    {.code = qvp_req::close, .name = "close", .flags = 0, .handler = srv_close},
    {.code = qvp_req::seek, .name = "seek", .flags = 0, .handler = srv_seek},
    {.code = qvp_req::fsync, .name = "fsync", .flags = 0, .handler = srv_fsync},
    {.code = qvp_req::ftruncate, .name = "ftruncate", .flags = 0, .handler = srv_ftruncate},
    {.code = qvp_req::fstat2, .name = "fstat2", .flags = 0, .handler = srv_fstat2},
    {.code = qvp_req::info, .name = "info", .flags = 0, .handler = srv_info},
    {.code = qvp_req::init, .name = "init", .flags = SD_REQ_BEFORE_LOGIN, .handler = srv_init},
    {.code = qvp_req::init2, .name = "init2", .flags = SD_REQ_BEFORE_LOGIN, .handler = srv_init2},
    {.code = qvp_req::init3, .name = "init3", .flags = SD_REQ_BEFORE_LOGIN, .handler = srv_init3},
    {.code = qvp_req::exit, .name = "exit", .flags = SD_REQ_ENDS_CONN, .handler = srv_exit},
};
const size_t g_srv_req_count = sizeof g_srv_req_table / sizeof g_srv_req_table[0];

namespace {

struct req_index {
  const srv_req_entry* slot[256] = {};
  bool ok = true;
};

const req_index& index_of_table() {
  static const req_index idx = [] {
    req_index x;
    for (size_t i = 0; i < g_srv_req_count; i++) {
      const srv_req_entry& e = g_srv_req_table[i];
      const uint8_t c = qvp_num(e.code);
      if (e.handler == nullptr || e.name == nullptr || x.slot[c] != nullptr) {
        LOGE(TAG, "request table: row %d (code %d) is empty or repeats its code\n",
             static_cast<int>(i), c);
        x.ok = false;
        continue;
      }
      x.slot[c] = &e;
    }
    return x;
  }();
  return idx;
}

}  // namespace

const srv_req_entry* srv_req_find(int code) {
  if (code < 0 || code > 0xFF) return nullptr;
  return index_of_table().slot[code];
}

int srv_req_table_check() { return index_of_table().ok ? 0 : -1; }

// ---- Frames ----

const void* srv_req_payload(const srv_ctx* ctx) { return ctx->req_buf + 4; }
size_t srv_req_payload_len(const srv_ctx* ctx) { return ctx->req_msg_len; }

int srv_recv_request(srv_ctx* ctx, int* code) {
  uint8_t head[QVP_FRAME_HEAD];
  const int n = net_read(&ctx->nc, head, sizeof head);
  if (n < 0) return SD_RECV_IO;
  if (n == 0) return SD_RECV_IDLE;
  if (n != static_cast<int>(sizeof head)) {
    LOGV(TAG, "net_read head len=%d need=%d\n", n, static_cast<int>(sizeof head));
    return SD_RECV_BAD;
  }
  qvp_head h{};
  if (!qvp_head_decode(head, &h)) {
    LOGV(TAG, "magic error %02x %02x\n", head[0], head[1]);
    return SD_RECV_MAGIC;
  }
  if (ctx->proto == 0) ctx->proto = h.proto;
  *code = h.code;
  const uint32_t len = h.len;
  const uint32_t r = h.padded;
  if (r < 4) {
    LOGD(TAG, "recv_len=%d < 4\n", static_cast<int>(r));
    return SD_RECV_BAD;
  }
  const uint32_t cap = ctx->logged_in ? QVP_MAX_FRAME : QVP_PRELOGIN_MAX_FRAME;
  if (r > cap) {
    LOGD(TAG, "recv_len=%d >= %d\n", static_cast<int>(r), static_cast<int>(cap));
    return SD_RECV_BAD;
  }
  if (ctx->req_cap <= r + 3) {
    const uint32_t want = ctx->logged_in ? std::max(r + 4, SD_REQ_BUF_INIT) : r + 4;
    os_free(ctx->req_buf);
    ctx->req_cap = 0;
    ctx->req_buf = static_cast<uint8_t*>(os_malloc(want));
    if (ctx->req_buf == nullptr) {
      LOGE(TAG, "malloc %d failed\n", static_cast<int>(want));
      return SD_RECV_NOMEM;
    }
    ctx->req_cap = want;
  }
  if (r > 4) {
    const int got = net_read(&ctx->nc, ctx->req_buf + 4, static_cast<int>(r - 4));
    if (got < 0) {
      LOGV(TAG, "net_read len=%d error: [%s]\n", static_cast<int>(r - 4), net_errmsg(&ctx->nc));
      return SD_RECV_IO;
    }
    if (got != static_cast<int>(r - 4)) {
      LOGD(TAG, "net_read len=%d need=%d\n", got, static_cast<int>(r - 4));
      return SD_RECV_BAD;
    }
  }
  memcpy(ctx->req_buf, head + 4, 4);
  ctx->req_len = r;
  // A root shorter than its own header is an empty message, never a negative payload.
  ctx->req_msg_len = len >= 4 ? len - 4 : 0;
  return SD_RECV_OK;
}

int qvsd_send_request(srv_ctx* ctx, const void* root, uint32_t r) {
  ctx->reply_count.fetch_add(1, std::memory_order_relaxed);
  if (r <= 3) {
    LOGD(TAG, "reqest need len >= 4 [len=%d]\n", static_cast<int>(r));
    return 8;
  }
  return send_frame(&ctx->nc, root, r);
}

int srv_send_reply(srv_ctx* ctx) {
  const auto* root = static_cast<const blob_attr*>(ctx->reply.buf);
  if (root == nullptr) return 8;
  return qvsd_send_request(ctx, root, blob_pad_len(root));
}

int srv_reply_error(srv_ctx* ctx, int value, const char* text) {
  if (blob_buf_init(&ctx->reply, 2) != 0 ||
      blobmsg_add_u32(&ctx->reply, qvp_f::ERRNO, static_cast<uint32_t>(value)) != 0 ||
      blobmsg_add_string(&ctx->reply, qvp_f::ERRNO_STR, text) != 0) {
    return 8;
  }
  return srv_send_reply(ctx);
}

// ---- The loop ----

void sd_srv_loop(srv_ctx* ctx) {
  if (ctx->accepted_ms == 0) ctx->accepted_ms = os_clock_ms();
  if (!ctx->logged_in && ctx->nc.abort_hook == nullptr) {
    ctx->login_hook = net_abort_hook{0, login_overdue, ctx};
    ctx->nc.abort_hook = &ctx->login_hook;
  }
  // A re-attached context brings its connection's TLS session along: no second handshake.
  if (ctx->tls && ctx->nc.ssl == nullptr) {
    // The handshake runs inside the login window: the abort hook ends it at the deadline.
    ctx->nc.read_timeout = static_cast<int32_t>(
        std::min<uint64_t>(SD_LOGIN_WINDOW_MS, static_cast<uint64_t>(ctx->conf->read_timeout)));
    ssl_context* s = g_ssl != nullptr ? ssl_srv_new(g_ssl, &ctx->nc) : nullptr;
    if (s == nullptr) {
      LOGE(TAG, "ssl_srv_new failed\n");
      ctx->free_at_end = 1;
      return;
    }
    ctx->nc.ssl = s;
  }
  for (;;) {
    const uint64_t now0 = os_clock_ms();
    if (!ctx->logged_in) {
      // Until login, no read may outlast the login window, and a peer that keeps the connection
      // busy with requests that do not log it in is ended at the deadline all the same.
      if (now0 >= login_deadline(ctx)) {
        LOGD(TAG, "ip=%s login timeout\n", ctx->ip);
        break;
      }
      const uint64_t left = login_deadline(ctx) - now0;
      ctx->nc.read_timeout = static_cast<int32_t>(
          std::min<uint64_t>(left, static_cast<uint64_t>(ctx->conf->read_timeout)));
    } else {
      leave_prelogin(ctx);
      ctx->nc.read_timeout = ctx->conf->read_timeout;
    }
    int code = 0;
    const int r = srv_recv_request(ctx, &code);
    if (r == SD_RECV_OK) {
      const srv_req_entry* e = srv_req_find(code);
      if (!ctx->logged_in && (e == nullptr || (e->flags & SD_REQ_BEFORE_LOGIN) == 0)) {
        const char* name = qvp_req_name(code);
        LOGE(TAG, "ip=%s cmd=%s error: need to be certified first \n", ctx->ip,
             name != nullptr ? name : "unknown");
        ctx->free_at_end = 1;
        break;
      }
      if (e == nullptr) {
        (void)srv_reply_error(ctx, 1, "unsupported commands, please upgrade qvsd to the latest version");
        LOGE(TAG, "unsupported code = %d\n", code);
      } else {
        ctx->last_active_ms.store(os_clock_ms(), std::memory_order_relaxed);
        const int hr = e->handler(ctx);
        if (ctx->logged_in) leave_prelogin(ctx);
        if (hr == 0 && (e->flags & SD_REQ_ENDS_CONN) != 0) {
          LOGD(TAG, "cmd exit...\n");
          ctx->free_at_end = 1;
          break;
        }
        if (ctx->shell_mode) {
          LOGD(TAG, "shell_mode exit");
          break;
        }
      }
      if (ctx->nc.obj.sock == 0) break;
      if (ctx->stop_asked.load()) {
        LOGD(TAG, "stop asked, exit\n");
        break;
      }
      continue;
    }
    if (std::atomic_ref<int32_t>(ctx->nc.req_stop).load() != 0 || ctx->stop_asked.load()) {
      LOGD(TAG, "ctx->nc.req_stop=%d exit\n", std::atomic_ref<int32_t>(ctx->nc.req_stop).load());
      break;
    }
    if (r == SD_RECV_IDLE) {
      const uint64_t now = os_clock_ms();
      if (!ctx->logged_in && now >= login_deadline(ctx)) {
        LOGD(TAG, "ip=%s login timeout\n", ctx->ip);
        break;
      }
      const uint64_t last = ctx->last_active_ms.load(std::memory_order_relaxed);
      if (ctx->conf->idle_session_timeout != 0 && now >= last &&
          now - last >= ctx->conf->idle_session_timeout) {
        LOGD(TAG, "idle session timeout");
        break;
      }
      continue;
    }
    if (!ctx->logged_in && os_clock_ms() >= login_deadline(ctx)) {
      LOGD(TAG, "ip=%s login timeout\n", ctx->ip);
    } else if (r == SD_RECV_MAGIC) {
      LOGD(TAG, "ret=%d RET_DATA_ERROR\n", r);
    } else if (r != SD_RECV_IO) {
      LOGD(TAG, "srv_recv error ret=%d!!\n", r);
    }
    break;
  }
}

void sd_srv_ctx_free(srv_ctx* ctx) { ctx_deleter{}(ctx); }

// ---- Listeners and the pool ----

int accept_proc(uint64_t sock, os_ipaddr* peer, void* user) {
  auto* srv = static_cast<sd_server*>(user);
  ctx_pool& p = pool();
  char addr[128];
  // The peer's address without its port, and for IPv6 without the brackets of that form.
  char ip[sizeof(srv_ctx::ip)];
  (void)net_addr_ip_cstr(peer, ip, sizeof ip);
  const size_t ip_len = strlen(ip);
  if (ip_len > 2 && ip[0] == '[' && ip[ip_len - 1] == ']') {
    memmove(ip, ip + 1, ip_len - 2);
    ip[ip_len - 2] = '\0';
    // In its shortest form ("::1"), as the log lines and the lock-out's record show it.
    in6_addr a6{};
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, ip, &a6) == 1 && inet_ntop(AF_INET6, &a6, text, sizeof text)) {
      snprintf(ip, sizeof ip, "%s", text);
    }
  }
  char group[sizeof(srv_ctx::addr_group)];
  (void)ipcheck_addr_group(ip, group, sizeof group);
  {
    std::scoped_lock g(p.mu);
    const int max = srv->conf->max_clients;
    if (!p.up || (max > 0 && static_cast<int>(p.live.size()) >= max)) {
      LOGW(TAG, "cli_ip=[%s] error: too many connected, please try later [max_clients=%d]\n",
           net_addr_cstr(peer, addr, sizeof addr), max);
      sock_close(sock);
      return -1;
    }
    int limit = 0;
    if (const char* key = prelogin_refusal(p, srv->conf, group, &limit); key != nullptr) {
      LOGW(TAG, "cli_ip=[%s] error: too many connections waiting for login, please try later "
                "[%s=%d]\n",
           net_addr_cstr(peer, addr, sizeof addr), key, limit);
      sock_close(sock);
      return -1;
    }
  }
  ctx_ptr ctx = make_ctx();
  if (ctx == nullptr) {
    LOGE(TAG, "malloc_ctx error\n");
    sock_close(sock);
    return -1;
  }
  ctx->nc.type = NET_SOCKET_TYPE;
  ctx->nc.obj.sock = sock;
  ctx->nc.read_timeout = srv->conf->read_timeout;
  ctx->tls = srv->tls ? 1 : 0;
  ctx->conf = srv->conf;
  memcpy(ctx->ip, ip, sizeof ctx->ip);
  memcpy(ctx->addr_group, group, sizeof ctx->addr_group);
  ctx->login_hook = net_abort_hook{0, login_overdue, ctx.get()};
  ctx->nc.abort_hook = &ctx->login_hook;
  std::scoped_lock g(p.mu);
  // Counted from here. Only accepts add such connections, and they all run on the one thread
  // "listen", so the count checked above still holds.
  ctx->prelogin = true;
  ctx->id = new_ctx_id(p);
  srv_ctx* c = ctx.get();
  p.live.emplace(c->id, std::move(ctx));
  if (start_thread_locked(c) != 0) p.live.erase(c->id);
  return 0;
}

srv_ctx* malloc_ctx() {
  ctx_ptr ctx = make_ctx();
  if (ctx == nullptr) return nullptr;
  ctx_pool& p = pool();
  std::scoped_lock g(p.mu);
  if (!p.up) return nullptr;
  ctx->id = new_ctx_id(p);
  srv_ctx* c = ctx.get();
  p.live.emplace(c->id, std::move(ctx));
  return c;
}

void ctx_touch(srv_ctx* ctx) { ctx->last_active_ms.store(os_clock_ms(), std::memory_order_relaxed); }

int srv_start_thread_work(srv_ctx* ctx) {
  std::scoped_lock g(pool().mu);
  return start_thread_locked(ctx);
}

bool ctx_is_valid(uint64_t id, const sd_user_rights* rights) {
  ctx_pool& p = pool();
  std::scoped_lock g(p.mu);
  return lookup_locked(p, id, rights) != nullptr;
}

int ctx_visit(uint64_t id, const sd_user_rights* rights, void (*fn)(srv_ctx* ctx, void* user),
              void* user) {
  ctx_pool& p = pool();
  std::scoped_lock g(p.mu);
  srv_ctx* c = lookup_locked(p, id, rights);
  if (c == nullptr) return -1;
  fn(c, user);
  return 0;
}

int srv_attach_ctx(srv_ctx* self, uint64_t id, int need_reply) {
  ctx_pool& p = pool();
  srv_ctx* old = nullptr;
  {
    std::scoped_lock g(p.mu);
    srv_ctx* c = self->logged_in ? lookup_locked(p, id, self->rights) : nullptr;
    if (c != nullptr && c != self && c->thread == nullptr && !c->claimed && !c->closing) {
      // Claimed: the sweep and any other attach leave it alone until its thread runs. The
      // connection moves in under the lock, where the stop walk may shut either socket down.
      old = c;
      old->claimed = true;
      old->nc = self->nc;
      self->nc.obj.sock = 0;
      self->nc.ssl = nullptr;
      self->free_at_end = 1;  // nothing left to keep: its loop ends and frees it
      // Both are logged in: the moved connection has no login deadline (and the hook it
      // carried belongs to self).
      old->nc.abort_hook = nullptr;
      ssl_context_rebind(old->nc.ssl, &old->nc);
      net_clear(&old->nc);
      old->tls = old->nc.ssl != nullptr ? 1 : 0;
    }
  }
  if (old == nullptr) {
    LOGE(TAG, "error: invalid ctx=0x%zx\n", static_cast<size_t>(id));
    ERRP_SET(&self->errp, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return VERR_INVALID_PARAMETER;
  }
  LOGD(TAG, "pctx=0x%zx need_reply=%d\n", static_cast<size_t>(id), need_reply);
  // The attaching request's own reply counts on this connection's context; a kept reply sent
  // again was counted when it was first sent, so the old context's count still tells the
  // client which of its requests were answered.
  const auto* root = static_cast<const blob_attr*>(need_reply ? old->reply.buf : self->reply.buf);
  if (!need_reply) self->reply_count.fetch_add(1, std::memory_order_relaxed);
  if (root != nullptr) (void)send_frame(&old->nc, root, blob_pad_len(root));
  std::scoped_lock g(p.mu);
  old->claimed = false;
  if (old->stopping) return 0;  // the stop walk frees it with its connection
  if (start_thread_locked(old) != 0) {
    (void)net_close(&old->nc);
    return -1;
  }
  return 0;
}

int ctx_sweep(uint64_t now_ms) {
  ctx_pool& p = pool();
  std::vector<ctx_ptr> dead;
  {
    std::scoped_lock g(p.mu);
    for (auto it = p.live.begin(); it != p.live.end();) {
      srv_ctx* c = it->second.get();
      const uint64_t last = c->last_active_ms.load(std::memory_order_relaxed);
      if (c->thread == nullptr && !c->claimed && !c->closing && !c->stopping &&
          c->free_at_end.load() == 0 && now_ms > last && now_ms - last > SD_KEEP_MS) {
        LOGD(TAG, "del free ctx=0x%zx\n", reinterpret_cast<size_t>(c));
        dead.push_back(std::move(it->second));
        it = p.live.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their handles and jobs close outside the pool lock.
  return static_cast<int>(dead.size());
}

char* ctx_dump() {
  ctx_pool& p = pool();
  return pl_border<char*>(nullptr, [&]() -> char* {
    struct walk {
      std::string s;
      int i = 0, j = 0;
    } w;
    char line[4200];
    std::scoped_lock g(p.mu);
    for (const auto& [id, c] : p.live) {
      snprintf(line, sizeof line, "ctx[%d].ip=[%s]\n", w.i, c->ip);
      w.s += line;
      w.j = 0;
      vf_for_each_name(c.get(), [](void* user, const char* name) {
        auto* wp = static_cast<walk*>(user);
        char l[4200];
        snprintf(l, sizeof l, "ctx[%d][%d].file=[%s]\n", wp->i, wp->j++, name);
        wp->s += l;
      }, &w);
      w.i++;
    }
    return os_strdup(w.s.c_str());
  });
}

int ctx_init() {
  ctx_pool& p = pool();
  {
    std::scoped_lock g(p.mu);
    p.up = true;
  }
  if (p.sweep != nullptr) return 0;
  cmder_param prm{};
  prm.name = "check_timer";
  prm.timer_interval_ms = SD_SWEEP_INTERVAL_MS;
  prm.timer_proc = [](cmder_arg*) { (void)ctx_sweep(os_clock_ms()); };
  p.sweep = cmder_init(&prm);
  if (p.sweep == nullptr) LOGE(TAG, "cmder_init error\n");
  return 0;
}

int ctx_exit() {
  LOGV(TAG, "==>\n");
  ctx_pool& p = pool();
  // The sweep ends first, so that it frees nothing the walk holds.
  (void)cmder_exit(p.sweep);
  p.sweep = nullptr;
  std::vector<ctx_ptr> taken;
  {
    std::scoped_lock g(p.mu);
    p.up = false;
    for (auto& [id, ctx] : p.live) {
      ctx->stopping = true;
      ctx->stop_asked.store(true);
      // Only the receiving side: a reply being sent is not cut. A thread closing its connection
      // to keep the context owns the socket until it is done.
      if (!ctx->closing) (void)net_shutdown(&ctx->nc, 0);
      taken.push_back(std::move(ctx));
    }
    p.live.clear();
  }
  // One grace period for all of them, then the ones still running are ended by force.
  const uint64_t grace_end = os_clock_ms() + SD_STOP_GRACE_MS;
  for (ctx_ptr& ctx : taken) {
    if (ctx->thread == nullptr) continue;
    const uint64_t now = os_clock_ms();
    const int left = now >= grace_end ? 0 : static_cast<int>(grace_end - now);
    if (os_thread_wait(ctx->thread, left, nullptr) == -2) {
      LOGD(TAG, "ctx=0x%zx still sending, ended by force\n", reinterpret_cast<size_t>(ctx.get()));
      std::atomic_ref<int32_t>(ctx->nc.req_stop).store(2);
      std::scoped_lock g(p.mu);
      if (!ctx->closing) (void)net_shutdown(&ctx->nc, 2);
    }
  }
  bool left_running = false;
  for (ctx_ptr& ctx : taken) {
    if (ctx->thread != nullptr) {
      const int r = os_thread_wait_kill_exit(ctx->thread, SD_STOP_JOIN_MS, nullptr);
      ctx->thread = nullptr;
      if (r < 0) {
        // The thread still runs and may touch its context: it is left to it, flagged to stop.
        LOGD(TAG, "os_thread_wait_kill_exit ret=%d\n", r);
        (void)ctx.release();
        left_running = true;
      }
    }
  }
  // A thread left running may be re-attaching a kept context: that one is left too.
  if (left_running) {
    for (ctx_ptr& ctx : taken) {
      if (ctx != nullptr && ctx->claimed) (void)ctx.release();
    }
  }
  taken.clear();
  return 0;
}

int ctx_count() {
  std::scoped_lock g(pool().mu);
  return static_cast<int>(pool().live.size());
}

sd_server* sd_server_start(qvsd_conf* conf, const char* addrs, int port, int tls,
                           ssl_srv_conf* ssl) {
  auto* srv = static_cast<sd_server*>(os_malloc0(sizeof(sd_server)));
  if (srv == nullptr) return nullptr;
  srv->tls = tls ? 1 : 0;
  srv->conf = conf;
  srv->ssl = ssl;
  sock_bind_opt opt{};
  opt.name = tls ? "qvps" : "qvp";
  opt.log = 1;
  opt.reuse = 1;
  opt.recv_buf_size = 0x100000;
  opt.send_buf_size = 0x100000;
  opt.accept_cb = accept_proc;
  opt.user = srv;
  srv->sock = sock_tcp_server_bind(addrs, port, &opt);
  if (srv->sock == nullptr) {
    os_free(srv);
    return nullptr;
  }
  srv->port = opt.port;
  return srv;
}

int sd_server_stop(sd_server* srv) {
  if (srv == nullptr) return -1;
  LOGV(TAG, "==>\n");
  sock_server_free(srv->sock);
  os_free(srv);
  return 0;
}

int sd_server_port(const sd_server* srv) { return srv != nullptr ? srv->port : 0; }

int qvsd_start_server2(qvsd_conf* c, int* qvp_port, int* qvps_port) {
  if (srv_req_table_check() != 0) return -1;
  qvsd_conf_post_load(c);
  (void)ctx_init();
  if (c->qvp_server_port != 0) {
    g_qvp = sd_server_start(c, c->qvp_server_addr.c_str(), c->qvp_server_port, 0, nullptr);
    if (g_qvp == nullptr) {
      LOGE(TAG, "qvp_server_start failed\n");
      return -1;
    }
    if (qvp_port != nullptr) *qvp_port = g_qvp->port;
  }
  if (c->qvps_server_port == 0) return 0;
  LOGV(TAG, "cert_file=[%s] key_file=[%s]\n", c->qvps_crt_file.c_str(), c->qvps_key_file.c_str());
  if (c->qvps_crt_file.empty() || c->qvps_key_file.empty()) return 0;
  g_ssl = ssl_srv_conf_new(c->qvps_crt_file.c_str(), c->qvps_key_file.c_str());
  if (g_ssl == nullptr) return 0;
  g_qvps = sd_server_start(c, c->qvps_server_addr.c_str(), c->qvps_server_port, 1, g_ssl);
  if (g_qvps == nullptr) {
    LOGE(TAG, "qvps_server_start failed\n");
  } else if (qvps_port != nullptr) {
    *qvps_port = g_qvps->port;
  }
  return 0;
}

int qvsd_start_server() { return qvsd_start_server2(qvsd_conf_get(), nullptr, nullptr); }

int qvsd_stop_server() {
  LOGV(TAG, "==>\n");
  // Listeners first, so that nothing is accepted into a pool that is being emptied.
  (void)sd_server_stop(g_qvp);
  (void)sd_server_stop(g_qvps);
  g_qvp = g_qvps = nullptr;
  (void)ctx_exit();
  if (g_ssl != nullptr) {
    (void)ssl_srv_conf_destroy(g_ssl);
    g_ssl = nullptr;
  }
  LOGV(TAG, "<==\n");
  return 0;
}
