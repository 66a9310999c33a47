// The connection server's lobby: connections that have not logged in and whose peer has sent
// nothing a thread can act on yet (see sd_srv.h) wait here without a thread, watched by the one
// thread "lobby", which starts a connection's thread once its first request's frame, or over TLS
// its hello's first record, is in whole, frees it when its peer leaves before that or sends
// bytes of no kind, and ends it when a piece stalls as long as a read may, or at its login
// deadline, as its own thread would; it tells the admission (sd_srv_admit.h) what each has said.
// What the peer has sent is looked at in place
// (peeked, counted), and the socket reports readiness only once the bytes that make the first
// unit whole are in (os_socket_wake_at), so a peer that sends a piece and stalls costs no wake
// of the lobby after that.
#include <algorithm>
#include <cstring>
#include <vector>

#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_poll.h"
#include "libpal/os/os_thread.h"
#include "liblog/liblog.h"
#include "liblog/log_limit.h"
#include "libqvproto/qvp_proto.h"
#include "libqvsd/internal/sd_srv_pool.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"

namespace {

constexpr const char* TAG = "sdsrv";

// How often the thread "lobby" looks for connections past their login deadline.
constexpr int kLobbyPassMs = 250;

// A TLS record: its header (content type, version, length), and the most a record's body may
// hold (2^14 bytes and what a cipher may add to them).
constexpr uint32_t kTlsRecordHead = 5;
constexpr uint32_t kTlsRecordMax = (1u << 14) + 2048;

// TLS: the record type of a handshake, and the major version byte every record header carries.
constexpr uint8_t kTlsHandshake = 22;
constexpr uint8_t kTlsMajor = 3;

// Whether the first got bytes of a connection's first unit (got at most its header's length)
// can begin a unit of its kind: over TLS a handshake record (a hello), no bigger than a record
// may be; else a frame of the protocol with a request that a connection may send before its
// login, no bigger than the cap before a login. What is none of them would be refused by the
// thread as soon as it read it.
bool first_of_kind(bool tls, const uint8_t* head, uint32_t got) {
  if (tls) {
    if (got >= 1 && head[0] != kTlsHandshake) return false;
    if (got >= 2 && head[1] != kTlsMajor) return false;
    if (got < kTlsRecordHead) return true;
    const uint32_t len = uint32_t{head[3]} << 8 | head[4];
    return len > 0 && len <= kTlsRecordMax;
  }
  if (got >= 1 && head[0] != QVP_MAGIC0) return false;
  if (got >= 2 && head[1] != QVP_MAGIC1) return false;
  if (got >= 4) {
    const srv_req_entry* e = srv_req_find(head[3]);
    if (e == nullptr || (e->flags & SD_REQ_BEFORE_LOGIN) == 0) return false;
  }
  if (got < QVP_FRAME_HEAD) return true;
  qvp_head h{};
  return qvp_head_decode(head, &h) && h.padded >= 4 && h.padded <= QVP_PRELOGIN_MAX_FRAME;
}

// The bytes of the first unit whose header is head (whole, and of its kind): the frame by its
// length, or the record by its length.
uint32_t first_unit(bool tls, const uint8_t* head) {
  if (tls) return kTlsRecordHead + (uint32_t{head[3]} << 8 | head[4]);
  qvp_head h{};
  (void)qvp_head_decode(head, &h);
  return 4 + h.padded;
}

static_assert(sizeof(void*) >= sizeof(uint64_t), "a context's id is the lobby's user pointer");
void* lobby_key(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

// Readiness from the first byte again, for the thread that takes the connection over.
void clear_mark(srv_ctx* c) {
  if (c->wake_mark > 1) (void)os_socket_wake_at(c->nc.obj.sock, 1);
  c->wake_mark = 0;
}

// The peer of a connection of the lobby has sent a piece of its first unit: from now on a read
// would wait for the rest, and it is no silent one.
void heard_piece(ctx_pool& p, srv_ctx* c) REQUIRES(p.mu) {
  const uint64_t now = os_clock_ms();
  if (c->first_bytes_ms == 0) c->first_bytes_ms = now;
  if (c->place.voice == srv_voice::silent) p.admit.speak(&c->place, srv_voice::piece, now);
}

// A piece that has waited for its rest as long as a read of the connection's thread would
// (read_timeout since its first bytes) ends as that read would, with its line: a frame's
// header or body cut short, over TLS a failed handshake (under the accept's limit on lines).
bool piece_stalled(srv_ctx* c, uint64_t now) {
  if (c->first_bytes_ms == 0 || c->conf == nullptr ||
      now < c->first_bytes_ms + static_cast<uint64_t>(std::max(c->conf->read_timeout, 0))) {
    return false;
  }
  const uint64_t source = srv_network_key(c->place.who);
  if (c->tls) {
    if (log_limit_due_from(LV_ERR, source)) LOGE(TAG, "ssl_srv_new failed\n");
    return true;
  }
  const int64_t got = os_socket_queued(c->nc.obj.sock);
  if (got < static_cast<int64_t>(QVP_FRAME_HEAD)) {
    if (log_limit_due_from(LV_VERB, source)) {
      LOGV(TAG, "net_read head len=%d need=%d\n", static_cast<int>(std::max<int64_t>(got, 0)),
           static_cast<int>(QVP_FRAME_HEAD));
    }
  } else if (log_limit_due_from(LV_DBG, source)) {
    LOGD(TAG, "net_read len=%d need=%d\n", static_cast<int>(got - QVP_FRAME_HEAD),
         static_cast<int>(c->wake_mark > QVP_FRAME_HEAD ? c->wake_mark - QVP_FRAME_HEAD : 0));
  }
  return true;
}

// A connection of the lobby is ready: its first unit whole starts its thread; a piece of it
// moves the mark at which its socket reports readiness again; a peer that closed or reset it
// before that takes its context with it, threadless. A report of an earlier pass about a
// descriptor that has since left the lobby (and may be another connection's now) is recognised
// by the context's id and left alone.
int lobby_ready(os_poller*, os_poller_object* obj, uint64_t, void* user) {
  ctx_pool& p = srv_pool();
  srv_ctx_ptr gone;  // freed once the lock is released
  const qv::lock g(p.mu);
  const auto it = p.live.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user)));
  if (it == p.live.end()) return 0;
  srv_ctx* c = it->second.get();
  if (!c->in_lobby || c->stopping || c->nc.obj.sock != obj->handle) return 0;
  uint32_t need = 0;
  const srv_first state = srv_first_bytes(c->nc.obj.sock, c->tls != 0, &need);
  if (state == srv_first::part) heard_piece(p, c);
  if (state == srv_first::nothing || state == srv_first::part) {
    if (need == c->wake_mark) return 0;
    if (os_socket_wake_at(c->nc.obj.sock, static_cast<int>(need)) != 0) {
      c->wake_mark = need;
      return 0;
    }
    // Without the mark its readiness would be reported pass after pass: its thread waits.
  }
  srv_lobby_leave_locked(p, c);
  // A peer that left, or whose first bytes begin nothing of this listener's kind, goes here.
  if (state == srv_first::foreign) {
    srv_first_refused(c->nc.obj.sock, c->tls != 0, c->ip, srv_network_key(c->place.who));
  }
  if (state != srv_first::gone && state != srv_first::foreign) {
    clear_mark(c);
    if (state == srv_first::whole) p.admit.speak(&c->place, srv_voice::spoken, os_clock_ms());
    if (srv_start_thread_locked(p, c) == 0) return 0;
  }
  srv_place_leave(p, c);
  gone = std::move(it->second);
  p.live.erase(it);
  return 0;
}

