// The global operator new and delete, every form, routed through the heap hooks so that the
// hooks see the C++ allocations of the system as well.
#include <cstddef>
#include <new>

#include "libpal/env/malloc.h"

namespace {

void* new_block(size_t size) {
  // operator new must return a distinct block for size 0.
  return os_malloc(size != 0 ? size : 1);
}

void* new_aligned(size_t size, std::align_val_t al) {
  size_t align = static_cast<size_t>(al);
  return os_malloc_align(size != 0 ? size : 1, align < 8 ? 8 : align);
}

void* new_or_throw(size_t size) {
  for (;;) {
    if (void* p = new_block(size)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

void* new_aligned_or_throw(size_t size, std::align_val_t al) {
  for (;;) {
    if (void* p = new_aligned(size, al)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

}  // namespace

// Referenced from the heap hooks' file so that the linker always takes these definitions from
// the static library, ahead of any other definition of the operators.
extern const int pl_malloc_new_anchor = 1;

void* operator new(size_t size) {
  return new_or_throw(size);
}
void* operator new[](size_t size) {
  return new_or_throw(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return new_block(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return new_block(size);
}
void* operator new(size_t size, std::align_val_t al) {
  return new_aligned_or_throw(size, al);
}
void* operator new[](size_t size, std::align_val_t al) {
  return new_aligned_or_throw(size, al);
}
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return new_aligned(size, al);
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return new_aligned(size, al);
}

void operator delete(void* p) noexcept {
  os_free(p);
}
void operator delete[](void* p) noexcept {
  os_free(p);
}
void operator delete(void* p, size_t) noexcept {
  os_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  os_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  os_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  os_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  os_free_align(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  os_free_align(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  os_free_align(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  os_free_align(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  os_free_align(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  os_free_align(p);
}
