// Typed vectors: growable arrays of one element type each (8-bit, signed 32-bit, 16-bit, 32-bit
// and 64-bit unsigned, pointers), with one layout and one set of operations per family. The storage
// holds capacity + 1 slots; the slots from count on stay zero. Growth doubles the capacity; a
// failed growth leaves the vector unchanged and the call fails. Storage comes from the heap hooks;
// nothing here locks. vec_ptr is also the leading part of the pointer list ptr_list.
//
// Common contract (shown for vec_int):
//   new(capacity)        capacity 0 means 8; NULL when the allocation fails; released with free
//   push(value)          0, or -1 when growing fails
//   insert(idx, value)   idx at most count; 0, or -1 for an index beyond count or a failed growth
//   del_at(idx)          idx -1 is the last; 0 (also on an empty vector), -1 for idx not below
//   count del_range(idx, n)    n -1 (or more than exist) deletes to the end; 0, or -1 for idx not
//   below count del_value(value)     deletes the first equal element; its former index, or -1 free
//   frees the storage and the record (pointed-to memory is not released) clear zeroes the used
//   slots; count 0 sort(desc)           ascending, or descending when desc is non-zero is_sorted 0
//   unsorted, 1 all equal or fewer than two, 2 ascending, 3 descending uniq                 drops
//   each element equal to its predecessor (freed slots zeroed); the new count bsearch(key) in a
//   sorted vector: the index of an element equal to key, or -1
// vec_u16 and vec_u32 have no comparator: their sort and bsearch log "val_type=%d not support\n"
// and change nothing (bsearch -1), their is_sorted logs it and returns -1.
#pragma once

#include <cstdint>

#include "libpal/basic/cmp.h"

// Vector of 8-bit unsigned elements.
struct vec_u8 {
  uint8_t* items;
  uint64_t count;
  uint64_t capacity;
};

// Vector of signed 32-bit elements.
struct vec_int {
  int* items;
  uint64_t count;
  uint64_t capacity;
};

// Vector of 16-bit unsigned elements.
struct vec_u16 {
  uint16_t* items;
  uint64_t count;
  uint64_t capacity;
};

// Vector of 32-bit unsigned elements.
struct vec_u32 {
  uint32_t* items;
  uint64_t count;
  uint64_t capacity;
};

// Vector of 64-bit unsigned elements.
struct vec_u64 {
  uint64_t* items;
  uint64_t count;
  uint64_t capacity;
};

// Vector of pointer elements.
struct vec_ptr {
  void** items;
  uint64_t count;
  uint64_t capacity;
};

// vec_u8: 8-bit unsigned elements.
vec_u8* vec_u8_new(uint64_t capacity);
void vec_u8_free(vec_u8* v);
[[nodiscard]] int vec_u8_push(vec_u8* v, uint8_t value);
[[nodiscard]] int vec_u8_insert(vec_u8* v, uint64_t idx, uint8_t value);
int vec_u8_del_at(vec_u8* v, int64_t idx);
int vec_u8_del_range(vec_u8* v, uint64_t idx, int64_t n);
int64_t vec_u8_del_value(vec_u8* v, uint8_t value);
void vec_u8_clear(vec_u8* v);
void vec_u8_sort(vec_u8* v, int desc);
int vec_u8_is_sorted(const vec_u8* v);
uint64_t vec_u8_uniq(vec_u8* v);
int64_t vec_u8_bsearch(const vec_u8* v, uint8_t key);

// vec_int: signed 32-bit elements.
vec_int* vec_int_new(uint64_t capacity);
void vec_int_free(vec_int* v);
[[nodiscard]] int vec_int_push(vec_int* v, int value);
[[nodiscard]] int vec_int_insert(vec_int* v, uint64_t idx, int value);
int vec_int_del_at(vec_int* v, int64_t idx);
int vec_int_del_range(vec_int* v, uint64_t idx, int64_t n);
int64_t vec_int_del_value(vec_int* v, int value);
void vec_int_clear(vec_int* v);
void vec_int_sort(vec_int* v, int desc);
int vec_int_is_sorted(const vec_int* v);
uint64_t vec_int_uniq(vec_int* v);
int64_t vec_int_bsearch(const vec_int* v, int key);

