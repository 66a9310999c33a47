// The limit on lines that peers of the process can make it write at will, as often as they
// connect (a connection refused or taking another's place, a failed login, a failed TLS
// handshake, the lines of a connection's thread before its login): a flood of them would fill
// the log, cut to its newest part as it grows, with copies of a few lines, and the lines that
// matter would go with the rest.
//
// Such lines are at most LOG_LIMIT_PER_SEC a second in all, those below warn level at most half
// of them; beside them, the first line at warn level or above about a source (a network, named
// by a key of the caller's) that has had none written in the last LOG_LIMIT_WINDOW_S seconds,
// LOG_LIMIT_FIRST_PER_SEC a second at most: a client refused among a flood from a few other
// networks is still named. The first line written in a second after some were left out is
// preceded by one that says how many (warn, tag "log"); where no line comes after them, a
// timer's call of log_limit_count writes it. So the log takes at most
// LOG_LIMIT_PER_SEC + LOG_LIMIT_FIRST_PER_SEC + 1 of them a second, whatever comes.
//
// A thread that serves a peer that has not proven who it is (a connection's thread before its
// login) runs in a log_limit_scope: every line it writes to the process-wide log, at a level the
// log writes, is held to the limit as a line about its peer's source, whichever module writes
// it. Lines about peers written on other threads (an accept's, say) ask log_limit_due_from. All
// calls are safe from any thread and take no lock.
#pragma once

#include <cstdint>

inline constexpr int LOG_LIMIT_PER_SEC = 20;
inline constexpr int LOG_LIMIT_FIRST_PER_SEC = 4;
inline constexpr int LOG_LIMIT_WINDOW_S = 60;

// Whether a line at level about the source (0: none known) may be written now. false for a level
// the process-wide log does not write (nothing is counted), and for a line past the limit
// (counted as left out); true for a critical line, which ends the process or reports its crash.
// The seconds are those of the log's time stamps, the wall clock's; now_ms gives another clock's
// milliseconds instead (0: the wall clock).
[[nodiscard]] bool log_limit_due_from(int level, uint64_t source, uint64_t now_ms = 0);

// Writes the count of lines left out since the last count, when some were and no count has been
// written in this second: a flood's last lines are counted though no line comes after them. For
// a timer of the caller's and the stop; now_ms as log_limit_due_from takes it.
void log_limit_count(uint64_t now_ms = 0);

// For its lifetime, until lifted, the calling thread serves a peer of source (0: a peer of no
// known source, held to the limit all the same): its lines are held to the limit. Scopes nest;
// the innermost holds.
class log_limit_scope {
 public:
  explicit log_limit_scope(uint64_t source);
  ~log_limit_scope();
  log_limit_scope(const log_limit_scope&) = delete;
  log_limit_scope& operator=(const log_limit_scope&) = delete;

 private:
  bool was_limited_;
  uint64_t was_source_;
};
// The peer the calling thread serves has proven who it is: its lines are no longer held, until
// the innermost scope ends.
void log_limit_lift();

// For the logger: whether a line at level that the calling thread writes to the process-wide log
// goes on (always, on a thread outside any scope, and for a level the log does not write).
[[nodiscard]] bool log_limit_pass(int level);
