// The descriptor limit of the test process, raised the way the daemon raises its own, for tests of
// descriptors past a select set (1023).
#pragma once

#include <sys/resource.h>

namespace qv_test {

// Raises the soft descriptor limit to the hard one when it is below want. 1 when the limit is now
// at least want, 0 when the hard limit is below want (the test skips), -1 when the limits cannot
// be read or set.
inline int raise_fd_limit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur >= want) return 1;
  if (lim.rlim_max < want) return 0;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 ? 1 : -1;
}

}  // namespace qv_test
