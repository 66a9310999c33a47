// The connection server of the request protocol: the "qvp" (plain TCP) and "qvps" (TLS)
// listeners, one context and one thread per accepted connection, the frame format in both
// directions, the request loop with its login gate and its dispatch through the request table,
// and the stop of all of it.
//
// Frames are those of libqvproto/qvp_proto.h. Before a connection has logged in, a frame may carry
// at most QVP_PRELOGIN_MAX_FRAME bytes and the connection must log in within SD_LOGIN_WINDOW_MS of
// its accept, or within the idle time-out of its last request when that ends sooner: one deadline
// for the whole login, TLS handshake included, which every read of the connection checks (a peer
// that sends one byte at a time cannot stretch it).
//
// Each listener accepts on threads of its own ("qvp_acc", "qvps_acc"), all waiting on its
// one listening socket (no second socket shares the port), so that a flood of connects is taken
// as fast as the kernel makes them and its queue leaves room for a client's connect; each
// connection's check of the places below and its entry into the pool are one step among them.
//
// Connections that have not logged in hold little. The accept closes a new connection at once,
// before anything is made for it, when its peer has already closed or reset it, and when its
// first bytes begin nothing the listener serves (a frame header of no request served before a
// login, a TLS record that is no handshake), with the line the login gate writes for such bytes.
// Who else may wait for a login, and whose place a newcomer takes, is decided by the admission
// (sd_srv_admit.h) in one rule: a stranger is its network (an address, its /24 and /16; an IPv6
// /64, /56 and /48; a connection from the machine itself by its local account), each level with
// a bounded share of the places there are, spoken outranking silent, and a login in progress (its
// steps in order, each within its turn) keeping its place among equals. A refusal is made before
// the context, so a flood's refused connects cost an accept each. What a stranger can make the
// service log as often as it connects is held to one limit (liblog/log_limit.h). The places are below max_clients, so connections
// waiting for a login never take those of connections that have logged in (which are never
// closed to make room).
//
// A client speaks first. A connection whose peer has not yet sent what a thread can act on (its
// first request's whole frame, or over TLS the whole first record of its hello) gets no thread
// until it has: it waits in the lobby (sd_srv_lobby.cc), watched by the one thread "lobby",
// which starts its thread once that unit is in, lets it go when its peer leaves before that or
// sends bytes of no kind, ends a piece that stalls as long as a read may, and ends it at its
// login deadline. So a flood of connects that say nothing, or a piece of a request or of a
// hello, holds no thread. A connection leaves the places waiting for a login, under the pool
// lock, in the step that logs it in, and one whose place has been taken does not log in.
//
// Contexts are known to clients only by opaque random ids, looked up in the pool's table; the
// pool lock guards the table and, of each context, its thread handle and the claim of a
// re-attach. A context's other fields belong to its thread; another connection reads only its
// atomic counters and its handle names (under the handle table's own lock).
//
// A context whose connection ends with free_at_end 0 is kept, without connection and thread,
// for a client that reconnects and re-attaches to it (srv_attach_ctx); the sweep on the command
// thread "check_timer" frees a kept context SD_KEEP_MS after its last activity.
//
// What one logged-in user holds is capped where it is taken, under the pool lock: a login of a
// user other than the main user (a user with path rules) is refused with a login reply (errno
// SD_LOGIN_FULL and the reason) when that user already holds max_user_clients contexts of the
// pool (its connections and the contexts kept for it), or when such users together hold the
// whole room left beside the places of connections waiting for a login, which stay free so that
// the main user can always log in; and such a user keeps at most max_user_kept contexts for a
// re-attach, whether a context is marked to be kept or a connection whose context is kept logs
// in again as that user. The main user, who may do all the daemon does, is held by max_clients
// alone.
//
// Log lines go under the tag "sdsrv".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libnet/net_handle.h"
#include "libpack/blob.h"
#include "libpack/zcomp.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/network/os_ipaddr.h"
#include "libpwd/libpwd.h"
#include "libqvproto/qvp_proto.h"
#include "libqvsd/sd_srv_admit.h"

struct mem_account;
struct os_thread;
struct qvsd_conf;
struct sd_fd_account;
struct sd_ioctl2_state;
struct sd_rsync_bundle;
struct sd_flist;
struct sd_rdir_job;
struct sd_user_rights;
struct sock_server;
struct ssl_srv_conf;
struct vf_table;

