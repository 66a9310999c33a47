// The slot table: a NULL slot is free; adds take the lowest free one.
#include "libpal/memory/slot_table.h"

#include <cstdarg>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/memory/internal/opt_lock.h"

namespace {

constexpr uint64_t kInitialSlots = 16;

int grow_to(slot_table* t, uint64_t cap) REQUIRES(t->mutex) {
  if (cap > UINT64_MAX / sizeof(void*)) return -1;
  auto* n = static_cast<void**>(os_realloc(t->slots, cap * sizeof(void*)));
  if (n == nullptr) return -1;
  std::memset(n + t->capacity, 0, (cap - t->capacity) * sizeof(void*));
  t->slots = n;
  t->capacity = cap;
  return 0;
}

int add_locked(slot_table* t, void* p, uint64_t* idx) REQUIRES(t->mutex) {
  uint64_t i = 0;
  while (i < t->capacity && t->slots[i] != nullptr) ++i;
  if (i == t->capacity) {
    uint64_t cap = t->capacity == 0 ? kInitialSlots : t->capacity * 2;
    if (grow_to(t, cap) != 0) return -1;
  }
  t->slots[i] = p;
  if (t->used < i + 1) t->used = i + 1;
  if (idx != nullptr) *idx = i;
  return 0;
}

int64_t find_locked(const slot_table* t, void* p) REQUIRES(t->mutex) {
  for (uint64_t i = 0; i < t->used; ++i) {
    if (t->slots[i] == p) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

// Before the table is shared: nothing to lock yet, and the mutex is made here.
int slot_table_init(slot_table* t) NO_THREAD_SAFETY_ANALYSIS {
  t->slots = nullptr;
  t->used = 0;
  t->capacity = 0;
  t->mutex = nullptr;
  if (grow_to(t, kInitialSlots) != 0) return -1;
  if (t->lock) {
    t->mutex = mutex_malloc();
    if (t->mutex == nullptr) {
      os_free(t->slots);
      t->slots = nullptr;
      t->capacity = 0;
      return -1;
    }
  }
  return 0;
}

// Once the table is no longer shared: the mutex goes with it.
int slot_table_exit(slot_table* t) NO_THREAD_SAFETY_ANALYSIS {
  os_free(t->slots);
  t->slots = nullptr;
  t->used = 0;
  t->capacity = 0;
  mutex_free(t->mutex);
  t->mutex = nullptr;
  return 0;
}

int slot_table_add_idx(slot_table* t, void* p, uint64_t* idx) {
  opt_lock g(t->mutex, t->lock != 0);
  return add_locked(t, p, idx);
}

int slot_table_add(slot_table* t, void* p) { return slot_table_add_idx(t, p, nullptr); }

int slot_table_add_list(slot_table* t, ...) {
  va_list ap;
  va_start(ap, t);
  int rc = 0;
  for (void* p = va_arg(ap, void*); p != nullptr; p = va_arg(ap, void*)) {
    rc = slot_table_add_idx(t, p, nullptr);
    if (rc != 0) break;
  }
  va_end(ap);
  return rc;
}

int slot_table_take(slot_table* t, uint64_t idx, void** out) {
  opt_lock g(t->mutex, t->lock != 0);
  if (idx >= t->used) return -1;
  if (out != nullptr) *out = t->slots[idx];
  t->slots[idx] = nullptr;
  return 0;
}

int slot_table_del_at(slot_table* t, uint64_t idx) { return slot_table_take(t, idx, nullptr); }

int slot_table_del(slot_table* t, void* p) {
  opt_lock g(t->mutex, t->lock != 0);
  int64_t i = find_locked(t, p);
  if (i < 0) return -1;
  t->slots[i] = nullptr;
  return 0;
}

void* slot_table_get(slot_table* t, uint64_t idx) {
  opt_lock g(t->mutex, t->lock != 0);
  return idx < t->used ? t->slots[idx] : nullptr;
}

int slot_table_set(slot_table* t, uint64_t idx, void* p) {
  opt_lock g(t->mutex, t->lock != 0);
  if (idx >= t->used) return -1;
  t->slots[idx] = p;
  return 0;
}

int64_t slot_table_find(slot_table* t, void* p) {
  opt_lock g(t->mutex, t->lock != 0);
  return find_locked(t, p);
}

int slot_table_reserve(slot_table* t, uint64_t n) {
  opt_lock g(t->mutex, t->lock != 0);
  if (t->capacity >= n) return -1;
  return grow_to(t, n);
}
