// The one wipe of the system: key material, passwords and other secrets are cleared with it
// before their memory is given back or reused, in a way the compiler may not drop as a dead store.
#pragma once

#include <cstddef>

// Overwrites n bytes at p with zero bytes; NULL or n 0 does nothing.
void pl_wipe(void* p, size_t n);