// vec_u16: 16-bit unsigned elements.
vec_u16* vec_u16_new(uint64_t capacity);
void vec_u16_free(vec_u16* v);
[[nodiscard]] int vec_u16_push(vec_u16* v, uint16_t value);
[[nodiscard]] int vec_u16_insert(vec_u16* v, uint64_t idx, uint16_t value);
int vec_u16_del_at(vec_u16* v, int64_t idx);
int vec_u16_del_range(vec_u16* v, uint64_t idx, int64_t n);
int64_t vec_u16_del_value(vec_u16* v, uint16_t value);
void vec_u16_clear(vec_u16* v);
void vec_u16_sort(vec_u16* v, int desc);
int vec_u16_is_sorted(const vec_u16* v);
uint64_t vec_u16_uniq(vec_u16* v);
int64_t vec_u16_bsearch(const vec_u16* v, uint16_t key);

// vec_u32: 32-bit unsigned elements.
vec_u32* vec_u32_new(uint64_t capacity);
void vec_u32_free(vec_u32* v);
[[nodiscard]] int vec_u32_push(vec_u32* v, uint32_t value);
[[nodiscard]] int vec_u32_insert(vec_u32* v, uint64_t idx, uint32_t value);
int vec_u32_del_at(vec_u32* v, int64_t idx);
int vec_u32_del_range(vec_u32* v, uint64_t idx, int64_t n);
int64_t vec_u32_del_value(vec_u32* v, uint32_t value);
void vec_u32_clear(vec_u32* v);
void vec_u32_sort(vec_u32* v, int desc);
int vec_u32_is_sorted(const vec_u32* v);
uint64_t vec_u32_uniq(vec_u32* v);
int64_t vec_u32_bsearch(const vec_u32* v, uint32_t key);

// vec_u64: 64-bit unsigned elements.
vec_u64* vec_u64_new(uint64_t capacity);
void vec_u64_free(vec_u64* v);
[[nodiscard]] int vec_u64_push(vec_u64* v, uint64_t value);
[[nodiscard]] int vec_u64_insert(vec_u64* v, uint64_t idx, uint64_t value);
int vec_u64_del_at(vec_u64* v, int64_t idx);
int vec_u64_del_range(vec_u64* v, uint64_t idx, int64_t n);
int64_t vec_u64_del_value(vec_u64* v, uint64_t value);
void vec_u64_clear(vec_u64* v);
void vec_u64_sort(vec_u64* v, int desc);
int vec_u64_is_sorted(const vec_u64* v);
uint64_t vec_u64_uniq(vec_u64* v);
int64_t vec_u64_bsearch(const vec_u64* v, uint64_t key);

// vec_ptr: pointer elements.
vec_ptr* vec_ptr_new(uint64_t capacity);
void vec_ptr_free(vec_ptr* v);
[[nodiscard]] int vec_ptr_push(vec_ptr* v, const void* value);
[[nodiscard]] int vec_ptr_insert(vec_ptr* v, uint64_t idx, const void* value);
int vec_ptr_del_at(vec_ptr* v, int64_t idx);
int vec_ptr_del_range(vec_ptr* v, uint64_t idx, int64_t n);
int64_t vec_ptr_del(vec_ptr* v, const void* value);
void vec_ptr_clear(vec_ptr* v);
void vec_ptr_sort(vec_ptr* v, int desc);
int vec_ptr_is_sorted(const vec_ptr* v);
uint64_t vec_ptr_uniq(vec_ptr* v);
int64_t vec_ptr_bsearch(const vec_ptr* v, const void* key);

// Pointer vector extras: index of the first occurrence of p (or -1), how often p occurs, and a sort
// with the caller's comparator (it gets the addresses of two slots).
int64_t vec_ptr_find(const vec_ptr* v, const void* p);
uint64_t vec_ptr_count_of(const vec_ptr* v, const void* p);
void vec_ptr_sort_by(vec_ptr* v, cmp_proc cmp);
