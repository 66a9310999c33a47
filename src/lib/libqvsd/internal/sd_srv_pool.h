// The pool's record, shared by the pool (sd_srv_pool.cc) and its lobby (sd_srv_lobby.cc): the
// table of live contexts under the pool lock, the sweep, and the lobby's poller and thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "libpal/env/pl_mutex.h"
#include "libqvsd/internal/sd_srv_int.h"

struct cmder;
struct os_poller;
struct os_thread;

// The places of connections waiting for their login (contexts for which the pool's waiting()
// holds), kept as contexts take and give them up (srv_places_sync), so that an accept finds how
// many there are, and whose place a newcomer takes, without a walk of the pool.
struct srv_places {
  int total = 0;
  int lobby = 0;  // of them, those still silent in the lobby
  // Places per address group holding any; groups holding k places, per k (grown before a place
  // is taken, so that giving one up never allocates); the highest k held.
  std::unordered_map<uint64_t, int> of_group;
  std::vector<int> sizes;
  int top = 0;
  // Their contexts in the order of their accepts (linked by srv_ctx::place_prev and
  // place_next), and those of the lobby in theirs (lobby_prev and lobby_next).
  srv_ctx* first = nullptr;
  srv_ctx* last = nullptr;
  srv_ctx* lobby_first = nullptr;
  srv_ctx* lobby_last = nullptr;
};

struct ctx_pool {
  qv::mutex mu;
  std::unordered_map<uint64_t, srv_ctx_ptr> live GUARDED_BY(mu);
  bool up GUARDED_BY(mu) = false;
  uint64_t accepts GUARDED_BY(mu) = 0;  // connections accepted so far: their order
  srv_places places GUARDED_BY(mu);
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

// After a change of what makes a context of the pool hold a place waiting for its login (its
// login, its eviction, its entry into or leave of the lobby), or before it leaves the pool:
// brings the places in line with it. Giving a place up never fails; a context takes one only
// through srv_pool_accept.
void srv_places_sync(ctx_pool& p, srv_ctx* c, bool leaving = false) REQUIRES(p.mu);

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
// false when the lobby takes no more.
bool srv_lobby_enter_locked(ctx_pool& p, srv_ctx* c, uint32_t need) REQUIRES(p.mu);
// Takes a context out of the lobby.
void srv_lobby_leave_locked(ctx_pool& p, srv_ctx* c) REQUIRES(p.mu);
// A context of the lobby whose first unit is in whole, the lobby's thread not having come to it
// yet, leaves the lobby with its thread started: true. false: it stays (its unit is not whole,
// or its thread did not start).
bool srv_lobby_rescue_locked(ctx_pool& p, srv_ctx* c) REQUIRES(p.mu);
