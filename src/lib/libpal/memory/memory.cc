// Host memory facts, byte order, fill test and the carved allocation.
#include "libpal/memory/memory.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "libpal/env/malloc.h"
#include "liblog/liblog.h"

namespace {

int32_t g_page_size = 4096;
int32_t g_page_shift = 12;
uint64_t g_total_size = 0;

template <class T>
T load(int swap, const void* buf, size_t off) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(buf) + off, sizeof v);
  if (swap) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

template <class T>
void store(int swap, void* buf, size_t off, T v) {
  if (swap == 1) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  std::memcpy(static_cast<uint8_t*>(buf) + off, &v, sizeof v);
}

}  // namespace

int mem_init() {
  long ps = sysconf(_SC_PAGESIZE);
  if (ps <= 0) {
    LOGW("pal", "mem_pagesize get failed fix=4096");
    ps = 4096;
  }
  g_page_size = static_cast<int32_t>(ps);
  int32_t shift = 0;
  for (long v = ps; v > 1; v >>= 1) ++shift;
  g_page_shift = shift;
  LOGV("pal", "pagesize=%d\n", g_page_size);
  long pages = sysconf(_SC_PHYS_PAGES);
  g_total_size = pages > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(ps) : 0;
  return 0;
}

int32_t mem_pagesize() { return g_page_size; }
int32_t mem_pagesize_shift() { return g_page_shift; }
uint64_t mem_total_size() { return g_total_size; }

uint16_t mem_get_u16(int swap, const void* buf, size_t off) { return load<uint16_t>(swap, buf, off); }
uint32_t mem_get_u32(int swap, const void* buf, size_t off) { return load<uint32_t>(swap, buf, off); }
uint64_t mem_get_u64(int swap, const void* buf, size_t off) { return load<uint64_t>(swap, buf, off); }
void mem_set_u16(int swap, void* buf, size_t off, uint16_t v) { store(swap, buf, off, v); }
void mem_set_u32(int swap, void* buf, size_t off, uint32_t v) { store(swap, buf, off, v); }
void mem_set_u64(int swap, void* buf, size_t off, uint64_t v) { store(swap, buf, off, v); }

int mem_is_filled(const void* buf, uint8_t val, size_t len) {
  if (len == 0) return 1;
  const auto* p = static_cast<const uint8_t*>(buf);
  // The first byte against the value, then the buffer against itself shifted by one byte.
  return (p[0] == val && std::memcmp(p, p + 1, len - 1) == 0) ? 1 : 0;
}

void* mem_calloc_multi(size_t size0, ...) {
  // Two passes over the arguments: the total size, then the part pointers into the one block.
  size_t total = size0;
  bool overflow = false;
  va_list ap;
  va_start(ap, size0);
  for (void** out = va_arg(ap, void**); out != nullptr; out = va_arg(ap, void**)) {
    size_t sz = va_arg(ap, size_t);
    if (sz > SIZE_MAX - total) overflow = true;
    total += sz;
  }
  va_end(ap);
  uint8_t* block = overflow ? nullptr : static_cast<uint8_t*>(os_malloc0(total == 0 ? 1 : total));
  size_t at = size0;
  va_start(ap, size0);
  for (void** out = va_arg(ap, void**); out != nullptr; out = va_arg(ap, void**)) {
    *out = block == nullptr ? nullptr : block + at;
    at += va_arg(ap, size_t);
  }
  va_end(ap);
  return block;
}
