// The hash map of the platform library (kinds 0 and 1 behind pl_map): open addressing over a
// power-of-two table (at least 8 slots) with perturbed probing, deleted markers and a two-thirds
// load limit; keys hashed with MurmurHash2 (seed 0xbadcafe). Iteration follows the table's slot
// order, which depends on the hashes and the history of growth, not on insertion order. The table
// takes no lock: pl_map serialises the calls. A NULL key is never stored and never found.
//
// Flags read (pl_map_param::flags): 0x1 keys are texts copied onto the heap when a new key is
// stored; 0x2 keys are released on removal; with 0x1 or 0x2 every dropped key goes to key_free;
// 0x10 keys are texts (hash and default order over the text); 0x10000 values are texts copied
// onto the heap and a replaced value is freed with the heap free hook; 0x20000 a replaced value
// (NULL for a new entry) goes to value_free; with 0x10000 or 0x20000 every non-NULL value dropped
// by removal or destruction goes to value_free. Hashed bytes: key_bytes' result when the flags
// hold 0x1 or 0x10 or key_bytes was given, else the eight bytes of the key pointer itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_map_param.h"

// Slot: key NULL is free, the all-ones pointer a deleted marker, anything else a live entry.
struct dict_entry {
  const void* key;
  void* value;
  uint64_t hash;
};

struct dict {
  int32_t flags;
  uint64_t fill;  // keys placed since the last rebuild (deleted markers included)
  uint64_t used;  // live entries
  uint64_t size;  // slots, a power of two
  dict_entry* table;
  pl_key_bytes_proc key_bytes;
  cmp_proc compare;
  pl_release_proc key_free;
  void* key_free_ctx;
  pl_release_proc value_free;
  void* value_free_ctx;
};

// Cell of dict_get_key_list: a heap copy of one key text.
struct dict_key_cell {
  char* key;
  dict_key_cell* next;
};

// New empty map of 8 slots from the record; NULL when an allocation fails.
dict* dict_new(const pl_map_param* p);
// dict_new with those flags and every default.
dict* dict_new_flags(int32_t flags);
// Releases every live key and value as the flags say, then the table and the map. NULL is an
// assertion stop.
void dict_exit(dict* d);
// Stores value under key (new entry or replacement): 0; -1 for a NULL key, when no slot can be
// found even after a rebuild, or when a copy cannot be allocated (map unchanged), and -1 when the
// growth rebuild after a new key fails (the entry stays stored).
[[nodiscard]] int dict_put(dict* d, const void* key, void* value);
// The value stored under an equal key, else def (also for a NULL map or key).
void* dict_value(const dict* d, const void* key, void* def);
// Removes the key (releasing key and value as the flags say): 0, or -1 when absent.
int dict_del(dict* d, const void* key);
// Number of live entries.
uint64_t dict_count(const dict* d);
// From table position pos: stores the next live entry's key and value and returns the position
// after it; -1 with key and value NULL at the end (and for a NULL map, NULL out pointers or a
// negative position).
int64_t dict_next(const dict* d, int64_t pos, const void** key, void** value);
// Builds in *list a singly linked list, in table order, of one cell per live entry holding a heap
// copy of its key text (text keys only); the caller frees each key and cell with os_free. Returns
// -1, the end of the walk; a cell that cannot be allocated ends the walk early. NULL map is an
// assertion stop.
int dict_get_key_list(const dict* d, dict_key_cell** list);
// Rebuilds the table to the smallest power of two above 4 times (twice beyond 64000 slots) the
// live entries, never shrinking; at the same size it only clears out deleted markers. 0, or -1
// when the new table cannot be allocated (the old one stays) or the size would overflow.
[[nodiscard]] int dict_resize(dict* d);