// Ends the connections of the lobby past their login deadline at now, as their threads would.
void lobby_sweep(ctx_pool& p, uint64_t now) {
  std::vector<srv_ctx_ptr> gone;  // freed once the lock is released
  const qv::lock g(p.mu);
  auto* live = &p.live;  // the lambda runs here, under the lock
  for (auto it = live->begin(); it != live->end();) {
    srv_ctx* c = it->second.get();
    if (!c->in_lobby || c->stopping || (!srv_prelogin_over(c, now) && !piece_stalled(c, now))) {
      ++it;
      continue;
    }
    if (!pl_border_void([&] { gone.push_back(std::move(it->second)); })) break;
    srv_lobby_leave_locked(p, c);
    srv_place_leave(p, c);
    it = live->erase(it);
  }
}

long lobby_thread(void* arg) {
  auto* poller = static_cast<os_poller*>(arg);
  ctx_pool& p = srv_pool();
  uint64_t next_sweep = 0;
  while (!p.lobby_stop.load()) {
    // Cleared before the wait takes its list of sockets: a socket entered after that wakes it.
    p.lobby_woken.store(false);
    if (os_poller_wait(poller, lobby_ready, kLobbyPassMs) < 0 && !p.lobby_stop.load()) {
      os_sleep_ms(kLobbyPassMs);  // a failing wait does not spin
    }
    const uint64_t now = os_clock_ms();
    if (now >= next_sweep) {
      lobby_sweep(p, now);
      next_sweep = now + kLobbyPassMs;
    }
  }
  return 0;
}

}  // namespace

