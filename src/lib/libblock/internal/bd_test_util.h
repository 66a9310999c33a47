// Helpers of the block layer's tests: the layer's start with the test bed registered, and the
// tests' loop device over an image file.
#pragma once

#include "libblock/bd.h"
#include "libblock/bd_test_bed.h"
#include "support/fs_fixture.h"

namespace bd_test {

inline void init() {
  (void)libblock_init();
  badsec_register();
}

using qv_test::loop_dev;

}  // namespace bd_test
