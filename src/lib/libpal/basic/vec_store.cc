// Storage steps shared by vec_elem and the typed vectors (see internal/vec_store.h).
#include "libpal/basic/internal/vec_store.h"

#include <cstring>

#include "libpal/env/malloc.h"

bool vec_slots_bytes(uint64_t slots, size_t width, size_t* bytes) {
  uint64_t b = 0;
  if (__builtin_mul_overflow(slots, static_cast<uint64_t>(width), &b) || b > SIZE_MAX) return false;
  *bytes = static_cast<size_t>(b);
  return true;
}

void* vec_store_new(uint64_t capacity, size_t width) {
  size_t bytes = 0;
  if (capacity == UINT64_MAX || !vec_slots_bytes(capacity + 1, width, &bytes)) return nullptr;
  return os_malloc0(bytes);
}

bool vec_store_reserve(void** data, uint64_t count, uint64_t* capacity, size_t width) {
  if (count < *capacity) return true;
  // Doubling from 0 would never make room: an empty-capacity array grows to one element.
  uint64_t cap = *capacity == 0 ? 1 : *capacity;
  uint64_t newcap = 0;
  size_t bytes = 0;
  if (__builtin_mul_overflow(cap, uint64_t{2}, &newcap) || newcap == UINT64_MAX ||
      !vec_slots_bytes(newcap + 1, width, &bytes)) {
    return false;
  }
  auto* p = static_cast<uint8_t*>(os_realloc(*data, bytes));
  if (p == nullptr) return false;
  std::memset(p + count * width, 0, bytes - count * width);
  *data = p;
  *capacity = newcap;
  return true;
}

void vec_store_insert(uint8_t* data, uint64_t count, uint64_t idx, const void* e, size_t width) {
  std::memmove(data + (idx + 1) * width, data + idx * width, (count - idx) * width);
  std::memcpy(data + idx * width, e, width);
}

void vec_store_remove(uint8_t* data, uint64_t count, uint64_t idx, uint64_t n, size_t width) {
  std::memmove(data + idx * width, data + (idx + n) * width, (count - idx - n) * width);
  std::memset(data + (count - n) * width, 0, n * width);
}

bool vec_del_at_index(uint64_t count, int64_t idx, uint64_t* at) {
  if (idx == -1) {
    *at = count - 1;
    return true;
  }
  if (idx < 0 || static_cast<uint64_t>(idx) >= count) return false;
  *at = static_cast<uint64_t>(idx);
  return true;
}

bool vec_del_range_span(uint64_t count, uint64_t idx, int64_t n, uint64_t* len) {
  if (idx >= count) return false;
  uint64_t left = count - idx;
  *len = (n < 0 || static_cast<uint64_t>(n) > left) ? left : static_cast<uint64_t>(n);
  return true;
}
