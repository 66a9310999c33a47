// Pieces shared by the socket files: handle and descriptor conversion, the per-call length cap,
// and the logging form of a soft check that lets the function go on.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_check.h"

// The descriptor of a handle (descriptor plus 1; 0 gives -1).
inline int net_fd(uint64_t sock) {
  return static_cast<int>(static_cast<int64_t>(sock) - 1);
}

// The handle of a descriptor.
inline uint64_t net_handle(int fd) {
  return static_cast<uint64_t>(fd) + 1;
}

// Lengths reach the platform as 32-bit signed counts: one call moves at most INT_MAX bytes, so a
// length of 2 GiB or more is cut there instead of turning negative.
inline size_t net_len(size_t len) {
  return std::min<size_t>(len, INT_MAX);
}

// Transfer result rule: a count as it is, 0 for "interrupted" and "try again", -1 (errno kept)
// for any other failure.
inline int net_result(ssize_t r) {
  if (r >= 0) return static_cast<int>(std::min<ssize_t>(r, INT_MAX));
  return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

// Logs a failed check as the soft check does, but lets the caller go on; returns ok.
inline bool net_chk_log(bool ok, const char* expr) {
  if (!ok) {
    LOGE("net", "expr[%s]: chk_assert failed\n", expr);
    pl_dump_stack();
  }
  return ok;
}
