// The bytes the process's heap has handed out and not taken back, for tests that measure what a
// piece of work keeps: the sanitizer's own count where it owns the heap, else the C library's.
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of the bytes its heap has handed out (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace qv_test {

inline size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace qv_test
