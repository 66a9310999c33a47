// The connection server's connection side: frame reading and reply sending, what the
// connection's buffers hold on its user's budget, and the loop of a connection's thread with its
// login gate, which hands each request to the dispatcher.
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_fs.h"
#include "liblog/liblog.h"
#include "libqvsd/internal/sd_refused.h"
#include "libqvsd/internal/sd_srv_int.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_srv.h"
#include "libssl/libssl.h"

namespace {

constexpr const char* TAG = "sdsrv";

uint64_t login_deadline(const srv_ctx* ctx) { return ctx->accepted_ms + SD_LOGIN_WINDOW_MS; }

// The one deadline of a connection that has not logged in: the end of the login window, or the
// idle time-out after its last request when that comes first.
uint64_t prelogin_deadline(const srv_ctx* ctx) {
  const uint64_t window = login_deadline(ctx);
  const uint32_t idle = ctx->conf->idle_session_timeout;
  if (idle == 0) return window;
  return std::min(window, ctx->last_active_ms.load(std::memory_order_relaxed) + idle);
}

}  // namespace

bool srv_prelogin_over(const srv_ctx* ctx, uint64_t now) {
  if (ctx->logged_in || now < prelogin_deadline(ctx)) return false;
  if (now >= login_deadline(ctx)) {
    LOGD(TAG, "ip=%s login timeout\n", ctx->ip);
  } else {
    LOGD(TAG, "ip=%s idle session timeout\n", ctx->ip);
  }
  return true;
}

