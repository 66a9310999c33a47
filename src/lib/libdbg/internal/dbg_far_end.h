// The "-e" client's check of the far end of its TCP connection before it sends anything: the
// far end must be a socket of root or of the client's own user on this host, as the kernel names
// its owner (dbg_sock_owner.h); another user may have taken the port first. The far end names its
// owner only once it is made whole and its listener has taken it from the queue, which a shell
// does at once; under a flood of connects the kernel may still be making it (the listener's queue
// was full when the last step of the handshake came: the kernel keeps it half made and tries
// again a second later), or, where the listener answered with a SYN cookie, drop that step and
// keep nothing of it at all. A far end no process holds any more (its owner closed it, as a shell
// closes at once a connection it refuses) names no owner: whatever it sent may be anyone's.
#pragma once

#include <cstdint>

// What dbg_far_end_wait found.
enum dbg_far_end : int {
  DBG_FAR_OWNED = 0,      // held by root or by this process's user: the exchange may start
  DBG_FAR_STRANGER = 1,   // held by another user (*uid)
  DBG_FAR_CLOSED = 2,     // made whole, then closed by its owner before it named one
  DBG_FAR_NOT_TAKEN = 3,  // made whole, still in its listener's queue at the deadline
  DBG_FAR_UNMADE = 4,     // still half made at the deadline
  DBG_FAR_UNLISTED = 5,   // not listed at the deadline: no socket of this host
  DBG_FAR_DROPPED = 6,    // not listed for DBG_FAR_UNLISTED_MS while nothing came from it: the
                          // connection will not be made whole until the client sends, so a new
                          // one is to be made (nothing was sent on this one)
};

// How long a far end that nothing came from may go unlisted before it counts as dropped.
inline constexpr int DBG_FAR_UNLISTED_MS = 1000;

// Looks at the far end of the connected TCP socket handle sock until it names its owner, is
// known closed, or the clock (os_clock_ms) reaches deadline_ms; waits meanwhile for a far end
// that is in its listener's queue or still being made. Only a far end that was made whole can
// send, close or reset, so one from which anything came (bytes, its close, a reset) and that
// names no owner is closed, at once; one from which nothing came and that is listed half made,
// or not at all, is still being made. Reads nothing from sock. *uid is the owner for
// DBG_FAR_OWNED and DBG_FAR_STRANGER.
[[nodiscard]] dbg_far_end dbg_far_end_wait(uint64_t sock, uint64_t deadline_ms, uint32_t* uid);
