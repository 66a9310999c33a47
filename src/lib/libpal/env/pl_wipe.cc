// The one wipe of secrets (see the header).
#include "libpal/env/pl_wipe.h"

#include <cstring>

void pl_wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}
