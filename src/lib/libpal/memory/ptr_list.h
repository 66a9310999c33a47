// Growable list of pointers embedded in its owner (open handles of a connection, the block
// layer's driver registry, the variable registries, rule lists), with an optional lock and an
// optional no-duplicates rule. Its first three fields have the layout of the pointer vector.
#pragma once

#include <cstdint>

#include "libpal/env/cond.h"

// flags: an already present pointer is not added again.
inline constexpr uint32_t PTR_LIST_F_UNIQUE = 0x200;

// Lives in its owner's memory. The owner zeroes it and sets flags and lock before ptr_list_init.
struct ptr_list {
  void** items GUARDED_BY(mutex);  // items[0 .. count-1]; slots from count on are NULL
  uint64_t count GUARDED_BY(mutex);
  uint64_t capacity GUARDED_BY(mutex);
  uint32_t flags;     // PTR_LIST_F_UNIQUE
  int32_t lock;       // non-zero: every call below runs under the list's own mutex
  pl_mutex* mutex;
};

// Every call takes the mutex when the lock flag is set; without it the owner serialises access.

// ptr_list_init_cap with capacity 16.
[[nodiscard]] int ptr_list_init(ptr_list* l);
// count 0, a zeroed item array of cap slots (0 means 16), a mutex when the lock flag is set;
// 0, or -1 when the array or mutex cannot be allocated.
[[nodiscard]] int ptr_list_init_cap(ptr_list* l, uint64_t cap);
// Frees the array and the mutex; count and capacity 0. The items themselves are not freed. 0.
int ptr_list_exit(ptr_list* l);
// ptr_list_exit, then ptr_list_init.
int ptr_list_reset(ptr_list* l);
// Appends p, doubling the array when full; with PTR_LIST_F_UNIQUE a present p is not added and
// the result is 0 with *idx untouched. *idx (may be NULL) gets the new index. 0, or -1 when
// growing fails.
[[nodiscard]] int ptr_list_add_idx(ptr_list* l, void* p, uint64_t* idx);
[[nodiscard]] int ptr_list_add(ptr_list* l, void* p);
// Removes the item at idx (later items move down) and hands it out through *out (may be NULL);
// 0, or -1 when idx is not below the count.
int ptr_list_take(ptr_list* l, uint64_t idx, void** out);
int ptr_list_del_at(ptr_list* l, uint64_t idx);
// Removes the first item equal to p; its former index, or -1 when absent.
int64_t ptr_list_del(ptr_list* l, void* p);
// Removes the first n items (n -1 or more than the count: all); later items move down. 0.
int ptr_list_del_head(ptr_list* l, int64_t n);
// The item at idx, or NULL when idx is not below the count.
void* ptr_list_get(ptr_list* l, uint64_t idx);
// Overwrites the item at idx; 0, or -1 when idx is not below the count.
int ptr_list_set(ptr_list* l, uint64_t idx, void* p);
// Index of the first item equal to p, or -1.
int64_t ptr_list_find(ptr_list* l, void* p);
// Grows the array to n slots when the capacity is below n: 0. -1 when growing fails and also
// when the capacity already suffices.
int ptr_list_reserve(ptr_list* l, uint64_t n);
// Zeroes every used slot; count 0. 0.
int ptr_list_clear(ptr_list* l);