namespace {

// A connection quiet for this long after a large request gives its large buffers back.
constexpr int kTrimAfterMs = 1000;

// A client with one request in flight sends its next request a few tens of microseconds after
// it got its reply. A connection whose previous request came within kSpinAgainNs polls without
// sleeping for up to kSpinNs before its sleeping wait, so that such a request is served without
// the cost of waking a sleeping thread on another processor. A connection whose requests come
// slower (an idle one, or a client that a busy machine does not run in time) sleeps at once: the
// spin never holds a processor for a peer that is not about to send. The spin's receives take
// the request into the receive buffer, so that the read that follows needs no call of its own.
constexpr uint64_t kSpinNs = 20'000;
constexpr uint64_t kSpinAgainNs = 4 * kSpinNs;

bool bufs_large(const srv_ctx* ctx) {
  return ctx->req_cap > SD_IDLE_BUF_MAX || ctx->zc.buf_size > SD_IDLE_BUF_MAX ||
         ctx->reply.buflen > static_cast<int32_t>(SD_IDLE_BUF_MAX);
}

// One poll of the socket for the next request: 1 readable (or hung up, or failed: the read
// that follows tells which), 0 nothing within ms (-1: no limit).
int poll_request(int fd, int ms) {
  pollfd pf{fd, POLLIN, 0};
  const int r = poll(&pf, 1, ms);
  if (r > 0) return 1;
  return r < 0 && errno != EINTR ? 1 : 0;
}

// A buffer's size as the budget counts it: only what passes its usual size, whole.
uint64_t large(uint64_t n, uint64_t usual = SD_IDLE_BUF_MAX) { return n > usual ? n : 0; }

// What the connection's buffers hold on the budget once the request buffer holds at least req
// bytes, the data buffer at least data bytes and the reply at least reply bytes. The request
// buffer of a logged-in connection starts at SD_REQ_BUF_INIT, of which a small request touches a
// page: it counts once a frame grows it.
uint64_t bufs_bytes(const srv_ctx* ctx, uint64_t data, uint64_t reply, uint64_t req = 0) {
  const uint64_t reply_now = ctx->reply.buflen > 0 ? static_cast<uint64_t>(ctx->reply.buflen) : 0;
  return large(std::max<uint64_t>(ctx->req_cap, req), SD_REQ_BUF_INIT) +
         large(std::max<uint64_t>(ctx->zc.buf_size, data)) + large(std::max(reply_now, reply));
}

// Charges the buffers up to want bytes. 0, or the refusal (errp filled when given).
int bufs_take(srv_ctx* ctx, uint64_t want, pl_errp* errp) {
  if (want <= ctx->bufs.held()) return 0;
  // Buffers that grow from nothing are charged to the user logged in now; what grew before the
  // login was charged to nobody, and is counted from the login on.
  if (ctx->bufs.held() == 0) ctx->bufs.set_account(ctx->job_mem);
  return ctx->bufs.grow(want - ctx->bufs.held(), errp);
}

void trim_bufs(srv_ctx* ctx) {
  if (ctx->req_cap > SD_IDLE_BUF_MAX) {
    os_free(ctx->req_buf);
    ctx->req_buf = nullptr;
    ctx->req_cap = 0;
  }
  zcomp_trim_ex(&ctx->zc, SD_IDLE_BUF_MAX);
  // Only a context kept for re-attachment may be asked for its last reply again (ioctl2 105), so
  // only its last reply stays whole; any other connection gives a large reply buffer back, and
  // its next reply takes a new one.
  if (ctx->free_at_end.load(std::memory_order_relaxed) == 0) {
    blob_buf_trim(&ctx->reply, SD_IDLE_BUF_MAX);
  } else if (ctx->reply.buflen > static_cast<int32_t>(SD_IDLE_BUF_MAX)) {
    blob_buf_free(&ctx->reply);
  }
}

// ---- Buffers lent while quiet ----
//
// While its thread sleeps waiting for the next request, a connection keeps its large buffers only
// to spare that request their allocation: they are lent to the ledger (mem_hold::lend), so that a
// charge of the user, or for the daemon's total of any user, that finds no room has them given
// back before it is refused. The give runs on the charging thread, and only between the join
// before the sleeping wait and the leave after it: the connection's thread touches none of its
// buffers meanwhile, and the leave waits for a give that runs, so no buffer is freed under a
// request that uses it.

// What the trim would give back of what the buffers hold on the budget: all of it, but for the
// last reply of a context kept for re-attachment, which stays whole.
uint64_t spare_bytes(const srv_ctx* ctx) {
  const uint64_t held = ctx->bufs.held();
  const uint64_t stays =
      ctx->free_at_end.load(std::memory_order_relaxed) == 0 && ctx->reply.buflen > 0
          ? large(static_cast<uint64_t>(ctx->reply.buflen))
          : 0;
  return held - std::min(held, stays);
}

// The ledger's call for room (mem_reclaimer): the connection, quiet, gives its large buffers
// back as its own trim does. Takes no lock that a charge may hold.
uint64_t give_quiet_bufs(mem_reclaimer* r) {
  auto* ctx = static_cast<srv_ctx*>(r->holder);
  if (ctx->bufs.lent() == 0) return 0;
  const uint64_t before = ctx->bufs.held();
  trim_bufs(ctx);
  const uint64_t now = bufs_bytes(ctx, 0, 0);
  if (now >= before) return 0;
  ctx->bufs.shrink(before - now);
  return before - now;
}

// One sleeping wait for the next request (poll_request), with the large buffers lent meanwhile.
int quiet_poll(srv_ctx* ctx, int fd, int ms) {
  const uint64_t spare = spare_bytes(ctx);
  if (spare == 0 || ctx->bufs.account() == nullptr) return poll_request(fd, ms);
  mem_reclaimer r{.account = ctx->bufs.account(), .give = give_quiet_bufs, .holder = ctx};
  ctx->bufs.lend(spare);
  mem_reclaimer_join(&r);
  const int got = poll_request(fd, ms);
  mem_reclaimer_leave(&r);
  ctx->bufs.take_back();
  return got;
}

}  // namespace

void srv_trim_bufs(srv_ctx* ctx) {
  trim_bufs(ctx);
  srv_bufs_settle(ctx);
}

