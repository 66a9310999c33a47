// What the files of the connection server share: the pool (sd_srv_pool.cc) and its lobby
// (sd_srv_lobby.cc), the connection loop with its login gate (sd_srv_conn.cc) and the listeners
// (sd_srv_listen.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libpal/network/os_socket_owner.h"
#include "libqvsd/sd_srv.h"
#include "libqvsd/sd_srv_admit.h"

struct qvsd_conf;
struct ssl_srv_conf;

// Owns a context that no pool holds; frees it as sd_srv_ctx_free does.
struct srv_ctx_deleter {
  void operator()(srv_ctx* ctx) const { sd_srv_ctx_free(ctx); }
};
using srv_ctx_ptr = std::unique_ptr<srv_ctx, srv_ctx_deleter>;

// ---- Pool (sd_srv_pool.cc) ----

// A context not yet in the pool: no connection, no thread, freed when its connection ends.
srv_ctx_ptr srv_ctx_make();
// What the pool made of an accepted connection (srv_pool_admits, srv_pool_accept), for its log
// line: the verdict of the admission (sd_srv_admit.h), and for a take the address of the
// connection whose place was taken.
struct srv_admission {
  srv_verdict verdict;
  char taken[80] = "";
  bool no_memory = false;  // memory was short, or the connection's thread did not start
  srv_ctx* start = nullptr;  // taken: the context whose thread srv_pool_start starts
};
// The caps of the admission under the configuration conf as it stands.
srv_admit_caps srv_admit_caps_of(const qvsd_conf* conf);
// Asks the admission whether a newcomer from who that has said voice may have a place now (the
// pool closed refuses it as a full one, cap clients), without a context: false when it is
// refused (*out says why), true when srv_pool_accept decides. The accept asks it first, so that
// a flood's refused connects cost no context.
[[nodiscard]] bool srv_pool_admits(const qvsd_conf* conf, const srv_stranger& who,
                                   srv_voice voice, srv_admission* out);
// Takes an accepted connection's context (its place's who and voice set, as srv_first_bytes
// tells it) into the pool as the admission decides, in one step with the count of its place:
// a newcomer whose place is another's ends that one (its thread shut down; one waiting in the
// lobby goes to *gone, to be freed by the caller outside every lock); one of the lobby whose
// first unit has come meanwhile gets its thread, and is asked about again, so that no
// connection that has spoken is taken for a silent one. A connection that has spoken gets its
// thread; any other waits in the lobby for the need bytes that will be (0: it has sent nothing
// at all; see sd_srv.h). true: taken (out->verdict admit or take); when out->start is set, the
// caller starts its thread with srv_pool_start, outside the lock (a thread's start costs the
// kernel far more than the accept: the other accepting threads go on meanwhile). false: refused
// (verdict refuse), or out->no_memory; *ctx then stays with the caller.
[[nodiscard]] bool srv_pool_accept(const qvsd_conf* conf, srv_ctx_ptr* ctx, uint32_t need,
                                   srv_admission* out, srv_ctx_ptr* gone);
// Starts the thread of a context srv_pool_accept took with out->start set, without the pool
// lock, and stores its handle under it; a thread that does not start ends the connection (its
// place given up). The context may not be touched after this call.
void srv_pool_start(srv_ctx* ctx);
// A reply of a connection not yet logged in has gone (it has spoken; a flight of its TLS
// handshake): the admission counts its login's turn from now (sd_srv_admit.h). From the
// connection's own thread.
void srv_pool_replied(srv_ctx* ctx);
// A request of a connection not yet logged in has been served: answered as step (ok: a step of
// a login that succeeded), or not answered (replied false: no step of a login). The admission
// counts the step, and the turn from now when it was answered. From the connection's own thread.
void srv_pool_stepped(srv_ctx* ctx, srv_step step, bool ok, bool replied);
// A request of a connection not yet logged in is whole: the admission keeps its place while the
// service works on it. From the connection's own thread.
void srv_pool_heard(srv_ctx* ctx);
// After a login (which took the connection out of the places waiting for one): its reads lose
// the login deadline, and its thread's lines the limit on lines of strangers. From the
// connection's own thread.
void srv_leave_prelogin(srv_ctx* ctx);

// ---- Lobby (sd_srv_lobby.cc) ----

