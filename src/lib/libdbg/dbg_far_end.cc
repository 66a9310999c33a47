// The "-e" client's wait for the owner of the far end of its connection.
#include "libdbg/internal/dbg_far_end.h"

#include <unistd.h>

#include <algorithm>

#include "libdbg/internal/dbg_sock_owner.h"
#include "libpal/env/clock.h"
#include "libpal/network/os_socket.h"

dbg_far_end dbg_far_end_wait(uint64_t sock, uint64_t deadline_ms, uint32_t* uid) {
  uint32_t owner = 0;
  int known = -1;
  bool silent = true;
  uint64_t listed_at = os_clock_ms();  // when the far end was last seen listed
  for (int64_t pause = 1;; pause = pause < 32 ? pause * 2 : pause) {
    // Whether anything came is read before the far end is looked up: a far end then found half
    // made, or not listed, had sent nothing and had not closed before that look.
    silent = os_socket_pending(sock) == 0;
    known = dbg_tcp_peer_uid(sock, &owner, nullptr);
    const uint64_t now = os_clock_ms();
    if (known == 0) {
      if (uid != nullptr) *uid = owner;
      return owner == 0 || owner == static_cast<uint32_t>(geteuid()) ? DBG_FAR_OWNED
                                                                     : DBG_FAR_STRANGER;
    }
    // In the queue (2) nothing can come from it; otherwise what came shows it was made whole,
    // and it names no owner now.
    if (known != 2 && !silent) return DBG_FAR_CLOSED;
    if (now >= deadline_ms) break;
    if (known != -1) {
      listed_at = now;
    } else if (now - listed_at >= static_cast<uint64_t>(DBG_FAR_UNLISTED_MS)) {
      return DBG_FAR_DROPPED;
    }
    os_sleep_ms(std::min<int64_t>(pause, static_cast<int64_t>(deadline_ms - now)));
  }
  switch (known) {
    case 1:
      return DBG_FAR_UNMADE;
    case 2:
      return DBG_FAR_NOT_TAKEN;
    default:
      return DBG_FAR_UNLISTED;
  }
}