inline constexpr uint64_t SD_LOGIN_WINDOW_MS = 10000;
// The listeners' queues of connections the kernel has made and the service not yet accepted,
// and of those it holds until their first bytes (SD_LISTEN_DEFER_S): a burst of connects from
// strangers leaves room in them for a client's. The kernel's own cap (net.core.somaxconn, 4096
// by default) holds where it is lower.
inline constexpr int SD_LISTEN_BACKLOG = 4096;
// A client of the service speaks first: the kernel hands a connection over once its first bytes
// are in, or after this many seconds without any. A flood of connects that say nothing waits
// there (up to the backlog's count; the kernel hands over those beyond it at once), taking no
// place from a client whose first request is on its way: accepted silent, that client would be
// pushed out once as many of the flood's connects as there are places had followed it.
inline constexpr int SD_LISTEN_DEFER_S = 1;
inline constexpr uint32_t SD_REQ_BUF_INIT = 0x100010;
// The connection's receive buffer (net_set_recv_buffer).
inline constexpr uint32_t SD_RECV_BUF_SIZE = 16 * 1024;
// The most a quiet connection keeps of each of its buffers (request, data, reply).
inline constexpr uint32_t SD_IDLE_BUF_MAX = 64 * 1024;
// The sweep's interval and the age at which it frees a kept context (ms).
inline constexpr int SD_SWEEP_INTERVAL_MS = 5000;
inline constexpr uint64_t SD_KEEP_MS = 60000;
// The stop walk's waits for the connection threads (ms): how long a reply in hand may stand
// still (its peer taking no bytes), then the wait after a forced end.
inline constexpr int SD_STOP_GRACE_MS = 1000;
inline constexpr int SD_STOP_JOIN_MS = 5000;

// Room kept in a reply for its root, "errno", "errno_str" and the other small fields.
inline constexpr uint32_t SD_REPLY_HEAD_ROOM = 4096;
// The largest number of data bytes one reply may carry: its packed form (the codec's bound) and
// the reply's own fields must fit the 24-bit message length. Every size a client asks for is
// checked against it (and refused when negative) before anything is allocated.
constexpr uint32_t sd_max_reply_payload() {
  uint32_t n = BLOB_ATTR_MAX_LEN - SD_REPLY_HEAD_ROOM;
  while (n + n / 255 + 16 > BLOB_ATTR_MAX_LEN - SD_REPLY_HEAD_ROOM) n--;
  return n;
}
inline constexpr uint32_t SD_MAX_REPLY_PAYLOAD = sd_max_reply_payload();
// 1 when a client's size is usable for one reply's data, else 0.
inline int sd_size_ok(int64_t n) { return n >= 0 && n <= SD_MAX_REPLY_PAYLOAD ? 1 : 0; }

// Results of srv_recv_request.
inline constexpr int SD_RECV_OK = 0;
inline constexpr int SD_RECV_IO = 1;
inline constexpr int SD_RECV_MAGIC = 2;
inline constexpr int SD_RECV_IDLE = 3;
inline constexpr int SD_RECV_NOMEM = 5;
inline constexpr int SD_RECV_BAD = 8;
// The frame would take its user's buffers past the budget: its body was read and dropped, and
// ctx->errp holds the budget's status and text.
inline constexpr int SD_RECV_REFUSED = 9;

struct sd_server;

