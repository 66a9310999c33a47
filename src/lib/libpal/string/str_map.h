// The string map: an ordered list of key/value entries kept in insertion order (or sorted by key
// when asked), duplicates allowed unless the map says otherwise. Each entry is one heap block
// whose layout the flags choose: the key text inside the entry or a pointer to the caller's key,
// the value text copied into the entry or a value pointer. Keys compare byte for byte. The map
// holds no lock; it belongs to its owner. The record begins like every string list record (items,
// count, capacity, flags), so str_list_sort sorts it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t STR_MAP_F_KEY_COPY = 0x1;      // key text stored in the entry
inline constexpr uint32_t STR_MAP_F_KEY_PTR = 0x40;      // set by init when no low bit is: sort by
                                                         // the keys the entries point to
inline constexpr uint32_t STR_MAP_F_ADD_KEEP = 0x200;    // str_map_add leaves a present key alone
inline constexpr uint32_t STR_MAP_F_SORTED = 0x400;      // kept sorted, binary search
inline constexpr uint32_t STR_MAP_F_VAL_COPY = 0x10000;  // value text copied into the entry
inline constexpr uint32_t STR_MAP_F_VAL_OWN = 0x20000;   // pointer values freed with the entry

struct str_map {
  void** items;      // one heap block per entry
  int64_t top;       // number of entries
  int64_t capacity;  // slots of items
  uint32_t flags;    // STR_MAP_F_*
};

// Zeroes the record and sets the flags (0x40 added when none of the bits 0x1-0x8 is set); 0.
int str_map_init(str_map* m, uint32_t flags);
// A new zeroed heap record initialised with the flags (release with str_map_free), or NULL.
str_map* str_map_new(uint32_t flags);
// With STR_MAP_F_ADD_KEEP and the key present: 0, nothing changes. Else _str_map_add_impl.
[[nodiscard]] int str_map_add(str_map* m, const char* key, const void* value);
// Appends an entry without looking for the key (a sorted map is sorted again); 0, or -1 when
// memory runs out (soft assertion).
[[nodiscard]] int _str_map_add_impl(str_map* m, const char* key, const void* value);
// Sets the value of the first entry with the key, adding the entry when absent; 0, or -1 when
// memory runs out (soft assertion). An owned pointer value that is replaced is freed.
[[nodiscard]] int str_map_set(str_map* m, const char* key, const void* value);
// The value of the first entry with the key (the pointer, or the copied text), or NULL.
void* str_map_get(const str_map* m, const char* key);
// Key / value of entry i, NULL past the end.
const char* str_map_get_key(const str_map* m, int64_t i);
void* str_map_get_val(const str_map* m, int64_t i);
// Removes the first entry with the key (freeing an owned value); 0, or -1 when absent.
int str_map_del(str_map* m, const char* key);
// Frees every entry; top becomes 0.
void str_map_clear(str_map* m);
// str_map_clear and frees the items array; 0.
int str_map_destroy(str_map* m);
// str_map_destroy and frees the record (from str_map_new); NULL is ignored; 0.
int str_map_free(str_map* m);
// Sets STR_MAP_F_SORTED and sorts the entries by key.
void str_map_sort(str_map* m);
