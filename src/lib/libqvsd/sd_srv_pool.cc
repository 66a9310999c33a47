// The connection server's pool: the contexts with their opaque ids and their threads, the places
// of connections waiting for their login, the sweep of kept contexts and their re-attachment,
// and the stop walk. The lobby of connections waiting without a thread is sd_srv_lobby.cc.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libpack/blobmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_poll.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/cmder.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/utils/random.h"
#include "liblog/liblog.h"
#include "liblog/log_limit.h"
#include "libqvsd/internal/sd_srv_int.h"
#include "libqvsd/internal/sd_srv_pool.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_ioctl2.h"
#include "libqvsd/sd_srv.h"
#include "libssl/libssl.h"

namespace {

constexpr const char* TAG = "sdsrv";
void ctx_release(srv_ctx* ctx) {
  LOGV(TAG, "ctx=0x%zx\n", reinterpret_cast<size_t>(ctx));
  sd_ioctl2_free(ctx);
  vf_table_free(ctx->files);
  ctx->files = nullptr;
  os_free(ctx->req_buf);
  ctx->req_buf = nullptr;
  (void)zcomp_close_ex(&ctx->zc);
  blob_buf_free(&ctx->reply);
  srv_bufs_release(ctx);
  // No thread ever read from or wrote to the socket of a context the lobby alone watched (a
  // flood's connects by the ten thousand a second end here): it is closed without the shutdown
  // that wakes a thread.
  if (!ctx->served && ctx->nc.type == NET_SOCKET_TYPE && ctx->nc.ssl == nullptr &&
      ctx->nc.obj.sock != 0) {
    (void)os_socket_exit(ctx->nc.obj.sock);
    ctx->nc.obj.sock = 0;
  }
  (void)net_close(&ctx->nc);
  pl_wipe(ctx->key, sizeof ctx->key);
  pl_wipe(ctx->login_key, sizeof ctx->login_key);
}

using ctx_ptr = srv_ctx_ptr;

ctx_pool& pool() {
  // Never destroyed: a connection thread left behind by the stop may still take the lock.
  static ctx_pool* p = new ctx_pool();
  return *p;
}

// At the end of a context's thread: frees the context, or keeps it without its connection when
// free_at_end is 0; nothing when the stop walk has taken it over.
void ctx_free_fix(srv_ctx* ctx) {
  ctx_pool& p = pool();
  ctx_ptr owned;
  {
    const qv::lock g(p.mu);
    if (ctx->stopping) return;
    auto it = p.live.find(ctx->id);
    if (it == p.live.end() || it->second.get() != ctx) return;
    if (ctx->free_at_end.load() == 0) {
      ctx->closing = true;
    } else {
      srv_place_leave(p, ctx);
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
  const qv::lock g(p.mu);
  ctx->closing = false;
  if (ctx->stopping) return;  // the walk joins this thread and frees the context
  if (ctx->thread != nullptr) (void)os_thread_exit(ctx->thread);
  ctx->thread = nullptr;
}

// A connection starts in the daemon's own working directory and keeps its own from then on,
// so that one connection's change never moves another's relative paths. A directory that
// cannot be named leaves the text empty: relative paths then go by the daemon's.
void set_daemon_cwd(srv_ctx* ctx) {
  if (getcwd(ctx->cwd, sizeof ctx->cwd - 1) != nullptr) {
    const size_t n = strlen(ctx->cwd);
    if (ctx->cwd[n - 1] != '/') memcpy(ctx->cwd + n, "/", 2);
  } else {
    ctx->cwd[0] = '\0';
  }
}

long sd_srv_thread(void* arg) {
  auto* ctx = static_cast<srv_ctx*>(arg);
  // Until its peer logs in, what it can make this thread log (its requests' lines, a failed
  // handshake or login) is held to the limit on such lines, as lines about its network.
  const log_limit_scope lines(srv_network_key(ctx->place.who));
  if (ctx->logged_in) log_limit_lift();
  LOGD(TAG, "ctx=0x%zx ip=[%s]==>\n", reinterpret_cast<size_t>(ctx), ctx->ip);
  {
    // The thread may run before its starter has stored its handle: wait for that under the lock.
    ctx_pool& p = pool();
    qv::lock g(p.mu);
    (void)qv::wait_ms(p.started, g, -1, [&] {
      p.mu.assert_held();
      return !ctx->thread_pending;
    });
  }
  // A connection starts in the daemon's working directory of the time its first thread starts
  // (an accept leaves it to that thread: a flood's connects never get one).
  if (ctx->cwd_unset) {
    ctx->cwd_unset = false;
    set_daemon_cwd(ctx);
  }
  sd_srv_loop(ctx);
  LOGD(TAG, "ctx=0x%zx <==\n", reinterpret_cast<size_t>(ctx));
  ctx_free_fix(ctx);
  return 0;
}

uint64_t new_ctx_id(const ctx_pool& p) REQUIRES(p.mu) {
  for (;;) {
    uint64_t id = 0;
    if (pl_random_fill(&id, sizeof id) != 0) id = os_clock_ns() ^ reinterpret_cast<uintptr_t>(&p);
    if (id != 0 && p.live.find(id) == p.live.end()) return id;
  }
}

// A context's id, drawn outside the pool lock (the pool draws again in the rare case of a
// clash), from the kernel's source a batch at a time: an accept costs no call of it. 0 when
// the source fails.
uint64_t draw_ctx_id() {
  struct batch {
    uint64_t ids[32];
    size_t left = 0;
  };
  thread_local batch b;
  if (b.left == 0) {
    if (pl_random_fill(b.ids, sizeof b.ids) != 0) return 0;
    b.left = std::size(b.ids);
  }
  const uint64_t id = b.ids[--b.left];
  b.ids[b.left] = 0;
  return id;
}

// accepted: for an accepted connection, whose working directory its first thread sets.
ctx_ptr make_ctx(bool accepted) {
  ctx_ptr ctx(new (std::nothrow) srv_ctx());
  if (ctx == nullptr) return nullptr;
  ctx->id = draw_ctx_id();
  ctx->place.owner = ctx.get();
  ctx->free_at_end = 1;
  ctx->accepted_ms = os_clock_ms();
  ctx->last_active_ms = ctx->accepted_ms;
  if (accepted) {
    ctx->cwd_unset = true;
  } else {
    set_daemon_cwd(ctx.get());
  }
  // The table exists from the start, so a dump on another thread never sees it appear.
  ctx->files = vf_table_new();
  if (ctx->files == nullptr) return nullptr;
  return ctx;
}

// The context a client's id names for a connection of the user with rights: live, of that user,
// not being stopped. The pool lock is held.
srv_ctx* lookup_locked(ctx_pool& p, uint64_t id, const sd_user_rights* rights) REQUIRES(p.mu) {
  if (rights == nullptr) return nullptr;
  auto it = p.live.find(id);
  if (it == p.live.end()) return nullptr;
  srv_ctx* c = it->second.get();
  return c->rights == rights && !c->stopping ? c : nullptr;
}

}  // namespace

ctx_pool& srv_pool() { return pool(); }

int srv_start_thread_locked(ctx_pool& p, srv_ctx* ctx) {
  p.mu.assert_held();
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
  ctx->served = true;
  return 0;
}

void sd_srv_ctx_free(srv_ctx* ctx) {
  ctx_release(ctx);
  delete ctx;
}

// ---- Accepted connections ----

srv_ctx_ptr srv_ctx_make() { return make_ctx(true); }

void srv_place_leave(ctx_pool& p, srv_ctx* c) {
  p.mu.assert_held();
  p.admit.leave(&c->place);
}

srv_admit_caps srv_admit_caps_of(const qvsd_conf* conf) {
  return {.clients = conf->max_clients,
          .room = qvsd_conf_prelogin_max(conf),
          .per_address = conf->max_prelogin_per_ip};
}

namespace {

// The context whose place p is.
srv_ctx* owner_of(srv_place* p) { return static_cast<srv_ctx*>(p->owner); }

// The round trip of the connection's peer as the kernel measures it (ms, rounded up), or 0.
uint32_t peer_rtt_ms(const srv_ctx* ctx) {
  if (ctx->nc.type != NET_SOCKET_TYPE || ctx->nc.obj.sock == 0) return 0;
  tcp_info info{};
  socklen_t len = sizeof info;
  // A socket handle is its descriptor plus one.
  const int fd = static_cast<int>(ctx->nc.obj.sock - 1);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return (info.tcpi_rtt + 999) / 1000;
}

// The connection of the lobby whose place is taken leaves the pool: to *gone, freed by the
// caller outside the lock (it has no thread to end it).
void lobby_give_up(ctx_pool& p, srv_ctx* c, srv_ctx_ptr* gone) REQUIRES(p.mu) {
  srv_lobby_leave_locked(p, c);
  srv_place_leave(p, c);
  const auto it = p.live.find(c->id);
  *gone = std::move(it->second);
  p.live.erase(it);
}

// The connection whose place the admission gives a newcomer may be one of the lobby whose
// bytes came after the lobby's thread last looked (busy, or held back): its first unit whole,
// it has spoken and gets its thread here; a piece, it is no silent one. Either way the
// admission is asked again, so that a connection is never taken for what it no longer is. (A
// few times at most: beyond them the lobby is far behind.)
srv_verdict judge_after_look(ctx_pool& p, const srv_admit_caps& caps, const srv_stranger& who,
                             srv_voice voice) REQUIRES(p.mu) {
  srv_verdict v;
  for (int looked = 0;; looked++) {
    v = p.admit.judge(caps, who, voice, static_cast<int>(p.live.size()), os_clock_ms());
    if (v.what != srv_verdict::take || looked == 4) return v;
    srv_ctx* c = owner_of(v.place);
    if (!c->in_lobby) return v;
    uint32_t need = 0;
    const srv_first now = srv_first_bytes(c->nc.obj.sock, c->tls != 0, &need);
    if (now == srv_first::whole) {
      if (!srv_lobby_rescue_locked(p, c)) return v;
    } else if (now == srv_first::part && c->place.voice == srv_voice::silent) {
      p.admit.speak(&c->place, srv_voice::piece, os_clock_ms());
    } else {
      return v;
    }
  }
}

}  // namespace

bool srv_pool_admits(const qvsd_conf* conf, const srv_stranger& who, srv_voice voice,
                     srv_admission* out) {
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  if (!p.up) {
    out->verdict = {.what = srv_verdict::refuse, .cap = srv_cap::clients,
                    .limit = conf->max_clients};
    return false;
  }
  out->verdict = p.admit.judge(srv_admit_caps_of(conf), who, voice,
                               static_cast<int>(p.live.size()), os_clock_ms());
  return out->verdict.what != srv_verdict::refuse;
}

bool srv_pool_accept(const qvsd_conf* conf, srv_ctx_ptr* ctx, uint32_t need, srv_admission* out,
                     srv_ctx_ptr* gone) {
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  srv_ctx* c = ctx->get();
  if (!p.up) {
    out->verdict = {.what = srv_verdict::refuse, .cap = srv_cap::clients,
                    .limit = conf->max_clients};
    return false;
  }
  // Asked again: the pool may have changed since srv_pool_admits; all from here is one step.
  out->verdict = judge_after_look(p, srv_admit_caps_of(conf), c->place.who, c->place.voice);
  if (out->verdict.what == srv_verdict::refuse) return false;
  if (c->id == 0 || p.live.find(c->id) != p.live.end()) c->id = new_ctx_id(p);
  auto* live = &p.live;  // the lambda runs here, under the lock
  if (!pl_border_void([&] { live->emplace(c->id, std::move(*ctx)); })) {
    out->no_memory = true;
    return false;
  }
  const auto undo = [&] {
    p.mu.assert_held();
    srv_place_leave(p, c);
    const auto it = p.live.find(c->id);
    *ctx = std::move(it->second);  // freed by the caller, outside the lock
    p.live.erase(it);
    out->no_memory = true;
    return false;
  };
  if (out->verdict.what == srv_verdict::take) {
    srv_ctx* old = owner_of(out->verdict.place);
    snprintf(out->taken, sizeof out->taken, "%s", old->ip);
    if (old->in_lobby) {
      // No thread to end it: it goes here.
      lobby_give_up(p, old, gone);
    } else {
      // Its thread ends it at once, whatever it waits in (a read, the TLS handshake). Only the
      // receiving side is shut down: its peer sees the close when the thread closes the socket,
      // so a peer that reopens what is closed never has more contexts in the pool, ending ones
      // included, than connections of its own.
      old->evicted = true;
      srv_place_leave(p, old);
      old->stop_asked.store(true);
      (void)net_shutdown(&old->nc, 0);
    }
  }
  if (!p.admit.enter(&c->place)) return undo();
  if (c->place.voice != srv_voice::spoken && srv_lobby_enter_locked(p, c, need)) return true;
  c->thread_pending = true;
  out->start = c;
  return true;
}

void srv_pool_start(srv_ctx* ctx) {
  ctx_pool& p = pool();
  os_thread* t = os_thread_init2(ctx->tls ? "qvps_cli" : "qvp_cli", sd_srv_thread, ctx, 0, nullptr);
  if (t == nullptr) LOGE(TAG, "os_thread_init error: %s\n", os_errno_str());
  ctx_ptr failed;  // freed once the lock is released
  {
    const qv::lock g(p.mu);
    ctx->thread_pending = false;
    if (t != nullptr) {
      ctx->thread = t;
      ctx->served = true;
    } else if (ctx->stopping) {
      // The stop walk left it to its starter.
      failed.reset(ctx);
    } else {
      srv_place_leave(p, ctx);
      const auto it = p.live.find(ctx->id);
      failed = std::move(it->second);
      p.live.erase(it);
    }
  }
  if (t != nullptr) p.started.notify_all();
}

namespace {

// A reply of ctx has gone now: the place, whose connection has spoken (only one that has is
// answered: a connection the lobby could not take gets its thread before its first unit is
// whole), counts its peer's turn from now.
void count_reply(ctx_pool& p, srv_ctx* ctx, uint32_t rtt) REQUIRES(p.mu) {
  const uint64_t now = os_clock_ms();
  p.admit.speak(&ctx->place, srv_voice::spoken, now);
  p.admit.replied(&ctx->place, now, rtt);
}

}  // namespace

void srv_pool_replied(srv_ctx* ctx) {
  ctx_pool& p = pool();
  ctx->turn_sent = ctx->nc.sent_bytes.load(std::memory_order_relaxed);
  const uint32_t rtt = peer_rtt_ms(ctx);
  const qv::lock g(p.mu);
  if (ctx->place.held) count_reply(p, ctx, rtt);
}

void srv_pool_stepped(srv_ctx* ctx, srv_step step, bool ok, bool replied) {
  ctx_pool& p = pool();
  if (replied) ctx->turn_sent = ctx->nc.sent_bytes.load(std::memory_order_relaxed);
  const uint32_t rtt = replied ? peer_rtt_ms(ctx) : 0;
  const qv::lock g(p.mu);
  if (!ctx->place.held) return;
  // A request left without an answer is no step of a login.
  p.admit.stepped(&ctx->place, replied ? step : srv_step::other, replied && ok);
  if (replied) count_reply(p, ctx, rtt);
}

void srv_pool_heard(srv_ctx* ctx) {
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  if (ctx->place.held) p.admit.heard(&ctx->place, os_clock_ms());
}

void srv_leave_prelogin(srv_ctx* ctx) {
  if (ctx->nc.abort_hook == &ctx->login_hook) ctx->nc.abort_hook = nullptr;
  log_limit_lift();
}

// ---- What users hold ----

namespace {

// A user held to path rules: every user but the main user.
bool capped_user(const sd_user_rights* r) { return r != nullptr && r->rules != nullptr; }

// The contexts kept for a re-attach (free_at_end 0) for the user with rights, but for except.
int kept_of(const ctx_pool& p, const sd_user_rights* rights, const srv_ctx* except)
    REQUIRES(p.mu) {
  int kept = 0;
  for (const auto& [id, c] : p.live) {
    if (c.get() != except && !c->stopping && c->rights == rights && c->free_at_end.load() == 0) {
      kept++;
    }
  }
  return kept;
}

}  // namespace

int srv_pool_bind_login(srv_ctx* ctx, const sd_user_rights* rights, char* why, size_t size) {
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  // A connection whose place a newer one has taken is being ended: it does not log in.
  if (ctx->evicted) return 1;
  if (capped_user(rights)) {
    int mine = 0, users = 0;
    for (const auto& [id, c] : p.live) {
      if (c.get() == ctx || c->stopping || c->logged_in == 0 || !capped_user(c->rights)) continue;
      users++;
      if (c->rights == rights) mine++;
    }
    const int cap = qvsd_conf_user_clients_max(ctx->conf);
    const int room = qvsd_conf_users_room(ctx->conf);
    if (mine >= cap) {
      snprintf(why, size,
               "Too many connections of this user: %d held of %d (max_user_clients), please try "
               "later",
               mine, cap);
      return -1;
    }
    if (users >= room) {
      snprintf(why, size,
               "The service holds as many connections of users as it takes (%d), please try later",
               room);
      return -1;
    }
    // A context kept for a re-attach moves to the user it logs in as.
    if (ctx->free_at_end.load() == 0 && ctx->rights != rights) {
      const int kept = kept_of(p, rights, ctx);
      const int kept_cap = ctx->conf->max_user_kept;
      if (kept >= kept_cap) {
        snprintf(why, size,
                 "Too many contexts kept for this user: %d of %d (max_user_kept), this "
                 "connection's context is kept",
                 kept, kept_cap);
        return -1;
      }
    }
  }
  // It leaves the places of connections waiting for a login in the same step, so that no newer
  // connection takes the place of one that has logged in.
  srv_place_leave(p, ctx);
  ctx->rights = rights;
  ctx->logged_in = 1;
  return 0;
}

int srv_pool_keep(srv_ctx* ctx, bool keep, pl_errp* err) {
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  if (keep && capped_user(ctx->rights) && ctx->free_at_end.load() != 0) {
    const int kept = kept_of(p, ctx->rights, ctx);
    const int cap = ctx->conf->max_user_kept;
    if (kept >= cap) {
      ERRP_SET(err, VERR_RESOURCE_BUSY,
               "Too many contexts kept for this user: %d of %d (max_user_kept)", kept, cap);
      return -1;
    }
  }
  ctx->free_at_end.store(keep ? 0 : 1);
  return 0;
}

// ---- The pool ----

srv_ctx* malloc_ctx() {
  ctx_ptr ctx = make_ctx(false);
  if (ctx == nullptr) return nullptr;
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  if (!p.up) return nullptr;
  ctx->id = new_ctx_id(p);
  srv_ctx* c = ctx.get();
  auto* live = &p.live;  // the lambda runs here, under the lock
  if (!pl_border_void([&] { live->emplace(c->id, std::move(ctx)); })) return nullptr;
  return c;
}

void ctx_touch(srv_ctx* ctx) { ctx->last_active_ms.store(os_clock_ms(), std::memory_order_relaxed); }

int srv_start_thread_work(srv_ctx* ctx) {
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  return srv_start_thread_locked(p, ctx);
}

bool ctx_is_valid(uint64_t id, const sd_user_rights* rights) {
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  return lookup_locked(p, id, rights) != nullptr;
}

int ctx_visit(uint64_t id, const sd_user_rights* rights, void (*fn)(srv_ctx* ctx, void* user),
              void* user) {
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  srv_ctx* c = lookup_locked(p, id, rights);
  if (c == nullptr) return -1;
  fn(c, user);
  // A stop asked of a connection also wakes its thread from the wait for the next request, as
  // the stop walk does.
  if (c->nc.req_stop.load() != 0 && !c->closing) {
    (void)net_shutdown(&c->nc, 0);
  }
  return 0;
}

int srv_attach_ctx(srv_ctx* self, uint64_t id, int need_reply) {
  ctx_pool& p = pool();
  srv_ctx* old = nullptr;
  {
    const qv::lock g(p.mu);
    srv_ctx* c = self->logged_in ? lookup_locked(p, id, self->rights) : nullptr;
    if (c != nullptr && c != self && c->thread == nullptr && !c->claimed && !c->closing) {
      // Claimed: the sweep and any other attach leave it alone until its thread runs. The
      // connection moves in under the lock, where the stop walk may shut either socket down.
      old = c;
      old->claimed = true;
      net_move(&old->nc, &self->nc);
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
  if (root != nullptr) (void)srv_send_frame(&old->nc, root, blob_pad_len(root));
  const qv::lock g(p.mu);
  old->claimed = false;
  if (old->stopping) return 0;  // the stop walk frees it with its connection
  if (srv_start_thread_locked(p, old) != 0) {
    (void)net_close(&old->nc);
    return -1;
  }
  return 0;
}

int ctx_sweep(uint64_t now_ms) {
  ctx_pool& p = pool();
  std::vector<ctx_ptr> dead;
  {
    const qv::lock g(p.mu);
    for (auto it = p.live.begin(); it != p.live.end();) {
      srv_ctx* c = it->second.get();
      const uint64_t last = c->last_active_ms.load(std::memory_order_relaxed);
      if (c->thread == nullptr && !c->claimed && !c->closing && !c->stopping &&
          c->free_at_end.load() == 0 && now_ms > last && now_ms - last > SD_KEEP_MS) {
        // Without room in the list it stays for the next sweep.
        if (!pl_border_void([&] { dead.push_back(std::move(it->second)); })) break;
        LOGD(TAG, "del free ctx=0x%zx\n", reinterpret_cast<size_t>(c));
        srv_place_leave(p, c);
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
    const qv::lock g(p.mu);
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
    const qv::lock g(p.mu);
    p.up = true;
    srv_lobby_open(p);
  }
  if (p.sweep != nullptr) return 0;
  cmder_param prm{};
  prm.name = "check_timer";
  prm.timer_interval_ms = SD_SWEEP_INTERVAL_MS;
  // Each round also counts the strangers' lines left out that no later line has counted.
  prm.timer_proc = [](cmder_arg*) {
    (void)ctx_sweep(os_clock_ms());
    log_limit_count();
  };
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
  // So does the lobby's thread: the connections it watched go with the walk's contexts.
  srv_lobby_close(p);
  std::vector<ctx_ptr> taken;
  {
    const qv::lock g(p.mu);
    p.up = false;
    // Without memory for the list the contexts are left to their threads, flagged and shut
    // down, as a thread that does not end is below.
    const size_t n = p.live.size();
    const bool listed = pl_border_void([&] { taken.reserve(n); });
    for (auto& [id, ctx] : p.live) {
      srv_place_leave(p, ctx.get());
      ctx->stopping = true;
      ctx->stop_asked.store(true);
      // Only the receiving side: a reply being sent is not cut. A thread closing its connection
      // to keep the context owns the socket until it is done.
      if (!ctx->closing) (void)net_shutdown(&ctx->nc, 0);
      if (ctx->thread_pending) {
        // Its starter stores the thread's handle yet: left to it (the listeners have ended, so
        // only an accepting thread that would not end can still hold one).
        (void)ctx.release();
      } else if (listed) {
        taken.push_back(std::move(ctx));
      } else {
        (void)ctx.release();
      }
    }
    p.live.clear();
  }
  // A thread still running is sending a reply, or working on one. Each gets the grace counted
  // from the last time its peer took bytes, so a slow reader gets its reply whole; one whose
  // transfer stands still that long (a peer that takes no data), or that still sends when a
  // write's own time-out has passed since the stop, is ended by force.
  const uint64_t stop_ms = os_clock_ms();
  std::vector<uint64_t> sent_at_stop;
  const bool counted = pl_border_void([&] { sent_at_stop.reserve(taken.size()); });
  for (const ctx_ptr& ctx : taken) {
    if (counted) sent_at_stop.push_back(ctx->nc.sent_bytes.load());
  }
  for (size_t i = 0; i < taken.size(); i++) {
    srv_ctx* ctx = taken[i].get();
    if (ctx->thread == nullptr) continue;
    const int write_ms = ctx->conf != nullptr ? ctx->conf->read_timeout : 0;
    const uint64_t cap = stop_ms + static_cast<uint64_t>(std::max(SD_STOP_GRACE_MS, write_ms));
    uint64_t seen = counted ? sent_at_stop[i] : ctx->nc.sent_bytes.load();
    uint64_t still_since = stop_ms;
    for (;;) {
      const uint64_t now = os_clock_ms();
      const uint64_t end = std::min(cap, still_since + SD_STOP_GRACE_MS);
      const int left = now >= end ? 0 : static_cast<int>(std::min<uint64_t>(end - now, 100));
      if (os_thread_wait(ctx->thread, left, nullptr) != -2) break;
      const uint64_t sent = ctx->nc.sent_bytes.load();
      if (sent != seen) {
        seen = sent;
        still_since = os_clock_ms();
      }
      if (os_clock_ms() >= std::min(cap, still_since + SD_STOP_GRACE_MS)) {
        LOGD(TAG, "ctx=0x%zx still sending, ended by force\n", reinterpret_cast<size_t>(ctx));
        ctx->nc.req_stop.store(2);
        const qv::lock g(p.mu);
        if (!ctx->closing) (void)net_shutdown(&ctx->nc, 2);
        break;
      }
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
  ctx_pool& p = pool();
  const qv::lock g(p.mu);
  return static_cast<int>(p.live.size());
}