// One connection.
struct srv_ctx {
  net_handle nc;
  uint8_t tls;
  uint8_t proto;
  char ip[80];
  char user[4096];            // user of the pending challenge
  char key[LIBPWD_KEY_SIZE];  // key expected for that challenge
  // The key of the challenge login that logged this connection in ("" after a password login):
  // the cipher key of the credentials a configuration change carries.
  char login_key[LIBPWD_KEY_SIZE];
  uint8_t logged_in;
  uint8_t shell_mode;
  qvsd_conf* conf;
  const sd_user_rights* rights;
  // The logged-in user's accounts (libpal/memory/mem_budget.h), set with rights at the login: what
  // its jobs' buffers and its memory write caches hold is charged there, so every connection of
  // the user draws on one budget.
  mem_account* job_mem = nullptr;
  mem_account* cache_mem = nullptr;
  // Its account of descriptors (libqvsd/sd_fd_ledger.h), set with them: what its handles, jobs
  // and sessions hold is charged there.
  sd_fd_account* fd_acct = nullptr;
  blob_buf reply;
  uint8_t* req_buf;  // word 0: the root header word as received; then the rest of the message
  uint32_t req_cap;
  uint32_t req_len;  // length of the last message rounded up to 4
  uint32_t req_msg_len;  // the message's own length L from its header (0 for L below 4)
  zcomp_ex zc;
  // 1: freed when its connection ends; 0: kept for re-attachment. Written by its own thread.
  std::atomic<uint8_t> free_at_end;
  std::atomic<uint64_t> last_active_ms;
  uint64_t accepted_ms;  // monotonic; the login deadline is SD_LOGIN_WINDOW_MS after it
  // Under the pool lock, from the accept until the connection logs in or ends: its place among
  // those of connections waiting for their login (sd_srv_admit.h: where it comes from, what it
  // has said, when its replies went); whether a newer connection has taken its place (its
  // thread is ending it, and it does not log in).
  srv_place place;
  bool evicted;
  // Under the pool lock: the connection waits in the lobby, without a thread, for its peer's
  // first unit; the mark at which its socket reports readiness meanwhile (0: the first byte);
  // when its first bytes came (0: none yet), from when a piece may stall a read's time-out.
  bool in_lobby;
  uint32_t wake_mark;
  uint64_t first_bytes_ms;
  // The connection's abort hook until it logs in: ends any wait past the login deadline.
  net_abort_hook login_hook;
  // Its thread's: the bytes sent when the admission last counted a reply of it (a TLS
  // handshake's flight is one, seen at the handshake's next wait for its peer).
  uint64_t turn_sent = 0;
  // Its thread's, before its login: the step of a login the request in hand was answered as, by
  // the login requests (none: no step), and whether it succeeded; told to the admission once the
  // reply has gone.
  srv_step login_step = srv_step::none;
  bool login_step_ok = false;
  std::atomic<uint64_t> reply_count;
  // Requests its rows served while it was logged in (srv_dispatch; its thread's).
  uint64_t served_logged_in = 0;
  os_thread* thread;
  pl_errp errp;
  uint64_t id;        // opaque id sent to clients
  char cwd[4096];     // the connection's own working directory, "/"-terminated
  bool cwd_unset;     // an accepted connection's, until its first thread sets it
  // The connection's own file-creation mask (ioctl2 umask), applied on its thread; -1: the
  // process's.
  int32_t fmask = -1;
  // Its thread's: the previous request came soon after its reply, so the wait for the next one
  // spins briefly before it sleeps (srv_wait_request).
  bool spin_wait = false;
  bool stopping;      // set under the pool lock by the stop walk: the walk frees the context
  // Set by the stop walk, or when a newer connection takes the place of this one waiting for
  // its login (any thread): the loop ends after the request in hand.
  std::atomic<bool> stop_asked;
  bool claimed;       // under the pool lock: a re-attach is handing the context a connection
  // Under the pool lock: a thread has been started for the context (one that never had one
  // was only ever watched by the lobby, and its socket needs no shutdown before its close); the
  // accept is starting its thread outside the lock (srv_pool_start): until the handle is stored,
  // nothing frees the context, and its thread waits.
  bool served;
  bool thread_pending;
  bool closing;       // under the pool lock: its thread is closing the connection to keep it
  vf_table* files;    // open handles (sd_handle.h); closed with the context
  uint64_t xfer_due_ns;  // the rate limiter's paid-up time (monotonic ns; 0 before the first)
  // What the connection's buffers hold past SD_IDLE_BUF_MAX, on the job account of the user that
  // was logged in when they grew: its thread's (srv_bufs_charge).
  mem_hold bufs;
  sd_ioctl2_state* x2 = nullptr;  // the jobs of "ioctl2" (sd_ioctl2.h); ended with the context
  // The delta-transfer bundle this context uses (internal/sd_rsync.h), counted: it may be shared
  // with other contexts. Written by the context's own thread under the slot lock there.
  sd_rsync_bundle* rsync = nullptr;
  sd_flist* flist = nullptr;      // the file-list job (internal/sd_flist.h); ended with the context
  sd_rdir_job* rdir = nullptr;    // the listing job (internal/sd_rdir.h); ended with the context
};

