// main() of every unit-test program: the platform library is started once, as the daemon does,
// before any test runs.
#include <gtest/gtest.h>

#include "libpal/libpal.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  (void)pl_init();
  return RUN_ALL_TESTS();
}
