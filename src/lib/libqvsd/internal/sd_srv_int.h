// What the files of the connection server share: the pool (sd_srv_pool.cc) and its lobby
// (sd_srv_lobby.cc), the connection loop with its login gate (sd_srv_conn.cc) and the listeners
// (sd_srv_listen.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libqvsd/sd_srv.h"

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
// The key of the address group whose text is group (srv_ctx::addr_group).
uint64_t srv_addr_group_key(const char* group);
// Takes an accepted connection's context (its address group set) into the pool, in one step
// with the check of its places, counted as waiting for a login, and starts its thread, or with
// silent (a peer that has sent nothing a thread can act on yet) and a crowded pool (connections
// waiting for their login hold a sixteenth of their places or more, all the time when their
// places are not capped) has it wait in the lobby (see sd_srv.h) for the need bytes that will
// be (0: it has sent nothing at all).
// 0: taken. 1: taken in the place of a connection waiting for its login (see sd_srv.h), which is
// being ended (its address into taken, size bytes; *key and *limit: "max_prelogin_clients" and
// its value); a connection of the lobby whose place is taken goes to *gone, to be freed by the
// caller outside every lock. -1: the pool is closed or holds max_clients contexts (*limit:
// max_clients). -2: the group already has max_prelogin_per_ip connections waiting (*key: the
// setting's name, *limit: its value) and the connection has nothing to take there (see
// srv_pool_refuses), or no place can be taken. A connection at its group's cap that has spoken
// (not silent), or has sent nothing at all (silent, need 0: a client whose connection the
// kernel handed over a moment before its first bytes looks so), takes the place of the group's
// oldest connection of the lobby (1, *key "max_prelogin_per_ip"); one that has sent a piece
// takes none. -3: memory is short or the thread did not start. On every refusal *ctx stays
// with the caller.
[[nodiscard]] int srv_pool_accept(const qvsd_conf* conf, srv_ctx_ptr* ctx, bool silent,
                                  uint32_t need, const char** key, int* limit, char* taken,
                                  size_t size, srv_ctx_ptr* gone);
// The refusals of srv_pool_accept that need no context, for a connection of the address group
// group that may take the place of the group's oldest connection of the lobby (takes_silent: it
// has spoken, or sent nothing at all) or not (it has sent a piece): -1 (the pool closed or
// full), -2 (the group at max_prelogin_per_ip with no place it may take), with *key and *limit
// as there; else 0 (srv_pool_accept decides). The accept asks it first, so that a flood's
// refused connects cost no context.
[[nodiscard]] int srv_pool_refuses(const qvsd_conf* conf, uint64_t group, bool takes_silent,
                                   const char** key, int* limit);
// After a login (which took the connection out of the places waiting for one): its reads lose
// the login deadline.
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
// accept's limit on such lines (srv_accept_line_due), and only at a level the log writes.
void srv_first_refused(uint64_t sock, bool tls, const char* ip);

// ---- Connection (sd_srv_conn.cc) ----

// True (and logged with the deadline that passed) once a connection that has not logged in is
// past its deadline at now: the end of the login window, or the idle time-out after its last
// request when that comes first.
bool srv_prelogin_over(const srv_ctx* ctx, uint64_t now);

// The abort hook of a connection that has not logged in: any wait of its reads (TLS handshake
// included) gives up once the login deadline has passed. Runs on the connection's own thread.
int srv_login_overdue(void* user, int);
// Writes one frame, the header with the root's first word and the rest, in one transfer. 0, or 1.
int srv_send_frame(net_handle* nc, const void* root, uint32_t r);

// ---- Listeners (sd_srv_listen.cc) ----

// The TLS listener's configuration, or NULL when it is not running.
ssl_srv_conf* srv_tls_conf();
// Whether one more line about a connection refused at the accept or in the lobby, or taking
// another's place, may be written now: at most twenty a second, so that strangers' connects
// cannot fill the log. Before the first line due after some were left out, writes the line that
// says how many (warn). Any thread.
bool srv_accept_line_due();
// The text of the address group an accepted connection from ip (its address without port or
// brackets) counts its places under (srv_ctx::addr_group) into out (size bytes; returns out):
// the loopback network (127.0.0.0/8, ::1 and their IPv4-mapped forms) as one, "127.0.0.0/8",
// for it is one machine, the daemon's own, whose every local account has millions of its
// addresses; any other as the lock-out counts it (ipcheck_addr_group). Only the places count so:
// the lock-out keeps each address apart.
char* srv_place_group(const char* ip, char* out, size_t size);
