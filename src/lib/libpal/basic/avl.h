// The ordered map of the platform library (kind 2 behind pl_map): keys in ascending order under
// the compare function, each with one value. Lookups, insertions and deletions cost O(log n)
// comparisons. The tree takes no lock: pl_map serialises the calls.
//
// Flags read (pl_map_param::flags): 0x1 keys are texts the tree copies (without it the caller's key
// pointer is stored and never freed); 0x10 keys are texts (default order only); of the value bits
// only the first set one applies, tested in this order: 0x10000 values are texts the tree copies
// and frees, 0x20000 values are heap blocks freed with the heap free hook when dropped, 0x40000
// values go to value_free(value_free_ctx, value) when dropped. Default order: strcmp for text keys,
// else the key pointers' addresses.
#pragma once

#include <cstdint>

#include "libpal/basic/pl_map_param.h"

struct avl;

// One entry, as avl_find and the iterator give it. Owned by the tree; valid until the entry is
// deleted or the tree freed.
struct avl_node {
  const void* key;
  void* value;
};

// Walk state in the caller's memory. key is NULL after the last entry (and for an empty tree).
// The tree must not change during a walk.
struct avl_iter {
  const void* key;
  void* value;
  avl_node* node;
  const void* tree;  // walk state
  void* pos;
  int32_t direction;  // 0 ascending, 1 descending
};

// New empty map from the record (NULL: all defaults); NULL when it cannot be created.
avl* avl_new(const pl_map_param* p);
// Releases every value as the flags say (ascending key order), every key copy and the map.
void avl_free(avl* t);
// 1 when a new entry was added; 0 when an entry with an equal key existed and was replaced (the
// given key is stored, the old value released as the flags say), or when the entry or a copy
// could not be allocated (the tree is then unchanged).
int avl_insert(avl* t, const void* key, void* value);
// 1 when an entry with an equal key was removed (its key copy and value released), else 0.
int avl_delete(avl* t, const void* key);
// The value of the entry with an equal key, or NULL.
void* avl_get(const avl* t, const void* key);
// The entry with an equal key, or NULL.
avl_node* avl_find(const avl* t, const void* key);
// Number of entries.
int64_t avl_count(const avl* t);
// Places the iterator on the first entry in the direction (0 ascending, 1 descending).
void avl_iter_init(avl_iter* it, const avl* t, int direction);
// Moves to the next entry; key, value and node become NULL after the last.
void avl_iter_next(avl_iter* it);
// 1 when the order and count invariants hold, else 0.
int avl_check(const avl* t);
