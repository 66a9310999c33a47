// The pointer list. The array always holds capacity + 1 slots, so the slot after the last item
// is NULL as in the pointer vector.
#include "libpal/memory/ptr_list.h"

#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/internal/opt_lock.h"

namespace {

constexpr uint64_t kDefaultCap = 16;

// Reallocates the array to cap (+1) slots, zeroing the new ones; 0 or -1 (list unchanged).
int grow_to(ptr_list* l, uint64_t cap) REQUIRES(l->mutex) {
  if (cap > (UINT64_MAX / sizeof(void*)) - 1) return -1;
  auto* n = static_cast<void**>(os_realloc(l->items, (cap + 1) * sizeof(void*)));
  if (n == nullptr) return -1;
  uint64_t old = l->items == nullptr ? 0 : l->capacity + 1;
  std::memset(n + old, 0, (cap + 1 - old) * sizeof(void*));
  l->items = n;
  l->capacity = cap;
  return 0;
}

int64_t find_locked(const ptr_list* l, void* p) REQUIRES(l->mutex) {
  for (uint64_t i = 0; i < l->count; ++i) {
    if (l->items[i] == p) return static_cast<int64_t>(i);
  }
  return -1;
}

void remove_locked(ptr_list* l, uint64_t idx) REQUIRES(l->mutex) {
  std::memmove(l->items + idx, l->items + idx + 1, (l->count - idx - 1) * sizeof(void*));
  l->items[--l->count] = nullptr;
}

}  // namespace

int ptr_list_init(ptr_list* l) { return ptr_list_init_cap(l, kDefaultCap); }

// Before the list is shared: nothing to lock yet, and the mutex is made here.
int ptr_list_init_cap(ptr_list* l, uint64_t cap) NO_THREAD_SAFETY_ANALYSIS {
  if (cap == 0) cap = kDefaultCap;
  l->items = nullptr;
  l->count = 0;
  l->capacity = 0;
  l->mutex = nullptr;
  if (grow_to(l, cap) != 0) return -1;
  if (l->lock) {
    l->mutex = mutex_malloc();
    if (l->mutex == nullptr) {
      os_free(l->items);
      l->items = nullptr;
      l->capacity = 0;
      return -1;
    }
  }
  return 0;
}

// Once the list is no longer shared: the mutex goes with it.
int ptr_list_exit(ptr_list* l) NO_THREAD_SAFETY_ANALYSIS {
  os_free(l->items);
  l->items = nullptr;
  l->count = 0;
  l->capacity = 0;
  mutex_free(l->mutex);
  l->mutex = nullptr;
  return 0;
}

int ptr_list_reset(ptr_list* l) {
  (void)ptr_list_exit(l);
  return ptr_list_init(l);
}

int ptr_list_add_idx(ptr_list* l, void* p, uint64_t* idx) {
  opt_lock g(l->mutex, l->lock != 0);
  if ((l->flags & PTR_LIST_F_UNIQUE) && find_locked(l, p) >= 0) return 0;
  if (l->count >= l->capacity) {
    uint64_t cap = l->capacity == 0 ? kDefaultCap : l->capacity * 2;
    if (grow_to(l, cap) != 0) return -1;
  }
  l->items[l->count] = p;
  if (idx != nullptr) *idx = l->count;
  ++l->count;
  return 0;
}

int ptr_list_add(ptr_list* l, void* p) { return ptr_list_add_idx(l, p, nullptr); }

int ptr_list_take(ptr_list* l, uint64_t idx, void** out) {
  opt_lock g(l->mutex, l->lock != 0);
  if (idx >= l->count) return -1;
  if (out != nullptr) *out = l->items[idx];
  remove_locked(l, idx);
  return 0;
}

int ptr_list_del_at(ptr_list* l, uint64_t idx) { return ptr_list_take(l, idx, nullptr); }

int64_t ptr_list_del(ptr_list* l, void* p) {
  opt_lock g(l->mutex, l->lock != 0);
  int64_t i = find_locked(l, p);
  if (i >= 0) remove_locked(l, static_cast<uint64_t>(i));
  return i;
}

int ptr_list_del_head(ptr_list* l, int64_t n) {
  opt_lock g(l->mutex, l->lock != 0);
  uint64_t k = (n < 0 || static_cast<uint64_t>(n) > l->count) ? l->count : static_cast<uint64_t>(n);
  if (k == 0) return 0;
  std::memmove(l->items, l->items + k, (l->count - k) * sizeof(void*));
  std::memset(l->items + (l->count - k), 0, k * sizeof(void*));
  l->count -= k;
  return 0;
}

void* ptr_list_get(ptr_list* l, uint64_t idx) {
  opt_lock g(l->mutex, l->lock != 0);
  return idx < l->count ? l->items[idx] : nullptr;
}

int ptr_list_set(ptr_list* l, uint64_t idx, void* p) {
  opt_lock g(l->mutex, l->lock != 0);
  if (idx >= l->count) return -1;
  l->items[idx] = p;
  return 0;
}

int64_t ptr_list_find(ptr_list* l, void* p) {
  opt_lock g(l->mutex, l->lock != 0);
  return find_locked(l, p);
}

int ptr_list_reserve(ptr_list* l, uint64_t n) {
  opt_lock g(l->mutex, l->lock != 0);
  if (l->capacity >= n) return -1;
  return grow_to(l, n);
}

int ptr_list_clear(ptr_list* l) {
  opt_lock g(l->mutex, l->lock != 0);
  if (l->items != nullptr) std::memset(l->items, 0, l->count * sizeof(void*));
  l->count = 0;
  return 0;
}