// Root of the received message as an attribute, and its payload length (never negative).
const void* srv_req_payload(const srv_ctx* ctx);
size_t srv_req_payload_len(const srv_ctx* ctx);
// Whether the received message asks for something the project answers beside a request's
// described reply: an int32 field `name` of value 1 beside the request's own fields. A missing or
// malformed field, or a message that does not parse, asks for nothing.
bool srv_req_asks(const srv_ctx* ctx, const char* name);

// ---- Service ----

// Starts the pool and the listeners of the process-wide configuration: the plain listener when
// its port is set (0 or -1 when that fails), the TLS listener when its port and both file names
// are set and load. The ports bound go to the out parameters when given (tests bind port 1,
// "any free port"). 0, or -1.
[[nodiscard]] int qvsd_start_server();
[[nodiscard]] int qvsd_start_server2(qvsd_conf* conf, int* qvp_port, int* qvps_port);
// Stops every connection, frees the pool and both listeners. 0.
int qvsd_stop_server();

sd_server* sd_server_start(qvsd_conf* conf, const char* addrs, int port, int tls,
                           ssl_srv_conf* ssl);
// 0, or -1 for NULL.
int sd_server_stop(sd_server* srv);
// The port a server bound, or 0.
int sd_server_port(const sd_server* srv);
int accept_proc(uint64_t sock, os_ipaddr* peer, void* user);

// ---- Pool ----

// Opens the pool and starts the sweep ("check_timer"; without it the service runs unswept). 0.
int ctx_init();
// Ends the sweep, snapshots the contexts under the pool lock and asks each to stop: its
// receiving side is shut down, so a thread waiting for a request wakes at once, while a reply
// being sent goes out whole, however slowly its peer reads. A thread still running is waited
// for while its transfer moves: one whose peer takes no bytes for SD_STOP_GRACE_MS, or that
// still runs when the configured read_timeout (a write's own time budget) has passed since
// the stop, has its transfer cancelled and its socket shut down both ways (the only way a stop
// cuts a frame), and is waited for SD_STOP_JOIN_MS more.
// Then the contexts are freed. No thread is cancelled; a thread that does not end in time is
// left flagged and its context (and any context being re-attached) is not freed.
int ctx_exit();
// Contexts in the pool, kept ones included.
int ctx_count();
// A new context in the pool, with no connection and no thread (the caller gives it both, then
// srv_start_thread_work), or NULL when the pool is closed or memory fails.
srv_ctx* malloc_ctx();
// Records activity now.
void ctx_touch(srv_ctx* ctx);
// Logs the connection in with the rights of a user whose credentials it has just proven, unless
// that user's caps refuse it (see the file comment; a context marked to be kept counts against
// the new user's max_user_kept): 0 bound (ctx->rights and logged_in set, and the connection no
// longer waits for a login); -1 with the reason in why (size bytes), nothing changed; 1 when a
// newer connection has taken the place of this one, which is being ended, nothing changed.
int srv_pool_bind_login(srv_ctx* ctx, const sd_user_rights* rights, char* why, size_t size);
// Marks the connection's context to be kept after its connection ends (keep true) or freed with
// it. A user other than the main user keeps at most max_user_kept contexts at once: 0, or -1
// with -138 and the reason in err (nothing changed).
int srv_pool_keep(srv_ctx* ctx, bool keep, pl_errp* err);
// True when id names a live context of the pool whose logged-in user has the rights record
// rights (the rule for a context id a client sends). rights NULL matches nothing.
bool ctx_is_valid(uint64_t id, const sd_user_rights* rights);
// Runs fn(ctx, user) under the pool lock on the context that ctx_is_valid accepts; 0, or -1
// (fn not called). fn may read the context's atomics and its thread handle and write
// nc.req_stop (atomically), nothing else, and must not block. A stop it sets also shuts the
// connection's receiving side down, so that a thread waiting for a request wakes at once.
int ctx_visit(uint64_t id, const sd_user_rights* rights, void (*fn)(srv_ctx* ctx, void* user),
              void* user);
