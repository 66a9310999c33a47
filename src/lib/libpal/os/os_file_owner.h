// The owner of an open OS file handle: closes it with os_file_close at the end of its scope, so a
// function that opens a file inside the exception border or on a path with several ways out
// never leaks the handle. A close failure is logged by os_file_close; a writer that must know its
// data reached the file closes through release() and os_file_close_status itself.
#pragma once

#include <memory>

#include "libpal/os/os_file.h"

namespace qv {

struct os_file_closer {
  void operator()(os_file* f) const noexcept {
    if (f != nullptr) (void)os_file_close(f);
  }
};

// An os_file from one of the os_file opens, closed with os_file_close.
using os_file_ptr = std::unique_ptr<os_file, os_file_closer>;

}  // namespace qv
