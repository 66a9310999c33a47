// The owner of an aligned block of the system's heap (os_malloc_align): released with
// os_free_align, the only call that may release it, at the end of its scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libpal/env/malloc.h"

namespace qv {

struct os_free_align_deleter {
  void operator()(void* p) const noexcept { os_free_align(p); }
};

// A block from os_malloc_align, seen as T (uint8_t for a byte buffer).
template <class T>
using aligned_ptr = std::unique_ptr<T, os_free_align_deleter>;

// A new aligned block of size bytes, or an empty owner when memory is short.
template <class T = uint8_t>
aligned_ptr<T> make_aligned(size_t size, size_t align) {
  return aligned_ptr<T>(static_cast<T*>(os_malloc_align(size, align)));
}

}  // namespace qv
