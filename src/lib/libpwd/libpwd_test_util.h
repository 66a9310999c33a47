// What the password-table tests share: an owner for a table.
#pragma once

#include <memory>

#include "libpwd/libpwd.h"

struct libpwd_table_free {
  void operator()(libpwd_ctx* c) const { libpwd_exit(c); }
};
using libpwd_table_ptr = std::unique_ptr<libpwd_ctx, libpwd_table_free>;
