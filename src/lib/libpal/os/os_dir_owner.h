// Owners of directory handles: the system's own (os_dir, closed with os_closedir) and the C
// library's (DIR, closed with closedir), each released at the end of its scope.
#pragma once

#include <dirent.h>

#include <memory>

#include "libpal/os/os_dir.h"

namespace qv {

struct os_dir_closer {
  void operator()(os_dir* d) const noexcept {
    if (d != nullptr) (void)os_closedir(d);
  }
};

// An os_dir from one of the os_opendir forms.
using os_dir_ptr = std::unique_ptr<os_dir, os_dir_closer>;

struct dir_closer {
  void operator()(DIR* d) const noexcept {
    if (d != nullptr) (void)closedir(d);
  }
};

// A DIR from opendir or fdopendir.
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

}  // namespace qv