// What the peer of a connection that has not logged in has sent, looked at in place.
enum class srv_first : uint8_t {
  nothing,  // not a byte yet
  part,     // a piece of its first unit
  whole,    // its first unit: a thread can act on it
  gone,     // it closed or reset the connection before its first unit was whole
  // What it sent begins no unit of the listener's kind (a frame header of no request served
  // before a login, a TLS record that is no handshake): the connection is closed as it is.
  foreign,
};
// The state of the socket of a connection to the TLS listener (tls) or the plain one. The first
// unit is the first request's frame, or over TLS the first record (the hello's); its first bytes
// are checked as they come, so that a unit of no kind is known from its first byte that is
// wrong. *need: the bytes that make it whole (the header's while fewer are in, then the whole
// unit's by its header's length).
srv_first srv_first_bytes(uint64_t sock, bool tls, uint32_t* need);
// Logs the refusal of first bytes that begin no unit of the listener's kind (srv_first::foreign)
// on the connection from ip with the line its thread writes when it reads them: over TLS
// "ssl_srv_new failed" (err); else, in the order the thread checks a frame, "magic error" (verb),
// the length's "recv_len" lines (dbg), or "need to be certified first" (err) for a request not
// served before a login; a header cut short by the refusal, "net_read head len" (verb). Under the
// limit on lines peers can repeat (liblog/log_limit.h), as a line about source (the key of its
// network, srv_network_key; 0: none known).
void srv_first_refused(uint64_t sock, bool tls, const char* ip, uint64_t source);

// ---- Connection (sd_srv_conn.cc) ----

// True (and logged with the deadline that passed) once a connection that has not logged in is
// past its deadline at now: the end of the login window, or the idle time-out after its last
// request when that comes first.
bool srv_prelogin_over(const srv_ctx* ctx, uint64_t now);

// The abort hook of a connection that has not logged in: any wait of its reads (TLS handshake
// included) gives up once the login deadline has passed, and a wait of the TLS handshake counts
// the flight gone before it as a reply (srv_pool_replied). Runs on the connection's own thread.
int srv_login_overdue(void* user, int);
// Writes one frame, the header with the root's first word and the rest, in one transfer. 0, or 1.
int srv_send_frame(net_handle* nc, const void* root, uint32_t r);

// ---- Listeners (sd_srv_listen.cc) ----

// The TLS listener's configuration, or NULL when it is not running.
ssl_srv_conf* srv_tls_conf();
// What the lookup of an accepted connection's stranger found.
enum class srv_owner : uint8_t {
  known,   // *who (and for a local account *uid) is set
  gone,    // the kernel shows the connecting socket closed by its owner: the connection is gone
  tables,  // from the machine itself, where only a reading of the socket tables names owners
};
// Where an accepted connection whose peer is peer comes from, for its place (sd_srv_admit.h):
// from the machine itself (an address of its own, the loopback network included) by the local
// account that owns the connecting socket, as the kernel names it (where only the socket tables
// can name it: tables); where no owner can be read, from the loopback network as one, and from
// another address of the machine by its networks; from anywhere else by its networks. *uid: the
// account (else left alone).
srv_owner srv_stranger_for(uint64_t sock, const os_ipaddr* peer, srv_stranger* who,
                           uint32_t* uid);
// The same from an owner lookup's result found (os_tcp_socket_uid's, or OS_TCP_OWNER_TABLES)
// and the owner it named.
srv_owner srv_stranger_by_owner(int found, uint32_t owner, const os_ipaddr* peer,
                                srv_stranger* who, uint32_t* uid);
// Whether srv is the TLS listener.
bool srv_server_tls(const sd_server* srv);
// The configuration srv serves by.
const qvsd_conf* srv_server_conf(const sd_server* srv);
// The peer's address as the context and the log lines show it: without its port, an IPv6
// address without brackets and in its shortest form; into ip (size bytes).
void srv_peer_ip(const os_ipaddr* peer, char* ip, size_t size);
// The rest of an accept, once the connection's stranger is known: whose first bytes are first
// (srv_first_bytes, with its need), the connection is refused (its line logged), or taken into
// the pool as the admission decides. The accept's result: 0 taken, -1 closed.
int srv_accept_admit(sd_server* srv, qv::unique_sock sock, const os_ipaddr* peer,
                     const srv_stranger& who, uint32_t uid, srv_first first, uint32_t need);

// ---- Owners from the socket tables (sd_srv_owners.cc) ----

// An accepted connection from the machine itself whose owner only the socket tables can name
// waits, without a thread, for a reading of them begun after its accept: one thread, "owners",
// reads them (at most ten times a second, and only while accepts wait) and takes every waiting
// accept the reading names on (srv_accept_admit, its first bytes looked at again); one whose
// connection the reading does not list although it began after the accept counts as the
// loopback network. 0 when it waits (the socket is the waiting list's); when the list is full
// (as many wait as there are places before login, each holding its socket) or its thread cannot
// start, it is taken on at once as from the loopback network, with the accept's result
// (srv_accept_admit).
int srv_owner_wait(sd_server* srv, qv::unique_sock sock, const os_ipaddr* peer);
// Closes the connections of the listener srv still waiting, once the thread has taken on those
// it was at (srv's accepting threads have ended: nothing names srv afterwards).
void srv_owners_forget(const sd_server* srv);
// Ends the thread and closes the connections still waiting (at the stop, after the listeners).
void srv_owners_stop();
