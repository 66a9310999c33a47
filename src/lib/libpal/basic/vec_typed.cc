// The typed vectors: one implementation over the element type, instantiated for each family under
// the family's own names. Sorting and searching go through the comparator of the family's value
// type code and the library's quicksort and binary search.
#include "libpal/basic/vec_typed.h"

#include <cstring>
#include <type_traits>

#include "libpal/basic/internal/vec_store.h"
#include "libpal/basic/sort.h"
#include "libpal/basic/sort_algo.h"
#include "libpal/env/malloc.h"

namespace {

// Capacity of a vector created with capacity 0.
constexpr uint64_t kDefaultCapacity = 8;

// A search key travels by value in the comparator's pointer argument.
template <typename T>
const void* as_key(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return v;
  } else {
    return reinterpret_cast<const void*>(static_cast<intptr_t>(v));
  }
}

template <typename V, typename T, int VT>
struct typed_vec {
  static V* create(uint64_t capacity) {
    if (capacity == 0) capacity = kDefaultCapacity;
    auto* v = static_cast<V*>(os_malloc0(sizeof(V)));
    if (v == nullptr) return nullptr;
    v->items = static_cast<T*>(vec_store_new(capacity, sizeof(T)));
    if (v->items == nullptr) {
      os_free(v);
      return nullptr;
    }
    v->capacity = capacity;
    return v;
  }

  static void destroy(V* v) {
    if (v == nullptr) return;
    os_free(v->items);
    os_free(v);
  }

  static bool reserve(V* v) {
    void* data = v->items;
    bool ok = vec_store_reserve(&data, v->count, &v->capacity, sizeof(T));
    v->items = static_cast<T*>(data);
    return ok;
  }

  static uint8_t* bytes(V* v) { return reinterpret_cast<uint8_t*>(v->items); }

  static int push(V* v, T value) {
    if (!reserve(v)) return -1;
    v->items[v->count++] = value;
    return 0;
  }

  static int insert(V* v, uint64_t idx, T value) {
    if (idx > v->count || !reserve(v)) return -1;
    vec_store_insert(bytes(v), v->count, idx, &value, sizeof(T));
    ++v->count;
    return 0;
  }

  static int del_at(V* v, int64_t idx) {
    if (v->count == 0) return 0;
    uint64_t at = 0;
    if (!vec_del_at_index(v->count, idx, &at)) return -1;
    vec_store_remove(bytes(v), v->count, at, 1, sizeof(T));
    --v->count;
    return 0;
  }

  static int del_range(V* v, uint64_t idx, int64_t n) {
    uint64_t len = 0;
    if (!vec_del_range_span(v->count, idx, n, &len)) return -1;
    vec_store_remove(bytes(v), v->count, idx, len, sizeof(T));
    v->count -= len;
    return 0;
  }

  static int64_t find(const V* v, T value) {
    for (uint64_t i = 0; i < v->count; ++i) {
      if (v->items[i] == value) return static_cast<int64_t>(i);
    }
    return -1;
  }

  static uint64_t count_of(const V* v, T value) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < v->count; ++i) n += v->items[i] == value ? 1 : 0;
    return n;
  }

  static int64_t del_value(V* v, T value) {
    int64_t i = find(v, value);
    if (i >= 0) (void)del_at(v, i);
    return i;
  }

  static void clear(V* v) {
    std::memset(v->items, 0, v->count * sizeof(T));
    v->count = 0;
  }

  static void sort(V* v, int desc) {
    cmp_proc cmp = cmp_val_get_proc(VT, desc);
    if (cmp != nullptr) pl_qsort(v->items, v->count, sizeof(T), cmp);
  }

  static int is_sorted(const V* v) {
    cmp_proc cmp = cmp_val_get_proc(VT, 0);
    if (cmp == nullptr) return -1;
    return pl_is_sorted(v->items, v->count, sizeof(T), cmp);
  }

  static uint64_t uniq(V* v) {
    if (v->count < 2) return v->count;
    uint64_t out = 1;
    for (uint64_t i = 1; i < v->count; ++i) {
      if (!(v->items[i] == v->items[out - 1])) v->items[out++] = v->items[i];
    }
    std::memset(v->items + out, 0, (v->count - out) * sizeof(T));
    v->count = out;
    return out;
  }

  static int64_t bsearch(const V* v, T key) {
    cmp_proc cmp = cmp2_val_get_find_proc(VT);
    if (cmp == nullptr) return -1;
    return pl_bsearch(as_key(key), v->items, v->count, sizeof(T), cmp);
  }
};

