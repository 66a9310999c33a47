// vec_elem, the growable array of fixed-size elements, and vec_grow, the growth step of the string
// lists.
#include "libpal/basic/vec.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "libpal/basic/internal/vec_store.h"
#include "libpal/basic/sort.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"

namespace {

using heap_bytes = qv::heap_ptr<uint8_t>;

bool inside_storage(const vec_elem* v, const void* e) {
  auto* p = static_cast<const uint8_t*>(e);
  return p >= v->data && p < v->data + (v->capacity + 1) * v->elem_size;
}

// An element that lies in the array's own storage is copied out first: growing may move the
// storage and inserting shifts the slots under it.
bool stable_copy(const vec_elem* v, const void*& e, heap_bytes& keep) {
  if (!inside_storage(v, e)) return true;
  keep.reset(static_cast<uint8_t*>(os_memdup(e, v->elem_size)));
  if (!keep) return false;
  e = keep.get();
  return true;
}

bool reserve(vec_elem* v) {
  void* data = v->data;
  bool ok = vec_store_reserve(&data, v->count, &v->capacity, v->elem_size);
  v->data = static_cast<uint8_t*>(data);
  return ok;
}

}  // namespace

vec_elem* vec_elem_new(uint64_t capacity, size_t elem_size) {
  if (elem_size == 0) return nullptr;
  auto* v = static_cast<vec_elem*>(os_malloc0(sizeof(vec_elem)));
  if (v == nullptr) return nullptr;
  v->data = static_cast<uint8_t*>(vec_store_new(capacity, elem_size));
  if (v->data == nullptr) {
    os_free(v);
    return nullptr;
  }
  v->capacity = capacity;
  v->elem_size = elem_size;
  return v;
}

void vec_elem_free(vec_elem* v) {
  if (v == nullptr) return;
  os_free(v->data);
  os_free(v);
}

void* vec_elem_push_slot(vec_elem* v) {
  if (!reserve(v)) return nullptr;
  // Slots from count on are zero already.
  return v->data + v->count++ * v->elem_size;
}

void* vec_elem_push(vec_elem* v, const void* e) {
  heap_bytes keep;
  if (!stable_copy(v, e, keep)) return nullptr;
  void* slot = vec_elem_push_slot(v);
  if (slot != nullptr) std::memcpy(slot, e, v->elem_size);
  return slot;
}

int vec_elem_push0(vec_elem* v, const void* e) {
  return vec_elem_push(v, e) ? 0 : -1;
}

int vec_elem_insert(vec_elem* v, uint64_t idx, const void* e) {
  if (idx > v->count) return -1;
  heap_bytes keep;
  if (!stable_copy(v, e, keep) || !reserve(v)) return -1;
  vec_store_insert(v->data, v->count, idx, e, v->elem_size);
  ++v->count;
  return 0;
}

int vec_elem_del_at(vec_elem* v, int64_t idx) {
  if (v->count == 0) return 0;
  uint64_t at = 0;
  if (!vec_del_at_index(v->count, idx, &at)) return -1;
  vec_store_remove(v->data, v->count, at, 1, v->elem_size);
  --v->count;
  return 0;
}

int vec_elem_del_range(vec_elem* v, uint64_t idx, int64_t n) {
  uint64_t len = 0;
  if (!vec_del_range_span(v->count, idx, n, &len)) return -1;
  vec_store_remove(v->data, v->count, idx, len, v->elem_size);
  v->count -= len;
  return 0;
}

int64_t vec_elem_find(const vec_elem* v, const void* e) {
  for (uint64_t i = 0; i < v->count; ++i) {
    if (std::memcmp(v->data + i * v->elem_size, e, v->elem_size) == 0) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

int64_t vec_elem_del_value(vec_elem* v, const void* e) {
  int64_t i = vec_elem_find(v, e);
  if (i >= 0) (void)vec_elem_del_at(v, i);
  return i;
}

uint64_t vec_elem_count_of(const vec_elem* v, const void* e) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < v->count; ++i) {
    if (std::memcmp(v->data + i * v->elem_size, e, v->elem_size) == 0) ++n;
  }
  return n;
}

void* vec_elem_get(const vec_elem* v, uint64_t idx) {
  return idx < v->count ? v->data + idx * v->elem_size : nullptr;
}

void vec_elem_clear(vec_elem* v) {
  std::memset(v->data, 0, v->count * v->elem_size);
  v->count = 0;
}

void vec_elem_sort(vec_elem* v, cmp_proc cmp) {
  pl_qsort(v->data, v->count, v->elem_size, cmp);
}

void vec_elem_reverse(vec_elem* v) {
  if (v->count < 2) return;
  size_t w = v->elem_size;
  for (uint64_t i = 0, j = v->count - 1; i < j; ++i, --j) {
    std::swap_ranges(v->data + i * w, v->data + (i + 1) * w, v->data + j * w);
  }
}

int64_t vec_elem_bsearch(const vec_elem* v, const void* key, cmp_proc cmp) {
  return pl_bsearch(key, v->data, v->count, v->elem_size, cmp);
}

int vec_grow(void* rec, int64_t* capacity, size_t item_size) {
  int64_t cap = *capacity;
  if (cap < 0) return -1;
  uint64_t newcap = cap == 0 ? 64 : static_cast<uint64_t>(cap) * (cap < 65536 ? 4 : 2);
  size_t bytes = 0;
  if (newcap > static_cast<uint64_t>(INT64_MAX) || !vec_slots_bytes(newcap, item_size, &bytes)) {
    return -1;
  }
  // The record's first field is the item array pointer.
  void* items = nullptr;
  std::memcpy(&items, rec, sizeof items);
  auto* p = static_cast<uint8_t*>(os_realloc(items, bytes));
  if (p == nullptr) return -1;
  size_t used = static_cast<size_t>(cap) * item_size;
  std::memset(p + used, 0, bytes - used);
  std::memcpy(rec, &p, sizeof p);
  *capacity = static_cast<int64_t>(newcap);
  return 0;
}
