// The descriptor ledger: what clients make the daemon hold of descriptors (their open handles,
// the files of their jobs, their remote shell sessions), counted per connection, per user and for
// the daemon, each held within a limit. Whatever opens on a client's behalf charges before it
// opens and gives the same count back when it has closed; a charge that would take any count
// past its limit is refused whole (nothing is charged) with -106 and a text that names the limit
// and its configuration key.
//
// Four limits, checked in this order so that a user's own opens are refused before the shared
// room runs out: for a user held to path rules, one connection's ("max_conn_handles"), the
// user's ("max_user_handles") and all such users' together (three quarters of "max_handles": the
// last quarter stays for the main user); for everyone, every client's together ("max_handles"),
// which sits below the process's descriptor limit by a reserve for the daemon's own descriptors
// (listeners, logs, accepted connections). The main user, who may do all the daemon does, is held
// by the daemon's limit alone.
//
// An account lives as long as the process (one per user name, shared by every connection of the
// user), so whatever charged one keeps it by pointer. A connection's record is shared by what
// charged it (its handle table, a job that another connection may still use) and lives until
// the last of them lets go.
//
// Thread safety: every call may come from any thread; one lock orders every count.
#pragma once

#include <cstdint>
#include <memory>

struct pl_errp;
struct sd_fd_account;
struct sd_fd_conn;

inline constexpr uint64_t SD_FD_UNLIMITED = UINT64_MAX;

struct sd_fd_limits {
  uint64_t conn = SD_FD_UNLIMITED;   // one connection of a user held to path rules
  uint64_t user = SD_FD_UNLIMITED;   // one user held to path rules
  uint64_t users = SD_FD_UNLIMITED;  // all such users together
  uint64_t total = SD_FD_UNLIMITED;  // every client together
};

// Sets the limits (what is held stays held: charges are checked against the new ones), and
// gives the limits in force.
void sd_fd_set_limits(const sd_fd_limits& l);
sd_fd_limits sd_fd_get_limits();

// The account of user: the same record for the same name, never freed. capped: a user held to
// path rules (the limits of its connections, its own and the users' share apply). NULL or "" gives
// the account of no user (held by the daemon's limit alone), which is also the answer when no
// record can be allocated.
sd_fd_account* sd_fd_account_of(const char* user, bool capped);
// A new connection record (NULL without memory).
std::shared_ptr<sd_fd_conn> sd_fd_conn_new();

// Charges n descriptors to the connection c and the account a (either may be NULL: that count is
// not kept): 0, or -106 with nothing charged and errp (when given) naming whose descriptors, what
// is held, what was asked and the limit with its key.
[[nodiscard]] int sd_fd_charge(sd_fd_conn* c, sd_fd_account* a, uint64_t n, pl_errp* errp);
// Gives back n descriptors charged to c and a before.
void sd_fd_release(sd_fd_conn* c, sd_fd_account* a, uint64_t n);

// What the account, the connection and all clients hold now.
uint64_t sd_fd_account_held(const sd_fd_account* a);
uint64_t sd_fd_conn_held(const sd_fd_conn* c);
uint64_t sd_fd_total_held();

// The ledger as text: "handles: held=N peak=N users_held=N conn_limit=N user_limit=N
// users_limit=N limit=N", then "handles user=[NAME]: held=N peak=N" for each account that has
// held anything (the account of no user as user=[]); a limit of none shows as 0. The caller
// frees the text with os_free; NULL when it cannot be allocated.
char* sd_fd_dump();
