// What the TCP debug shell sends in place of a session to a connection it will not serve: one
// line with the end-of-command marker, sent as it accepts the connection, then the close. Both
// ends share the texts: the server writes them, and the client takes a first reply that begins
// with one of them for a refusal (its run fails) rather than for the output of its command.
#pragma once

#include <cstring>

// A peer the shell does not serve: this, the reason and how to reach the shell.
inline constexpr char DBG_REFUSED_PREFIX[] = "error: debug shell refused: ";
// Every session place is taken.
inline constexpr char DBG_BUSY_LINE[] = "error: too many debug shell sessions";

// True when reply (CR removed) is one of the refusal lines.
inline bool dbg_is_refusal(const char* reply) {
  return strncmp(reply, DBG_REFUSED_PREFIX, sizeof DBG_REFUSED_PREFIX - 1) == 0 ||
         strncmp(reply, DBG_BUSY_LINE, sizeof DBG_BUSY_LINE - 1) == 0;
}