int srv_bufs_charge(srv_ctx* ctx, uint64_t data, uint64_t reply, pl_errp* errp) {
  if (data <= SD_IDLE_BUF_MAX && reply <= SD_IDLE_BUF_MAX) return 0;
  return bufs_take(ctx, bufs_bytes(ctx, data, reply), errp);
}

void srv_bufs_settle(srv_ctx* ctx) {
  uint64_t now = bufs_bytes(ctx, 0, 0);
  if (now == ctx->bufs.held()) return;
  if (now > ctx->bufs.held() && bufs_take(ctx, now, nullptr) != 0) {
    // No room for what grew: the buffers go now rather than stay uncounted.
    trim_bufs(ctx);
    now = bufs_bytes(ctx, 0, 0);
    if (now > ctx->bufs.held()) return;  // a kept context's last reply, which stays whole
  }
  if (now < ctx->bufs.held()) ctx->bufs.shrink(ctx->bufs.held() - now);
}

void srv_bufs_release(srv_ctx* ctx) { ctx->bufs.drop(); }

int srv_wait_request(srv_ctx* ctx, int64_t ms) {
  net_handle* nc = &ctx->nc;
  if ((nc->type != NET_SOCKET_TYPE && nc->type != NET_SOCKET2_TYPE) || nc->obj.sock == 0 ||
      nc->eof != 0 || net_recv_pending(nc) != 0 || ssl_has_pending(nc->ssl)) {
    return 1;
  }
  const int fd = static_cast<int>(nc->obj.sock - 1);
  const uint64_t t0 = os_clock_ns();
  if (ctx->spin_wait && net_spin_for_bytes(nc, kSpinNs) != 0) return 1;
  const uint64_t start = os_clock_ms();
  if (bufs_large(ctx) && (ms < 0 || ms > kTrimAfterMs)) {
    ctx->spin_wait = false;
    if (quiet_poll(ctx, fd, kTrimAfterMs) != 0) return 1;
    srv_trim_bufs(ctx);
    ms = ms < 0 ? -1 : std::max<int64_t>(0, ms - static_cast<int64_t>(os_clock_ms() - start));
  }
  const int r = quiet_poll(ctx, fd, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
  ctx->spin_wait = r != 0 && os_clock_ns() - t0 <= kSpinAgainNs;
  return r;
}

int srv_login_overdue(void* user, int) {
  auto* ctx = static_cast<srv_ctx*>(user);
  if (ctx->logged_in) return 0;
  // The thread waits for its peer with bytes gone since the last reply counted (a flight of
  // the TLS handshake): the peer's turn starts now. Past the handshake only the answers to its
  // requests count, as their steps: what the TLS layer answers by itself (a renegotiation's
  // hello refused with an alert) is no step of a login, and its peer can repeat it at will.
  if (ctx->tls && ctx->nc.ssl == nullptr &&
      ctx->nc.sent_bytes.load(std::memory_order_relaxed) != ctx->turn_sent) {
    srv_pool_replied(ctx);
  }
  return os_clock_ms() >= prelogin_deadline(ctx) ? 1 : 0;
}

int srv_send_frame(net_handle* nc, const void* root, uint32_t r) {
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

// ---- Frames ----

const void* srv_req_payload(const srv_ctx* ctx) { return ctx->req_buf + 4; }
size_t srv_req_payload_len(const srv_ctx* ctx) { return ctx->req_msg_len; }

bool srv_req_asks(const srv_ctx* ctx, const char* name) {
  const blobmsg_policy pol[] = {{name, BLOBMSG_TYPE_INT32}};
  blob_attr* tb[1] = {};
  return blobmsg_parse(pol, 1, tb, srv_req_payload(ctx), srv_req_payload_len(ctx)) == 0 &&
         tb[0] != nullptr && blobmsg_get_u32(tb[0]) == 1;
}

namespace {

// Reads the n bytes of a refused frame's body and drops them, holding no buffer for them, so the
// connection is at the next frame's header: SD_RECV_REFUSED, or what a failed read is.
int drop_body(srv_ctx* ctx, uint32_t n) {
  uint8_t sink[8192];
  while (n > 0) {
    const int want = static_cast<int>(std::min<uint32_t>(n, sizeof sink));
    const int got = net_read(&ctx->nc, sink, want);
    if (got < 0) return SD_RECV_IO;
    if (got != want) {
      LOGD(TAG, "net_read len=%d need=%d\n", got, want);
      return SD_RECV_BAD;
    }
    n -= static_cast<uint32_t>(got);
  }
  return SD_RECV_REFUSED;
}

}  // namespace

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
    // The buffer is on the user's budget before it exists, so that frames still arriving are
    // bounded as replies still leaving are; past the budget the frame is refused.
    if (bufs_take(ctx, bufs_bytes(ctx, 0, 0, want), &ctx->errp) != 0) {
      LOGD(TAG, "ip=%s recv_len=%d: %s\n", ctx->ip, static_cast<int>(r), ctx->errp.msg);
      return drop_body(ctx, r - 4);
    }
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
  return srv_send_frame(&ctx->nc, root, r);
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

namespace {

// What the loop does after a step: wait for the next request, or end the connection's thread.
enum class loop_next { serve, end };

// Readies the connection's thread: the login's deadline on every read until login, a
// file-system context of the thread's own, the receive buffer and the context's own mask.
// false: the connection is not served.
bool loop_thread_setup(srv_ctx* ctx) {
  if (ctx->accepted_ms == 0) ctx->accepted_ms = os_clock_ms();
  if (!ctx->logged_in && ctx->nc.abort_hook == nullptr) {
    ctx->login_hook = net_abort_hook{0, srv_login_overdue, ctx};
    ctx->nc.abort_hook = &ctx->login_hook;
  }
  // The connection's thread has a file-system context of its own from the start, so that a
  // mask the client sets later reaches the job threads it started before as well. A context's
  // own mask goes with it to the thread that serves it now (a re-attached context runs on a new
  // one); without it the connection is not served, so that nothing it creates gets a wider mode
  // than the client asked for.
  if (os_fs_own_thread() != 0) LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "unshare error: ");
  // A request's header and body, and a request sent right behind it, come in one receive.
  (void)net_set_recv_buffer(&ctx->nc, SD_RECV_BUF_SIZE);
  if (ctx->fmask >= 0) {
    uint32_t old = 0;
    if (os_umask_thread(static_cast<uint32_t>(ctx->fmask), &old) != 0) {
      LOG_AT(LV_ERR | LOG_F_ERRNO, TAG, "umask 0x%x error: ", static_cast<unsigned>(ctx->fmask));
      return false;
    }
  }
  return true;
}

// The TLS handshake of a connection accepted on the TLS listener. A re-attached context brings
// its connection's TLS session along: no second handshake. false: the handshake failed, and the
// context goes with its thread.
bool loop_tls_handshake(srv_ctx* ctx) {
  if (!ctx->tls || ctx->nc.ssl != nullptr) return true;
  // The handshake runs before the login's deadline: the abort hook ends it there.
  const uint64_t now = os_clock_ms();
  const uint64_t end = prelogin_deadline(ctx);
  ctx->nc.read_timeout = static_cast<int32_t>(std::min<uint64_t>(
      end > now ? end - now : 0, static_cast<uint64_t>(ctx->conf->read_timeout)));
  ssl_srv_conf* tls_conf = srv_tls_conf();
  ssl_context* s = tls_conf != nullptr ? ssl_srv_new(tls_conf, &ctx->nc) : nullptr;
  if (s == nullptr) {
    LOGE(TAG, "ssl_srv_new failed\n");
    ctx->free_at_end = 1;
    return false;
  }
  ctx->nc.ssl = s;
  // The handshake's last flight has gone: the login's first request is the peer's turn.
  srv_pool_replied(ctx);
  return true;
}

// The read time-out of the round that starts at now. false: a connection that has not logged
// in is past its deadline.
bool loop_round_timeout(srv_ctx* ctx, uint64_t now) {
  if (!ctx->logged_in) {
    // Until login, no read may outlast the deadline, and a peer that keeps the connection
    // busy with requests that do not log it in is ended at the login window's end all the same.
    if (srv_prelogin_over(ctx, now)) return false;
    const uint64_t left = prelogin_deadline(ctx) - now;
    ctx->nc.read_timeout = static_cast<int32_t>(
        std::min<uint64_t>(left, static_cast<uint64_t>(ctx->conf->read_timeout)));
  } else {
    srv_leave_prelogin(ctx);
    ctx->nc.read_timeout = ctx->conf->read_timeout;
  }
  return true;
}

// How long the round's wait for a request may sleep (-1: no limit): until the login's deadline
// before login, else until the idle time-out when one is set.
int64_t loop_wait_ms(const srv_ctx* ctx, uint64_t now) {
  if (!ctx->logged_in) return static_cast<int64_t>(prelogin_deadline(ctx) - now);
  if (ctx->conf->idle_session_timeout == 0) return -1;
  const uint64_t idle_end =
      ctx->last_active_ms.load(std::memory_order_relaxed) + ctx->conf->idle_session_timeout;
  return idle_end > now ? static_cast<int64_t>(idle_end - now) : 0;
}

// The round's request: one sleeping wait for it, ended by its bytes, the stop walk's shutdown of
// the receiving side, the login's deadline or the idle time-out, whichever comes first; then its
// frame. SD_RECV_IDLE when a stop is asked or nothing came.
int loop_receive(srv_ctx* ctx, int64_t wait_ms, int* code) {
  return !ctx->stop_asked.load() && ctx->nc.req_stop.load() == 0 &&
                 srv_wait_request(ctx, wait_ms) != 0
             ? srv_recv_request(ctx, code)
             : SD_RECV_IDLE;
}

// The login gate of a request with the code and row e (NULL: no row). false: the connection
// ends, without a reply.
bool loop_login_gate(srv_ctx* ctx, int code, const srv_req_entry* e) {
  if (ctx->logged_in) return true;
  if (e == nullptr || (e->flags & SD_REQ_BEFORE_LOGIN) == 0) {
    const char* name = qvp_req_name(code);
    LOGE(TAG, "ip=%s cmd=%s error: need to be certified first \n", ctx->ip,
         name != nullptr ? name : "unknown");
    ctx->free_at_end = 1;
    return false;
  }
  return true;
}

// Runs the request of row e and reads its outcome for the connection: a reply that found no
// memory, a request that ends the connection, a switch to shell mode.
loop_next loop_dispatch(srv_ctx* ctx, const srv_req_entry* e) {
  ctx->last_active_ms.store(os_clock_ms(), std::memory_order_relaxed);
  const uint64_t replies = ctx->reply_count.load(std::memory_order_relaxed);
  ctx->login_step = srv_step::none;
  ctx->login_step_ok = false;
  const int hr = srv_dispatch(ctx, e);
  // The reply has gone out: the buffers' charge follows what they hold now.
  srv_bufs_settle(ctx);
  if (ctx->logged_in) {
    srv_leave_prelogin(ctx);
  } else {
    // The step of a login the request was answered as (a login goes on only by its steps, in
    // order), and from its reply its peer's turn.
    const bool replied = ctx->reply_count.load(std::memory_order_relaxed) != replies;
    const srv_step step = ctx->login_step != srv_step::none ? ctx->login_step : srv_step::other;
    srv_pool_stepped(ctx, step, ctx->login_step_ok, replied);
  }
  if (hr == SD_DISPATCH_NO_MEMORY) {
    LOGD(TAG, "ip=%s no memory for a reply, the connection ends\n", ctx->ip);
    return loop_next::end;
  }
  if (hr == SD_DISPATCH_DONE && (e->flags & SD_REQ_ENDS_CONN) != 0) {
    LOGD(TAG, "cmd exit...\n");
    ctx->free_at_end = 1;
    return loop_next::end;
  }
  if (ctx->shell_mode) {
    LOGD(TAG, "shell_mode exit");
    return loop_next::end;
  }
  return loop_next::serve;
}

// A received request: the login gate, the request's row (a code without one is answered with
// the unsupported-commands reply and the connection goes on), then whether the connection is
// still there to serve.
loop_next loop_serve(srv_ctx* ctx, int code) {
  const srv_req_entry* e = srv_req_find(code);
  if (!loop_login_gate(ctx, code, e)) return loop_next::end;
  if (!ctx->logged_in) srv_pool_heard(ctx);
  if (e == nullptr) {
    (void)srv_reply_error(ctx, 1,
                          "unsupported commands, please upgrade qvsd to the latest version");
    LOGE(TAG, "unsupported code = %d\n", code);
  } else if (loop_dispatch(ctx, e) == loop_next::end) {
    return loop_next::end;
  }
  // The shell session or another context took the connection.
  if (ctx->nc.obj.sock == 0) return loop_next::end;
  if (ctx->stop_asked.load()) {
    LOGD(TAG, "stop asked, exit\n");
    return loop_next::end;
  }
  return loop_next::serve;
}

// A request whose frame the user's budget refused (its body dropped): answered with the budget's
// status and text as the request answers its own failure, with that reply's fields (a write's
// "len" -1); the connection goes on, unless the request ends it.
loop_next loop_refused(srv_ctx* ctx, int code) {
  const uint64_t replies = ctx->reply_count.load(std::memory_order_relaxed);
  const sd_refused_next next = srv_reply_refused(ctx, code);
  if (!ctx->logged_in) {
    // No step of a login.
    srv_pool_stepped(ctx, srv_step::other, false,
                     ctx->reply_count.load(std::memory_order_relaxed) != replies);
  }
  srv_bufs_settle(ctx);
  return next == sd_refused_next::serve ? loop_next::serve : loop_next::end;
}

// A round without a request (r: what the receive found): a stop ends the connection; a quiet
// round ends it only past the login's deadline or the idle time-out; a failed read ends it.
loop_next loop_no_request(srv_ctx* ctx, int r) {
  if (ctx->nc.req_stop.load() != 0 || ctx->stop_asked.load()) {
    LOGD(TAG, "ctx->nc.req_stop=%d exit\n", ctx->nc.req_stop.load());
    return loop_next::end;
  }
  if (r == SD_RECV_IDLE) {
    const uint64_t now = os_clock_ms();
    if (srv_prelogin_over(ctx, now)) return loop_next::end;
    const uint64_t last = ctx->last_active_ms.load(std::memory_order_relaxed);
    if (ctx->conf->idle_session_timeout != 0 && now >= last &&
        now - last >= ctx->conf->idle_session_timeout) {
      LOGD(TAG, "idle session timeout");
      return loop_next::end;
    }
    return loop_next::serve;
  }
  // A read that the deadline's abort ended is logged as that deadline.
  if (!srv_prelogin_over(ctx, os_clock_ms())) {
    if (r == SD_RECV_MAGIC) {
      LOGD(TAG, "ret=%d RET_DATA_ERROR\n", r);
    } else if (r != SD_RECV_IO) {
      LOGD(TAG, "srv_recv error ret=%d!!\n", r);
    }
  }
  return loop_next::end;
}

}  // namespace

void sd_srv_loop(srv_ctx* ctx) {
  if (!loop_thread_setup(ctx) || !loop_tls_handshake(ctx)) return;
  for (;;) {
    const uint64_t now = os_clock_ms();
    if (!loop_round_timeout(ctx, now)) break;
    int code = 0;
    const int r = loop_receive(ctx, loop_wait_ms(ctx, now), &code);
    const loop_next next = r == SD_RECV_OK        ? loop_serve(ctx, code)
                           : r == SD_RECV_REFUSED ? loop_refused(ctx, code)
                                                  : loop_no_request(ctx, r);
    if (next == loop_next::end) break;
  }
}
