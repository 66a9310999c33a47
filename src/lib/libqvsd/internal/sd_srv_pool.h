// The pool's record, shared by the pool (sd_srv_pool.cc) and its lobby (sd_srv_lobby.cc): the
// table of live contexts under the pool lock, the sweep, and the lobby's poller and thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "libpal/env/pl_mutex.h"
#include "libqvsd/internal/sd_srv_int.h"
#include "libqvsd/sd_srv_admit.h"

struct cmder;
struct os_poller;
struct os_thread;

struct ctx_pool {
  qv::mutex mu;
  std::unordered_map<uint64_t, srv_ctx_ptr> live GUARDED_BY(mu);
  bool up GUARDED_BY(mu) = false;
  // Who of the connections not yet logged in holds a place (sd_srv_admit.h): each context's
  // srv_ctx::place, from its accept until it logs in or ends.
  srv_admit admit GUARDED_BY(mu);
  // Signalled when a thread's handle is stored (srv_pool_start), for the thread waiting for it.
  std::condition_variable started;
  cmder* sweep = nullptr;  // "check_timer"; started and ended by ctx_init and ctx_exit
  // The lobby (see sd_srv.h): the poller of the connections that have sent nothing a thread can
  // act on yet, watched by the thread "lobby"; made by ctx_init, ended by ctx_exit.
  os_poller* lobby GUARDED_BY(mu) = nullptr;
  os_thread* lobby_thread = nullptr;
  std::atomic<bool> lobby_stop{false};
  // A wake-up of the lobby's wait is on its way: the entries since then need no other.
  std::atomic<bool> lobby_woken{false};
};

// The one pool of the process (never destroyed: a connection thread left behind by the stop may
// still take its lock).
ctx_pool& srv_pool();

// A context of the pool no longer waits for its login (it logs in, its place is taken, it
// ends): it gives its place up, if it holds one. A context takes a place only through
// srv_pool_accept.
void srv_place_leave(ctx_pool& p, srv_ctx* c) REQUIRES(p.mu);

// Starts the connection thread of a context in the pool ("qvps_cli" or "qvp_cli"). 0 (also when
// one runs already, logged at warn level), or -1.
int srv_start_thread_locked(ctx_pool& p, srv_ctx* ctx) REQUIRES(p.mu);

// ---- The lobby (sd_srv_lobby.cc) ----

// Opens the lobby's poller and starts its thread; without them every connection gets its
// thread at its accept.
void srv_lobby_open(ctx_pool& p) REQUIRES(p.mu);
// Ends the lobby's thread and frees its poller (the connections it watched stay in the pool,
// for the stop walk).
void srv_lobby_close(ctx_pool& p);
// Puts a context of the pool into the lobby, its peer having sent nothing a thread can act on:
// need is 0 when it has sent nothing at all, else the bytes that will be (srv_first_bytes).
// false when the lobby takes no more (or there is none: its thread is then started).
bool srv_lobby_enter_locked(ctx_pool& p, srv_ctx* c, uint32_t need) REQUIRES(p.mu);
// Takes a context out of the lobby.
void srv_lobby_leave_locked(ctx_pool& p, srv_ctx* c) REQUIRES(p.mu);
// A context of the lobby whose first unit is in whole, the lobby's thread not having come to it
// yet, leaves the lobby with its thread started: true. false: it stays (its unit is not whole,
// or its thread did not start).
bool srv_lobby_rescue_locked(ctx_pool& p, srv_ctx* c) REQUIRES(p.mu);
