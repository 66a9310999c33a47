// Growable arrays of the platform library: vec_elem, an array of fixed-size elements of any size,
// and vec_grow, the shared growth step of the string lists. The typed vectors (one element type
// each) are in "libpal/basic/vec_typed.h". Storage comes from the heap hooks; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/cmp.h"

// Array of elements of elem_size bytes. The storage always holds capacity + 1 slots; the slots from
// count on stay zero.
struct vec_elem {
  uint8_t* data;
  uint64_t count;
  uint64_t capacity;
  size_t elem_size;
};

// New array with capacity + 1 zeroed slots of elem_size bytes (elem_size above 0); NULL when the
// allocation fails or the size overflows. Released with vec_elem_free.
vec_elem* vec_elem_new(uint64_t capacity, size_t elem_size);
// Frees the storage and the record; NULL is ignored.
void vec_elem_free(vec_elem* v);
// Address of a new zeroed slot at the end (count + 1), or NULL when growing fails.
void* vec_elem_push_slot(vec_elem* v);
// Copies the element at e into a new slot at the end; the slot address, or NULL when growing fails.
void* vec_elem_push(vec_elem* v, const void* e);
// The same as a status: 0 or -1.
[[nodiscard]] int vec_elem_push0(vec_elem* v, const void* e);
// Inserts a copy of the element at index idx (at most count), moving the later ones up; 0, or -1
// for an index beyond count or a failed growth.
[[nodiscard]] int vec_elem_insert(vec_elem* v, uint64_t idx, const void* e);
// Deletes the element at idx (-1: the last); 0 (also for an empty array), -1 for an index not below
// count.
int vec_elem_del_at(vec_elem* v, int64_t idx);
// Deletes n elements from idx (-1 or more than exist: all to the end); 0, -1 for an index not below
// count.
int vec_elem_del_range(vec_elem* v, uint64_t idx, int64_t n);
// Deletes the first element with the same bytes as e; its former index, or -1.
int64_t vec_elem_del_value(vec_elem* v, const void* e);
// Index of the first element with the same bytes as e, or -1.
int64_t vec_elem_find(const vec_elem* v, const void* e);
// Number of elements with the same bytes as e.
uint64_t vec_elem_count_of(const vec_elem* v, const void* e);
// Address of the slot at idx, or NULL when idx is not below count.
void* vec_elem_get(const vec_elem* v, uint64_t idx);
// Zeroes the used slots; count 0 (the storage stays).
void vec_elem_clear(vec_elem* v);
// Sorts the elements in place with cmp, which gets two element addresses.
void vec_elem_sort(vec_elem* v, cmp_proc cmp);
// Reverses the order of the elements.
void vec_elem_reverse(vec_elem* v);
// In an array sorted by cmp: the index of an element that cmp(key, element address) finds equal to
// key, or -1.
int64_t vec_elem_bsearch(const vec_elem* v, const void* key, cmp_proc cmp);

// Grows the item array of a string list. rec is the record whose first field is the item array
// pointer, capacity the address of its capacity in items, item_size the bytes per item. The
// capacity becomes 4 times its value while that is below 65536 and twice it from there on (0
// becomes 64); the array is reallocated to the new capacity with the new items zeroed. 0, or -1
// with the record unchanged (allocation failure or overflow).
[[nodiscard]] int vec_grow(void* rec, int64_t* capacity, size_t item_size);
