// The limit on lines that peers of the process can make it write at will, as often as they
// connect (a connection refused or taking another's place, a failed login, a failed TLS
// handshake): a flood of them would fill the log, cut to its newest part as it grows, with
// copies of one line, and the lines that matter would go with the rest.
//
// Such lines are at most LOG_LIMIT_PER_SEC a second in all, and beside them the first line about
// a source (a network, named by a key of the caller's) that has had none written in the last
// LOG_LIMIT_WINDOW_S seconds, LOG_LIMIT_FIRST_PER_SEC a second at most: a client refused among a
// flood from a few other networks is still named. The first line written after some were left
// out is preceded by one that says how many (warn, tag "log"). So the log takes at most
// LOG_LIMIT_PER_SEC + LOG_LIMIT_FIRST_PER_SEC + 1 of them a second, whatever comes.
//
// A thread that serves a peer (a connection's thread) says so with a log_limit_scope; the lines
// of a thread that serves none are written as they come. All calls are safe from any thread and
// take no lock.
#pragma once

#include <cstdint>

inline constexpr int LOG_LIMIT_PER_SEC = 20;
inline constexpr int LOG_LIMIT_FIRST_PER_SEC = 4;
inline constexpr int LOG_LIMIT_WINDOW_S = 60;

// Whether a line at level about the source (0: none known) may be written now. false for a level
// the process-wide log does not write (nothing is counted), and for a line past the limit
// (counted as left out). now_ms: the monotonic clock (0: read it).
[[nodiscard]] bool log_limit_due_from(int level, uint64_t source, uint64_t now_ms = 0);
// The same for the peer the calling thread serves (log_limit_scope); true for any level the log
// writes on a thread that serves none.
[[nodiscard]] bool log_limit_due(int level);

// For its lifetime, the lines the calling thread passes through log_limit_due are about source
// (0: a peer of no known source, held to the limit all the same). Scopes nest.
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
