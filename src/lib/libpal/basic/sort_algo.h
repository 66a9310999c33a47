// The three in-place sorts behind pl_qsort_r and the key comparators of the searches. Every sort
// takes (base, element count, element width in bytes, comparator, user argument), calls
// cmp(address of a, address of b, user) and moves elements as raw bytes. None of them locks.
#pragma once

#include <cstddef>

#include "libpal/basic/cmp.h"
#include "libpal/basic/sort.h"

// Three-way-partition quicksort (not stable). Allocates nothing, cannot fail; stack depth stays
// logarithmic and the comparisons n log n on any input (a range still unsorted after twice log2 n
// partitioning steps is finished by heapsort).
void pl_sort_quick3(void* base, size_t count, size_t width, pl_cmp_r_proc cmp, void* user);
// Median-of-three quicksort with an explicit stack of pending ranges, then one insertion pass
// (not stable). Allocates nothing, cannot fail.
void pl_sort_quick(void* base, size_t count, size_t width, pl_cmp_r_proc cmp, void* user);
// TimSort (stable). 0 when sorted; -1 when its temporary storage cannot be allocated, or -1 with
// errno EINVAL when cmp is found inconsistent. On -1 the array holds a permutation of its
// elements: none is lost or duplicated. Arrays under 32 elements allocate nothing.
[[nodiscard]] int pl_sort_tim(void* base, size_t count, size_t width, pl_cmp_r_proc cmp,
                              void* user);

// Search comparators: cmp(key, element address), the key passed by value in the pointer argument,
// giving the sign of key minus element.
int cmp2_find_pstr(const void* key, const void* elem);      // text key, element holds a text
int cmp2_find_pu8(const void* key, const void* elem);       // low byte of the key, 8-bit element
int cmp2_find_pint(const void* key, const void* elem);      // signed 32-bit key and element
int cmp2_find_pu64(const void* key, const void* elem);      // 64-bit unsigned key and element
int cmp2_find_pptr(const void* key, const void* elem);      // pointer key, element holds a pointer
int cmp2_find_prec_str(const void* key, const void* elem);  // text key, element points to a record
                                                            // whose first field is a text
// The search comparator for an element value type (29, 17, 23, 15 or 25); for any other type logs
// "val_type=%d not support\n" at error level with the call stack and returns NULL.
cmp_proc cmp2_val_get_find_proc(int val_type);