void srv_first_refused(uint64_t sock, bool tls, const char* ip, uint64_t source) {
  if (tls) {
    // The TLS layer would have refused the record as the handshake's first.
    if (log_limit_due_from(LV_ERR, source)) LOGE(TAG, "ssl_srv_new failed\n");
    return;
  }
  uint8_t head[QVP_FRAME_HEAD];
  const int n = os_socket_peek(sock, head, sizeof head);
  if (n <= 0) return;
  const auto got = static_cast<uint32_t>(n);
  // The checks of the thread's read of a frame, in its order: the magic, the length once the
  // header is whole, then the login gate (here by the code alone: its body would follow).
  if (got >= 2 && (head[0] != QVP_MAGIC0 || head[1] != QVP_MAGIC1)) {
    if (log_limit_due_from(LV_VERB, source)) {
      LOGV(TAG, "magic error %02x %02x\n", head[0], head[1]);
    }
    return;
  }
  qvp_head h{};
  if (got == QVP_FRAME_HEAD && qvp_head_decode(head, &h)) {
    if (h.padded < 4) {
      if (log_limit_due_from(LV_DBG, source)) {
        LOGD(TAG, "recv_len=%d < 4\n", static_cast<int>(h.padded));
      }
      return;
    }
    if (h.padded > QVP_PRELOGIN_MAX_FRAME) {
      if (log_limit_due_from(LV_DBG, source)) {
        LOGD(TAG, "recv_len=%d >= %d\n", static_cast<int>(h.padded),
             static_cast<int>(QVP_PRELOGIN_MAX_FRAME));
      }
      return;
    }
  }
  if (got >= 4) {
    const srv_req_entry* e = srv_req_find(head[3]);
    if (e == nullptr || (e->flags & SD_REQ_BEFORE_LOGIN) == 0) {
      if (log_limit_due_from(LV_ERR, source)) {
        const char* name = qvp_req_name(head[3]);
        LOGE(TAG, "ip=%s cmd=%s error: need to be certified first \n", ip,
             name != nullptr ? name : "unknown");
      }
      return;
    }
  }
  // A first byte of no frame: the header ends here.
  if (log_limit_due_from(LV_VERB, source)) {
    LOGV(TAG, "net_read head len=%d need=%d\n", n, static_cast<int>(QVP_FRAME_HEAD));
  }
}

srv_first srv_first_bytes(uint64_t sock, bool tls, uint32_t* need) {
  const uint32_t head_len = tls ? kTlsRecordHead : QVP_FRAME_HEAD;
  uint8_t head[QVP_FRAME_HEAD];
  *need = head_len;
  const int got = os_socket_peek(sock, head, head_len);
  if (got < 0) return srv_first::gone;
  if (got == 0) return srv_first::nothing;
  if (!first_of_kind(tls, head, static_cast<uint32_t>(got))) return srv_first::foreign;
  if (static_cast<uint32_t>(got) >= head_len) {
    *need = first_unit(tls, head);
    const int64_t queued = os_socket_queued(sock);
    if (queued < 0) return srv_first::gone;
    if (static_cast<uint64_t>(queued) >= *need) return srv_first::whole;
  }
  // A piece: a peer that has ended its side will never make it whole.
  return os_socket_peer_ended(sock) != 0 ? srv_first::gone : srv_first::part;
}

void srv_lobby_open(ctx_pool& p) {
  if (p.lobby != nullptr) return;
  p.lobby = os_poller_init(nullptr);
  p.lobby_stop.store(false);
  p.lobby_thread =
      p.lobby != nullptr ? os_thread_init("lobby", lobby_thread, p.lobby, 0) : nullptr;
  if (p.lobby != nullptr && p.lobby_thread == nullptr) {
    os_poller_exit(p.lobby);
    p.lobby = nullptr;
  }
}

void srv_lobby_close(ctx_pool& p) {
  os_poller* lobby = nullptr;
  {
    const qv::lock g(p.mu);
    std::swap(lobby, p.lobby);
  }
  if (lobby == nullptr) return;
  p.lobby_stop.store(true);
  os_poller_kill(lobby);
  if (os_thread_wait_kill_exit(p.lobby_thread, SD_STOP_JOIN_MS, nullptr) == 0) {
    os_poller_exit(lobby);
  }
  p.lobby_thread = nullptr;
}

bool srv_lobby_enter_locked(ctx_pool& p, srv_ctx* c, uint32_t need) {
  if (p.lobby == nullptr) return false;
  if (need > 0) heard_piece(p, c);
  const uint64_t sock = c->nc.obj.sock;
  // A peer that has sent a piece wakes the lobby only once the rest is in; one that has sent
  // nothing (need 0) wakes it at its first byte, which costs the accept nothing more.
  c->wake_mark = 0;
  if (need > 1 && os_socket_wake_at(sock, static_cast<int>(need)) != 0) c->wake_mark = need;
  os_poller_object obj{OS_POLLER_OBJECT_SOCKET, sock};
  if (!os_poller_insert(p.lobby, &obj, OS_POLLER_EV_READ, lobby_key(c->id))) {
    clear_mark(c);
    return false;
  }
  c->in_lobby = true;
  if (!p.lobby_woken.exchange(true)) os_poller_spak(p.lobby);
  return true;
}

void srv_lobby_leave_locked(ctx_pool& p, srv_ctx* c) {
  os_poller_object obj{OS_POLLER_OBJECT_SOCKET, c->nc.obj.sock};
  if (p.lobby != nullptr) (void)os_poller_remove(p.lobby, &obj);
  c->in_lobby = false;
}

bool srv_lobby_rescue_locked(ctx_pool& p, srv_ctx* c) {
  uint32_t need = 0;
  if (srv_first_bytes(c->nc.obj.sock, c->tls != 0, &need) != srv_first::whole ||
      srv_start_thread_locked(p, c) != 0) {
    return false;
  }
  // Its thread waits for the pool lock before it reads.
  srv_lobby_leave_locked(p, c);
  clear_mark(c);
  p.admit.speak(&c->place, srv_voice::spoken, os_clock_ms());
  return true;
}
