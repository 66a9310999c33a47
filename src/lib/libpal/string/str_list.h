// Plain string arrays, the string stack, double-NUL ("zz") lists and the sort shared by the
// string list records (str_vector, str_array and str_map all begin with items, count, capacity
// and flags). No locks: one thread uses a list at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Heap record; flags bit 0x1 (STR_VEC_F_OWN) makes the array own heap copies of its texts.
struct str_array {
  char** items;      // capacity + 1 slots, NULL after the last text
  int64_t count;
  int64_t capacity;
  uint32_t flags;
};

// Stack of text pointers embedded in its owner; flags 0x1 owns heap copies.
struct str_stack {
  char** items;
  int64_t top;
  int64_t capacity;
  uint32_t flags;
};

// Sorts the items of a string list record (a str_vector, str_array or str_map: items, count,
// capacity and flags in that order) ascending: by item address with 0x20, by the text in the
// first field of the pointed-to records with 0x40, else by the item texts; 0x80 ignores ASCII
// case. Fewer than two items are left alone.
void str_list_sort(void* list);

// New array with capacity + 1 zeroed slots, or NULL. Release with str_array_free.
str_array* str_array_new(int64_t capacity, uint32_t flags);
// Appends text (a heap copy with 0x1); 0, or -1 when growing or copying fails.
[[nodiscard]] int str_array_push(str_array* a, const char* text);
// Frees owned items from index first on, zeroes their slots; count becomes first.
void str_array_cut(str_array* a, int64_t first);
// Frees owned items, the item array and the record. NULL is ignored.
void str_array_free(str_array* a);
// Sorts by the flags' comparator and drops repeated neighbours (owned ones freed); 0.
int str_array_sort_unique(str_array* a);
// New owning array of the pieces of a copy of text cut at seps, empty pieces included; NULL
// when allocation fails.
str_array* str_array_split(const char* text, const char* seps);

// 64 zeroed slots, top 0; 0, or -1 when the slots cannot be allocated.
[[nodiscard]] int str_stack_init(str_stack* s, uint32_t flags);
// Frees owned items and the slots.
void str_stack_destroy(str_stack* s);
// Pushes p (a heap copy of the text with 0x1); 0, or -1 when growing or copying fails.
[[nodiscard]] int str_stack_push(str_stack* s, const char* p);
// The last pushed pointer (its slot cleared), NULL when empty; an owned item passes to the caller.
char* str_stack_pop(str_stack* s);

// Stores a pointer to each text of the double-NUL list in array; the number of texts, and the
// list's size in bytes (final NUL included) in *size_out when given. -1 (logged) when the list
// holds more than max texts. NULL list or array is a caller fault (assertion stop).
int str_split_zz(const char* list, const char** array, int max, size_t* size_out);
// Offset of the first NUL of the first NUL pair within max bytes (0: 65536), or -1.
int64_t str_zz_len(const char* list, size_t max);
// Heap copy of the whole list (free with os_free), or NULL when it holds more than max texts or
// allocation fails.
char* str_zz_dup(const char* list, int max);
