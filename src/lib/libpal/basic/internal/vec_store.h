// Storage steps shared by vec_elem and the typed vectors: the array of slots that always holds
// capacity + 1 slots, the slots from count on zero. All sizes are checked for overflow; a failed
// step leaves the storage unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte size of slots slots of width bytes into *bytes; false on overflow.
bool vec_slots_bytes(uint64_t slots, size_t width, size_t* bytes);

// New zeroed storage of capacity + 1 slots, or NULL.
void* vec_store_new(uint64_t capacity, size_t width);

// Makes room for one more element when count equals *capacity: the storage becomes
// 2 x capacity + 1 slots (at least 2), the slots from count on zeroed, and *capacity doubles.
// true when there is room afterwards.
bool vec_store_reserve(void** data, uint64_t count, uint64_t* capacity, size_t width);

// Inserts the element at e (width bytes, not inside the storage) at index idx <= count after
// vec_store_reserve succeeded.
void vec_store_insert(uint8_t* data, uint64_t count, uint64_t idx, const void* e, size_t width);

// Removes n elements at idx (idx + n <= count), moving the rest down and zeroing the freed slots.
void vec_store_remove(uint8_t* data, uint64_t count, uint64_t idx, uint64_t n, size_t width);

// Resolves the index and count of a delete: del_at (idx -1 for the last) and del_range (n negative
// for all to the end). false for an index not below count.
bool vec_del_at_index(uint64_t count, int64_t idx, uint64_t* at);
bool vec_del_range_span(uint64_t count, uint64_t idx, int64_t n, uint64_t* len);
