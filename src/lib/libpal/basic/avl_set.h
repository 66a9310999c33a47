// The ordered counted set of the platform library (kind 2 behind pl_set): distinct keys in
// ascending order, each with the number of times it was added. Same flags and default order as
// the map in "libpal/basic/avl.h" (only 0x1 and 0x10 matter: a set has no values). No lock.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map_param.h"

struct avl_set;

// One key and its occurrence count. Owned by the set.
struct avl_set_node {
  const void* key;
  int32_t count;
};

// Walk state in the caller's memory; key is NULL after the last key. No change during a walk.
struct avl_set_iter {
  const void* key;
  avl_set_node* node;  // gives the occurrence count
  const void* tree;    // walk state
  void* pos;
  int32_t direction;  // 0 ascending, 1 descending
};

// New empty set from the record (NULL: all defaults); NULL when it cannot be created.
avl_set* avl_set_new(const pl_map_param* p);
// Releases every key copy, every node and the set.
void avl_set_free(avl_set* s);
// NULL key: 0. Otherwise inserts the key when absent and raises its occurrence count and the add
// count by 1: 1; 0 when the entry or the key copy could not be allocated (set unchanged).
int avl_set_add(avl_set* s, const void* key);
// As avl_set_add, returning the stored key (the set's copy under flag 0x1), or NULL.
const void* avl_set_add_get(avl_set* s, const void* key);
// Removes the key whatever its count: 1 when it was present, 0 when absent or NULL.
int avl_set_remove(avl_set* s, const void* key);
// Lowers the key's count by 1, removing it when the count was 1: 1 when present, else 0.
int avl_set_del(avl_set* s, const void* key);
// The stored key equal to key, or NULL.
const void* avl_set_get(const avl_set* s, const void* key);
// The entry of that key, or NULL.
avl_set_node* avl_set_find(const avl_set* s, const void* key);
// Number of distinct keys.
int64_t avl_set_count(const avl_set* s);
// Number of successful additions since creation (never decreases).
int64_t avl_set_add_count(const avl_set* s);
void avl_set_iter_init(avl_set_iter* it, const avl_set* s, int direction);
void avl_set_iter_next(avl_set_iter* it);
// 1 when the order and count invariants hold, else 0.
int avl_set_check(const avl_set* s);
