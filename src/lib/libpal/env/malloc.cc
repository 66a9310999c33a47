// The heap hooks and everything built on them. The hook record is constant-initialised so that
// allocations made while other files run their static constructors already go through it.
#include "libpal/env/malloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"

namespace {

void* default_malloc(size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) [[unlikely]] {
    LOGE("pal", "size=%lu malloc failed\n", static_cast<unsigned long>(size));
    pl_dump_stack();
  }
  return p;
}

void* default_realloc(void* ptr, size_t size) {
  void* p = std::realloc(ptr, size);
  if (p == nullptr && size != 0) [[unlikely]] {
    LOGE("pal", "ptr=%p size=%lu realloc failed\n", ptr, static_cast<unsigned long>(size));
    pl_dump_stack();
  }
  return p;
}

void default_free(void* ptr) {
  std::free(ptr);
}

struct malloc_hooks {
  pl_malloc_fn m;
  pl_realloc_fn r;
  pl_free_fn f;
};

}  // namespace

extern const int pl_malloc_new_anchor;
[[gnu::used]] static const int* const g_new_anchor = &pl_malloc_new_anchor;

namespace {

constinit malloc_hooks g_hooks = {default_malloc, default_realloc, default_free};

// Texts longer than this are suspicious (a missing NUL) and logged, but still copied.
constexpr size_t kStrdupWarnLen = 0x1ffffff;

}  // namespace

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) {
  PL_ASSERT_T("pal", m != nullptr, "m!=NULL");
  PL_ASSERT_T("pal", r != nullptr, "r!=NULL");
  PL_ASSERT_T("pal", f != nullptr, "f!=NULL");
  g_hooks = {m, r, f};
}

void* os_malloc(size_t size) {
  return g_hooks.m(size);
}

void os_free(void* ptr) {
  g_hooks.f(ptr);
}

void* os_malloc0(size_t size) {
  void* p = os_malloc(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void* os_malloc0_raw(size_t size) {
  void* p = g_hooks.m(size);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void* os_calloc(size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  return os_malloc0(total);
}

void* os_realloc(void* ptr, size_t size) {
  return g_hooks.r(ptr, size);
}

void* os_realloc0(void* ptr, size_t size) {
  LOGE("pal", "_realloc not support extend mem clear 0");
  return os_realloc(ptr, size);
}

void* os_realloc_zero(void* ptr, size_t new_size, size_t old_size) {
  auto* p = static_cast<uint8_t*>(os_realloc(ptr, new_size));
  if (p != nullptr && old_size < new_size) std::memset(p + old_size, 0, new_size - old_size);
  return p;
}

void* os_memdup(const void* src, size_t len) {
  void* p = os_malloc(len);
  if (p != nullptr && len != 0) std::memcpy(p, src, len);
  return p;
}

char* os_strdup(const char* s) {
  if (s == nullptr) return nullptr;
  size_t len = std::strlen(s) + 1;
  if (len > kStrdupWarnLen) {
    LOGE("pal", "len=%d, str is too long, may invalid", static_cast<int>(len));
    pl_dump_stack();
  }
  return static_cast<char*>(os_memdup(s, len));
}

char* os_strdup_empty() {
  return os_strdup("");
}

size_t os_strnlen(const char* s, size_t limit) {
  return ::strnlen(s, limit);
}

char* os_strndup(const char* s, size_t limit) {
  size_t len = os_strnlen(s, limit);
  auto* p = static_cast<char*>(os_malloc(len + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, s, len);
  p[len] = '\0';
  return p;
}

int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
  return std::vsnprintf(buf, size, fmt, ap);
}

int os_vasprintf_imp(char** out, const char* fmt, va_list ap, void* alloc, void* ctx) {
  *out = nullptr;
  va_list ap2;
  va_copy(ap2, ap);
  int len = std::vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (len < 0) {
    LOGE("pal", "fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    return -1;
  }
  size_t need = static_cast<size_t>(len) + 1;
  char* buf;
  if (ctx == nullptr) {
    buf = static_cast<char*>(reinterpret_cast<void* (*)(size_t)>(alloc)(need));
  } else {
    buf = static_cast<char*>(reinterpret_cast<void* (*)(void*, size_t)>(alloc)(ctx, need));
  }
  if (buf == nullptr) return -1;
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, need, fmt, ap2);
  va_end(ap2);
  if (n < 0) {
    LOGE("pal", "fmt=[%s] vsnprintf failed\n", fmt);
    pl_dump_stack();
    // Allocators without a context hand out os_free blocks; a context's owner keeps its own.
    if (ctx == nullptr) os_free(buf);
    return -1;
  }
  *out = buf;
  return n;
}

int os_vasprintf(char** out, const char* fmt, va_list ap) {
  return os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void*>(&os_malloc), nullptr);
}

int os_vasprintf_hook(char** out, const char* fmt, va_list ap) {
  return os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void*>(g_hooks.m), nullptr);
}

int os_asprintf(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = os_vasprintf(out, fmt, ap);
  va_end(ap);
  return n;
}

void* os_malloc_align(size_t size, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  // The raw address is stored in the 8-byte word before the block, so 8 is the least alignment.
  if (align < 8) align = 8;
  size_t total = 0;
  if (__builtin_add_overflow(size, align + 7, &total)) return nullptr;
  void* raw = os_malloc(total);
  if (raw == nullptr) return nullptr;
  uintptr_t addr = (reinterpret_cast<uintptr_t>(raw) + align + 7) & ~(uintptr_t{align} - 1);
  auto* p = reinterpret_cast<void**>(addr);
  p[-1] = raw;
  return p;
}

void* os_malloc0_align(size_t size, size_t align) {
  void* p = os_malloc_align(size, align);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void os_free_align(void* ptr) {
  if (ptr == nullptr) return;
  os_free(static_cast<void**>(ptr)[-1]);
}
