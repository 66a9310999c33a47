// Whole transfers at an offset over an OS file.
#include "libpal/os/os_file_full.h"

#include <cerrno>

int64_t os_file_pread_full(os_file* f, void* buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    const int64_t r = os_file_pread(f, static_cast<uint8_t*>(buf) + done, len - done,
                                    static_cast<int64_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

int os_file_pwrit_full(os_file* f, const void* buf, size_t len, uint64_t off) {
  size_t done = 0;
  while (done < len) {
    const int64_t r = os_file_pwrit(f, static_cast<const uint8_t*>(buf) + done, len - done,
                                    static_cast<int64_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += static_cast<size_t>(r);
  }
  return 0;
}
