// The hash counted set of the platform library (kinds 0 and 1 behind pl_set): the table of
// "libpal/basic/dict.h" with an occurrence count per key in place of a value. Flags 0x1, 0x2 and
// 0x10 mean what they mean for the map; value flags are not used. No lock; NULL keys are never
// stored or found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_map_param.h"

struct dict_set_entry {
  const void* key;
  uint64_t count;
  uint64_t hash;
};

struct dict_set {
  int32_t flags;
  uint64_t fill;
  uint64_t used;
  uint64_t size;
  dict_set_entry* table;
  pl_key_bytes_proc key_bytes;
  cmp_proc compare;
  pl_release_proc key_free;
  void* key_free_ctx;
};

// New empty set of 8 slots from the record; NULL when an allocation fails.
dict_set* dict_set_new(const pl_map_param* p);
// Releases every live key as the flags say, then the table and the set. NULL is an assertion
// stop.
void dict2_exit(dict_set* s);
// 0: a present key's count rises by 1, an absent key is stored with count 1; -1 for a NULL key, a
// failed key copy or no slot (set unchanged), and -1 when the growth rebuild fails (key stored).
[[nodiscard]] int dict_set_add(dict_set* s, const void* key);
// As dict_set_add, returning the stored key (the copy under flag 0x1), or NULL on failure.
const void* dict_set_add_get(dict_set* s, const void* key);
// 1 when present, else 0.
int dict_set_contains(const dict_set* s, const void* key);
// The stored key equal to key, or NULL.
const void* dict_set_get(const dict_set* s, const void* key);
// Removes the key whatever its count: 0, or -1 when absent.
int dict_set_remove(dict_set* s, const void* key);
// Lowers the count by 1, removing the key when it was 1: 0, or -1 when absent.
int dict_set_del(dict_set* s, const void* key);
// Number of distinct keys.
uint64_t dict_set_count(const dict_set* s);
// As dict_next, giving the occurrence count in *count (count may be NULL).
int64_t dict_set_next(const dict_set* s, int64_t pos, const void** key, uint64_t* count);
// The rebuild of dict_resize for the set.
[[nodiscard]] int dict_set_resize(dict_set* s);
