// NULL-terminated arrays of heap texts (strv): creation, copying, splitting, lookup and the
// longest whole-component path prefix. Every text and the array itself come from the heap hooks
// and are released together by strv_free.
#pragma once

#include <cstddef>
#include <cstdint>

// A zeroed NULL-terminated array of count pointers, each to a new zeroed block of block_size
// bytes (with size 0 the pointers stay NULL); NULL when an allocation fails (nothing leaks).
char** strv_new(size_t count, size_t block_size);
// Frees every text and the array; NULL is ignored.
void strv_free(char** v);
// Number of texts before the closing NULL; -1 for NULL.
int64_t strv_count(char* const* v);
// Deep copy (every text duplicated, NULL-terminated); NULL for NULL or a failed allocation.
char** strv_dup(char* const* v);
// The pieces of text cut at every byte of seps (empty pieces kept) as a new array; NULL when an
// allocation fails or text is NULL.
char** strv_split(const char* text, const char* seps);
// Index of the first text equal to s (strcmp), or -1.
int64_t strv_find(char* const* v, const char* s);
// The same over the first count entries of an array (NULL entries skipped).
int64_t strv_find_n(char* const* v, size_t count, const char* s);
// The text of v[0..count) that is the longest whole-component prefix of path: it matches the start
// of path and path ends there or continues with "/". Its score is the number of "/" of path passed
// plus one for the whole match; the highest score above 1 wins (the first on a tie). The score
// goes to *score when not NULL (1 when nothing wins). NULL when nothing wins.
const char* strv_best_prefix(char* const* v, size_t count, const char* path, int* score);
