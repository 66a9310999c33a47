// Table of pointer slots whose free (NULL) slots are reused, lowest first, so that a slot's index
// can serve as a handle (the portable descriptor table). Embedded in its owner's memory, with an
// optional lock.
#pragma once

#include <cstdint>

#include "libpal/env/cond.h"

// The owner zeroes it and sets lock before slot_table_init.
struct slot_table {
  void** slots GUARDED_BY(mutex);   // NULL = free
  uint64_t used GUARDED_BY(mutex);  // one past the highest slot ever used; never shrinks
  uint64_t capacity GUARDED_BY(mutex);
  int32_t lock;       // non-zero: every call below runs under the table's own mutex
  pl_mutex* mutex;
};

// 16 zeroed slots, used length 0, a mutex when the lock flag is set; 0, or -1.
[[nodiscard]] int slot_table_init(slot_table* t);
// Frees the slots and the mutex; used length 0. 0.
int slot_table_exit(slot_table* t);
// Stores p in the lowest free slot (doubling the table when none is free) and its index in *idx
// (may be NULL); 0, or -1 when doubling fails.
[[nodiscard]] int slot_table_add_idx(slot_table* t, void* p, uint64_t* idx);
[[nodiscard]] int slot_table_add(slot_table* t, void* p);
// Adds each pointer of the NULL-terminated list in turn; the first failure, else 0.
int slot_table_add_list(slot_table* t, ...);
// Hands out the slot's pointer through *out (may be NULL) and frees the slot; 0, or -1 when idx
// is not below the used length.
int slot_table_take(slot_table* t, uint64_t idx, void** out);
int slot_table_del_at(slot_table* t, uint64_t idx);
// Frees the first slot that holds p; 0, or -1 when none does.
int slot_table_del(slot_table* t, void* p);
// The slot's pointer; NULL for a free slot or an index not below the used length.
void* slot_table_get(slot_table* t, uint64_t idx);
// Overwrites the slot; 0, or -1 when idx is not below the used length.
int slot_table_set(slot_table* t, uint64_t idx, void* p);
// Index of the first slot holding p, or -1.
int64_t slot_table_find(slot_table* t, void* p);
// Grows to n slots when the capacity is below n: 0. -1 when growing fails and also when the
// capacity already suffices.
int slot_table_reserve(slot_table* t, uint64_t n);
