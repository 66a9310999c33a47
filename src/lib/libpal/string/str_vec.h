// String vectors: the growable list of text pointers that every split of the platform library
// fills (lists of names, words of a command line, pieces of a setting). A vector may own its
// items (heap copies freed with it) or point into text kept elsewhere, most often its own private
// copy of the last text it split. It never locks: one thread uses a vector at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Flag bits of str_vector::flags (shared with str_array and str_map where they mean the same).
inline constexpr uint32_t STR_VEC_F_OWN = 0x1;        // items are heap copies owned by the vector
inline constexpr uint32_t STR_VEC_F_SORT_ADDR = 0x20;  // str_list_sort orders by item address
inline constexpr uint32_t STR_VEC_F_SORT_REC = 0x40;   // items point to records led by a text
inline constexpr uint32_t STR_VEC_F_NOCASE = 0x80;     // ASCII case ignored in comparisons
inline constexpr uint32_t STR_VEC_F_NO_EMPTY = 0x100;  // pushing an empty text does nothing
inline constexpr uint32_t STR_VEC_F_UNIQUE = 0x200;    // pushing a present text does nothing

struct str_vector {
  char** items;       // text pointers; after a split items[top] is NULL
  int64_t top;        // number of items
  int64_t capacity;   // slots in items
  uint32_t flags;     // STR_VEC_F_*
  uint32_t on_heap;   // 1 when str_vector_new allocated the record
  char* data;         // private copy of the text the last split cut up, or NULL
  size_t data_size;   // bytes allocated for data
};

// Zeroes the record and sets the flags (for a vector embedded in its owner).
void str_vector_init(str_vector* v, uint32_t flags);
// New zeroed heap vector with the flags; NULL when allocation fails. Release with str_vector_free.
str_vector* str_vector_new(uint32_t flags);
// Frees owned items, the item array and the split copy; top and capacity become 0.
void str_vector_destroy(str_vector* v);
// str_vector_destroy, then the record itself when it came from str_vector_new. NULL is ignored.
void str_vector_free(str_vector* v);
// Frees owned items and the split copy; top becomes 0 and the item array stays.
void str_vector_clear(str_vector* v);

// Appends text (a heap copy with STR_VEC_F_OWN). 0 when stored or skipped by NO_EMPTY/UNIQUE;
// -1 for a NULL text (soft assertion) or a failed allocation (vector unchanged).
[[nodiscard]] int str_vector_push_back(str_vector* v, const char* text);
// Index of the first item equal to text (case-insensitive with STR_VEC_F_NOCASE), or -1.
int64_t str_vector_find(const str_vector* v, const char* text);
// Index of the first item equal to text ignoring ASCII case, or -1.
int64_t str_vector_find_nocase(const str_vector* v, const char* text);
// Removes every item equal to text (freeing owned ones); 0 when one was removed, else -1.
int str_vector_del(str_vector* v, const char* text);
// Sorts the items with str_list_sort.
void str_vector_sort(str_vector* v);
// New NULL-terminated array of heap copies of the items (free with strv_free), or NULL.
char** str_vector_dup_array(const str_vector* v);
// Stores NULL in the slot after the last item, growing when needed; 0, or -1 when growing fails.
[[nodiscard]] int str_vector_terminate(str_vector* v);

// Copies text into the vector's private copy and cuts it at every byte of seps (empty pieces
// kept, as strsep does). The items point into the copy (or are heap copies for an owning
// vector). 0, or -1 when the copy or a push cannot be allocated.
[[nodiscard]] int str_vector_split(const char* text, const char* seps, str_vector* v);
// As str_vector_split with at most max items (0: no limit); the last item holds the rest of the
// text after the (max-1)th separator, separators included.
[[nodiscard]] int str_vector_split_n(const char* text, const char* seps, int64_t max, str_vector* v);
// As the two above, but cuts the caller's own text in place; the items point into it.
[[nodiscard]] int str_split_inplace(char* text, const char* seps, str_vector* v);
[[nodiscard]] int str_split_inplace_n(char* text, const char* seps, int64_t max, str_vector* v);
// Quote-aware split: separators between quote characters (any byte of quotes) do not cut, and a
// piece wrapped in one quote pair loses it. 0; -1 after "syntax error" for an odd number of quote
// characters (the vector is then empty), or when the copy cannot be allocated.
[[nodiscard]] int str_split_escape(const char* text, const char* seps, const char* quotes,
                                   str_vector* v);
// Pushes each text of a NUL-separated buffer until an empty text or, when len is not -1, until
// the next text would start at or after len. 0, or -1 when a push fails.
[[nodiscard]] int str_vector_split_zz(const char* buf, int64_t len, str_vector* v);