// One pass of the sweep at monotonic time now_ms: frees every kept context (free_at_end 0, no
// thread, not being re-attached) idle for more than SD_KEEP_MS. The number freed.
int ctx_sweep(uint64_t now_ms);
// "ctx[%d].ip=[%s]\n" per context and "ctx[%d][%d].file=[%s]\n" per open handle under it; the
// caller frees the text with os_free. NULL without memory.
char* ctx_dump();
// Starts the context's connection thread ("qvps_cli" with a TLS session, else "qvp_cli"). 0 (also
// when one runs already: "thread runing...\n" at warn level), or -1.
[[nodiscard]] int srv_start_thread_work(srv_ctx* ctx);
// Re-attaches the connection of self (logged in) to the kept context id of the same user. The
// context is validated and claimed under the pool lock, so neither the sweep nor a second
// attach can take it meanwhile. The connection moves into the kept context; with need_reply the
// kept context's last reply is sent on it again, else self's reply as it stands; then the kept
// context's thread starts and self is left without a connection (its loop ends). 0 attached;
// -2 "Invalid parameter." in self->errp when id is not a kept context of self's user (nothing
// changed); -1 when the thread could not start (the connection is closed, the context stays
// kept).
[[nodiscard]] int srv_attach_ctx(srv_ctx* self, uint64_t id, int need_reply);

// ---- Frames ----

// Waits for the next request's first bytes in one sleeping wait on the socket of at most ms
// (-1: none); a connection whose previous request came within a few tens of microseconds of its
// reply polls briefly without sleeping first (spin_wait). A connection whose buffers grew past
// SD_IDLE_BUF_MAX and stays quiet for a second trims them meanwhile (srv_trim_bufs); while it
// sleeps they are lent to the budget (mem_hold::lend), and a charge that finds no room has them
// given back first. 1 when a read should follow (bytes in the socket or in the handle's receive
// buffer, a TLS record already buffered, the peer's close or a shutdown by the stop walk, or a
// failure the read will report), 0 when ms passed.
int srv_wait_request(srv_ctx* ctx, int64_t ms);
// Gives back what the connection's buffers hold beyond SD_IDLE_BUF_MAX: the request and data
// buffers are freed (allocated again by the next request that needs them); the reply buffer of a
// context kept for re-attachment (free_at_end 0) shrinks to its last reply, which a re-attaching
// client may still ask for, and any other connection's is freed.
void srv_trim_bufs(srv_ctx* ctx);
// A connection's buffers past SD_IDLE_BUF_MAX (the request, data and reply buffers) are held on
// its logged-in user's job account (libpal/memory/mem_budget.h) for as long as they stay that
// large, so that replies a client does not take, and buffers a connection keeps between
// requests, are bounded per user and for the daemon with the jobs' buffers. A request that
// will grow the data buffer to data bytes or the reply to reply bytes asks first: 0 (also for
// sizes that stay within SD_IDLE_BUF_MAX, which charge nothing), or the budget's status (-8)
// with errp holding its text, nothing charged; the request then answers with that status and
// makes nothing.
[[nodiscard]] int srv_bufs_charge(srv_ctx* ctx, uint64_t data, uint64_t reply, pl_errp* errp);
// After a request: charges what its buffers grew by without asking (a write's data; a request's
// frame is charged at its header, srv_recv_request), or, where the budget has no room for that,
// gives the buffers back at once (srv_trim_bufs); gives back the charge of what they no longer
// hold.
void srv_bufs_settle(srv_ctx* ctx);
// Gives back all that the connection's buffers hold on the account (its context is freed).
void srv_bufs_release(srv_ctx* ctx);
// Reads one request frame into the request buffer: SD_RECV_OK with *code, or another SD_RECV_*.
// A frame that grows the buffer is charged at its header (srv_bufs_charge's account), before the
// buffer grows: past the budget it is SD_RECV_REFUSED, its body read and dropped.
[[nodiscard]] int srv_recv_request(srv_ctx* ctx, int* code);
// Sends the reply message whose root is at root, R bytes (padded). 0 sent, 1 a write failed,
// 8 R below 4.
[[nodiscard]] int qvsd_send_request(srv_ctx* ctx, const void* root, uint32_t r);
// Sends ctx->reply as it stands.
[[nodiscard]] int srv_send_reply(srv_ctx* ctx);
[[nodiscard]] int srv_reply_error(srv_ctx* ctx, int value, const char* text);
// The connection thread's loop (exposed for drivers that run a context on a handle of their own).
void sd_srv_loop(srv_ctx* ctx);
// Frees a context that no pool holds (one made by such a driver with new srv_ctx()): its
// buffers, compressor, reply and connection.
void sd_srv_ctx_free(srv_ctx* ctx);
