// String arrays, the string stack, double-NUL lists, and the sort shared by the string list
// records.
#include "libpal/string/str_list.h"

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/cmp.h"
#include "libpal/basic/pl_check.h"
#include "libpal/basic/sort.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_vec.h"

namespace {

// The leading fields every string list record shares (str_vector, str_array, str_map).
struct str_list_head {
  char** items;
  int64_t count;
  int64_t capacity;
  uint32_t flags;
};
static_assert(offsetof(str_vector, flags) == offsetof(str_list_head, flags));
static_assert(offsetof(str_array, flags) == offsetof(str_list_head, flags));

constexpr int64_t kStackSlots = 64;

// Grows an array that keeps capacity + 1 slots (the last one the closing NULL) by the shared
// rule: x4 below 65536 slots, x2 from there, 0 becomes 64. 0, or -1 with the array unchanged.
int grow_terminated(char*** items, int64_t* capacity) {
  int64_t cap = *capacity;
  int64_t next = cap == 0 ? 64 : (cap < 65536 ? cap * 4 : cap * 2);
  if (next <= cap || static_cast<uint64_t>(next) > (SIZE_MAX / sizeof(char*)) - 1) return -1;
  void* p = os_realloc_zero(*items, static_cast<size_t>(next + 1) * sizeof(char*),
                            static_cast<size_t>(cap + 1) * sizeof(char*));
  if (p == nullptr) return -1;
  *items = static_cast<char**>(p);
  *capacity = next;
  return 0;
}

}  // namespace

void str_list_sort(void* list) {
  auto* l = static_cast<str_list_head*>(list);
  if (l == nullptr || l->items == nullptr || l->count < 2) return;
  pl_qsort(l->items, static_cast<size_t>(l->count), sizeof(char*),
           cmp_strv_get_proc(static_cast<int>(l->flags), nullptr, 0));
}

str_array* str_array_new(int64_t capacity, uint32_t flags) {
  if (capacity < 0 || static_cast<uint64_t>(capacity) > (SIZE_MAX / sizeof(char*)) - 1)
    return nullptr;
  auto* a = static_cast<str_array*>(os_malloc0(sizeof(str_array)));
  if (a == nullptr) return nullptr;
  a->items = static_cast<char**>(os_calloc(static_cast<size_t>(capacity) + 1, sizeof(char*)));
  if (a->items == nullptr) {
    os_free(a);
    return nullptr;
  }
  a->capacity = capacity;
  a->flags = flags;
  return a;
}

int str_array_push(str_array* a, const char* text) {
  if (a == nullptr || text == nullptr) return -1;
  if (a->count >= a->capacity && grow_terminated(&a->items, &a->capacity) != 0) return -1;
  char* item = const_cast<char*>(text);
  if (a->flags & STR_VEC_F_OWN) {
    item = os_strdup(text);
    if (item == nullptr) return -1;
  }
  a->items[a->count++] = item;
  return 0;
}

void str_array_cut(str_array* a, int64_t first) {
  if (a == nullptr || first < 0 || first >= a->count) return;
  for (int64_t i = first; i < a->count; ++i) {
    if (a->flags & STR_VEC_F_OWN) os_free(a->items[i]);
    a->items[i] = nullptr;
  }
  a->count = first;
}

void str_array_free(str_array* a) {
  if (a == nullptr) return;
  str_array_cut(a, 0);
  os_free(a->items);
  os_free(a);
}

int str_array_sort_unique(str_array* a) {
  if (a == nullptr || a->count < 2) return 0;
  str_list_sort(a);
  cmp_proc cmp = cmp_strv_get_proc(static_cast<int>(a->flags), nullptr, 0);
  size_t keep = pl_unique(a->items, static_cast<size_t>(a->count), sizeof(char*), cmp);
  str_array_cut(a, static_cast<int64_t>(keep));
  return 0;
}

str_array* str_array_split(const char* text, const char* seps) {
  if (text == nullptr || seps == nullptr) return nullptr;
  char* copy = os_strdup(text);
  if (copy == nullptr) return nullptr;
  str_array* a = str_array_new(0, STR_VEC_F_OWN);
  char* s = copy;
  while (a != nullptr && s != nullptr) {
    char* piece = strsep(&s, seps);
    if (str_array_push(a, piece) != 0) {
      str_array_free(a);
      a = nullptr;
    }
  }
  os_free(copy);
  return a;
}

int str_stack_init(str_stack* s, uint32_t flags) {
  memset(s, 0, sizeof(*s));
  s->flags = flags;
  s->items = static_cast<char**>(os_calloc(kStackSlots, sizeof(char*)));
  if (s->items == nullptr) return -1;
  s->capacity = kStackSlots;
  return 0;
}

void str_stack_destroy(str_stack* s) {
  if (s == nullptr) return;
  if (s->items != nullptr && (s->flags & STR_VEC_F_OWN))
    for (int64_t i = 0; i < s->top; ++i) os_free(s->items[i]);
  os_free(s->items);
  s->items = nullptr;
  s->top = 0;
  s->capacity = 0;
}

int str_stack_push(str_stack* s, const char* p) {
  if (s->top >= s->capacity) {
    int64_t cap = s->capacity > 0 ? s->capacity * 2 : kStackSlots;
    void* n = os_realloc_zero(s->items, static_cast<size_t>(cap) * sizeof(char*),
                              static_cast<size_t>(s->capacity) * sizeof(char*));
    if (n == nullptr) return -1;
    s->items = static_cast<char**>(n);
    s->capacity = cap;
  }
  char* item = const_cast<char*>(p);
  if ((s->flags & STR_VEC_F_OWN) && p != nullptr) {
    item = os_strdup(p);
    if (item == nullptr) return -1;
  }
  s->items[s->top++] = item;
  return 0;
}

char* str_stack_pop(str_stack* s) {
  if (s->top <= 0) return nullptr;
  char* p = s->items[--s->top];
  s->items[s->top] = nullptr;
  return p;
}

int str_split_zz(const char* str, const char** array, int max, size_t* size_out) {
  PL_ASSERT_T("pal", str != nullptr, "str!=NULL");
  PL_ASSERT_T("pal", array != nullptr, "array!=NULL");
  const char* p = str;
  int n = 0;
  while (*p != '\0') {
    if (n >= max) {
      LOGE("pal", "[%s] error: more '0' sep, max_sep=%d\n", str, max);
      pl_dump_stack();
      return -1;
    }
    array[n++] = p;
    p += strlen(p) + 1;
  }
  if (size_out != nullptr) *size_out = static_cast<size_t>(p - str) + 1;
  return n;
}

int64_t str_zz_len(const char* list, size_t max) {
  if (list == nullptr) return -1;
  if (max == 0) max = 65536;
  for (size_t i = 0; i + 1 < max; ++i)
    if (list[i] == '\0' && list[i + 1] == '\0') return static_cast<int64_t>(i);
  return -1;
}

char* str_zz_dup(const char* list, int max) {
  if (list == nullptr) return nullptr;
  const char* p = list;
  int n = 0;
  while (*p != '\0') {
    if (++n > max) return nullptr;
    p += strlen(p) + 1;
  }
  return static_cast<char*>(os_memdup(list, static_cast<size_t>(p - list) + 1));
}
