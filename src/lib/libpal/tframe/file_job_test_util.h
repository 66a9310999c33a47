// Helpers of the file jobs' tests: an object in memory that a job reads, given as the job's user
// handle, and the error its read function reports.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libpal/comm/verror.h"

// Reads the std::vector<uint8_t> that user points to: the bytes at off, 0 at its end.
inline int64_t job_test_pread(void* user, void* buf, size_t len, int64_t off) {
  const auto& d = *static_cast<const std::vector<uint8_t>*>(user);
  if (off >= static_cast<int64_t>(d.size())) return 0;
  const size_t n = std::min(len, d.size() - static_cast<size_t>(off));
  memcpy(buf, d.data() + off, n);
  return static_cast<int64_t>(n);
}

// The error of a failed read: -5 "no".
inline void job_test_vperror(void*, pl_errp* e) { ERRP_SET(e, -5, "no"); }
