// The platform library's array entry points: a qsort-style sort with a choice of algorithm, the
// sortedness, uniqueness and distinctness tests, binary and linear search, and the raw sorts and
// searches of arrays of bytes, text pointers, record pointers and pointers that the string lists
// and typed vectors stand on. Comparators get two element addresses (or the key and an element
// address for the searches) and return negative, zero or positive; only the sign counts. Nothing
// here locks; callers own their arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/cmp.h"

// Comparator with the caller's user argument, as the algorithm-choosing sort passes it.
using pl_cmp_r_proc = int (*)(const void* a, const void* b, void* user);

// Algorithm numbers of pl_qsort_r.
inline constexpr int PL_SORT_NONE = 0;    // leaves the array as it is
inline constexpr int PL_SORT_QUICK3 = 1;  // three-way-partition quicksort
inline constexpr int PL_SORT_QUICK = 2;   // median-of-three quicksort with an explicit stack
inline constexpr int PL_SORT_TIM = 3;     // TimSort, the only stable one

// Sorts count elements of width bytes at base with the chosen algorithm; cmp gets user as its
// third argument. Returns TimSort's result (0, or -1 as pl_sort_tim says) and 0 for the others.
// An algorithm number outside 0..3 is logged at critical level, which ends the process.
int pl_qsort_r(int algo, void* base, size_t count, size_t width, pl_cmp_r_proc cmp, void* user);
// Sorts in place with the three-way quicksort, allocating nothing; the sort of every container
// of the library.
void pl_qsort(void* base, size_t count, size_t width, cmp_proc cmp);

// 0 when not ordered; 1 for fewer than two elements or all equal; 2 ascending (no element
// compares greater than the next); 3 descending.
int pl_is_sorted(const void* base, size_t count, size_t width, cmp_proc cmp);
// In a sorted array: moves the first element of each run of equal neighbours to the front, in
// order (the others are swapped behind them); returns how many remain at the front.
size_t pl_unique(void* base, size_t count, size_t width, cmp_proc cmp);
// 1 when no two elements compare equal (1 for fewer than two), 0 when two do; -1 when the sorted
// heap copy it checks cannot be allocated.
int pl_is_distinct(const void* base, size_t count, size_t width, cmp_proc cmp);
// In an array sorted by cmp: the index of an element for which cmp(key, element) is 0, or -1.
// key is handed to cmp as it is (a search comparator may take it by value).
int64_t pl_bsearch(const void* key, const void* base, size_t count, size_t width, cmp_proc cmp);
// Index of the first element for which cmp(key, element) is 0, or -1.
int64_t pl_lfind(const void* key, const void* base, size_t count, size_t width, cmp_proc cmp);
// Number of elements for which cmp(key, element) is 0.
size_t pl_lcount(const void* key, const void* base, size_t count, size_t width, cmp_proc cmp);

// Ascending sorts of raw arrays: 8-bit values; text pointers (strcmp order); pointers to records
// whose first field is a text pointer (strcmp order of those texts); pointers (address order).
void vec_u8_sort_raw(uint8_t* base, size_t count);
void strv_sort_raw(char** base, size_t count);
void recv_sort_raw(void** base, size_t count);
void ptrv_sort_raw(void** base, size_t count);
// Binary search of a sorted array of text pointers, or of record pointers by their first-field
// text, for the text key; the index of an equal entry, or -1.
int64_t strv_bsearch_raw(char* const* base, size_t count, const char* key);
int64_t recv_bsearch_raw(void* const* base, size_t count, const char* key);
