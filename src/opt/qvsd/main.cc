// qvsd's main module. Until the service layers stand, the program starts the platform library,
// prints its banner and stops again.
#include <cstdio>

#include "libpal/libpal.h"

int main() {
  (void)pl_init();
  std::fprintf(stderr, "qvsd 1.8.13.0 (2026-7-14) QVSD File RPC Service\n");
  std::fprintf(stderr, "the service itself is not built yet: the platform library started and stopped\n");
  (void)pl_exit();
  return 0;
}
