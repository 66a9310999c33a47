// What the record tests share: an owner for a record layout.
#pragma once

#include <memory>

#include "libbsv/bsv_value.h"

struct bsv_layout_free {
  void operator()(bsv_value_info* p) const { bsv_value_exit(p); }
};
using bsv_layout_ptr = std::unique_ptr<bsv_value_info, bsv_layout_free>;