using ops_u8 = typed_vec<vec_u8, uint8_t, CMP_VT_U8_ELEM>;
using ops_int = typed_vec<vec_int, int, CMP_VT_INT_ELEM>;
using ops_u16 = typed_vec<vec_u16, uint16_t, CMP_VT_U16_ELEM>;
using ops_u32 = typed_vec<vec_u32, uint32_t, CMP_VT_U32_ELEM>;
using ops_u64 = typed_vec<vec_u64, uint64_t, CMP_VT_U64_ELEM>;
using ops_ptr = typed_vec<vec_ptr, void*, CMP_VT_PTR_ELEM>;

}  // namespace

// The family's names over its instance of typed_vec; the value type is the family's element type
// (const void* for the pointer vector's value arguments).
#define VEC_TYPED_DEFINE(name, ops, T, VT, DEL_VALUE)      \
  name* name##_new(uint64_t capacity) {                    \
    return ops::create(capacity);                          \
  }                                                        \
  void name##_free(name* v) {                              \
    ops::destroy(v);                                       \
  }                                                        \
  int name##_push(name* v, VT value) {                     \
    return ops::push(v, (T)(value));                       \
  }                                                        \
  int name##_insert(name* v, uint64_t idx, VT value) {     \
    return ops::insert(v, idx, (T)(value));                \
  }                                                        \
  int name##_del_at(name* v, int64_t idx) {                \
    return ops::del_at(v, idx);                            \
  }                                                        \
  int name##_del_range(name* v, uint64_t idx, int64_t n) { \
    return ops::del_range(v, idx, n);                      \
  }                                                        \
  int64_t name##_##DEL_VALUE(name* v, VT value) {          \
    return ops::del_value(v, (T)(value));                  \
  }                                                        \
  void name##_clear(name* v) {                             \
    ops::clear(v);                                         \
  }                                                        \
  void name##_sort(name* v, int desc) {                    \
    ops::sort(v, desc);                                    \
  }                                                        \
  int name##_is_sorted(const name* v) {                    \
    return ops::is_sorted(v);                              \
  }                                                        \
  uint64_t name##_uniq(name* v) {                          \
    return ops::uniq(v);                                   \
  }                                                        \
  int64_t name##_bsearch(const name* v, VT key) {          \
    return ops::bsearch(v, (T)(key));                      \
  }

VEC_TYPED_DEFINE(vec_u8, ops_u8, uint8_t, uint8_t, del_value)
VEC_TYPED_DEFINE(vec_int, ops_int, int, int, del_value)
VEC_TYPED_DEFINE(vec_u16, ops_u16, uint16_t, uint16_t, del_value)
VEC_TYPED_DEFINE(vec_u32, ops_u32, uint32_t, uint32_t, del_value)
VEC_TYPED_DEFINE(vec_u64, ops_u64, uint64_t, uint64_t, del_value)
VEC_TYPED_DEFINE(vec_ptr, ops_ptr, void*, const void*, del)

#undef VEC_TYPED_DEFINE

int64_t vec_ptr_find(const vec_ptr* v, const void* p) {
  return ops_ptr::find(v, const_cast<void*>(p));
}

uint64_t vec_ptr_count_of(const vec_ptr* v, const void* p) {
  return ops_ptr::count_of(v, const_cast<void*>(p));
}

void vec_ptr_sort_by(vec_ptr* v, cmp_proc cmp) {
  pl_qsort(v->items, v->count, sizeof(void*), cmp);
}
