// String vectors: pushes with the owning, no-empty and unique rules, lookups, and the plain and
// quote-aware splits that fill a vector from a text.
#include "libpal/string/str_vec.h"

#include <strings.h>

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/basic/vec.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_list.h"

namespace {

bool text_equal(uint32_t flags, const char* a, const char* b) {
  return (flags & STR_VEC_F_NOCASE) ? strcasecmp(a, b) == 0 : strcmp(a, b) == 0;
}

void free_owned_items(str_vector* v) {
  if (v->items == nullptr) return;
  for (int64_t i = 0; i < v->top; ++i) {
    if (v->flags & STR_VEC_F_OWN) os_free(v->items[i]);
    v->items[i] = nullptr;
  }
}

// Cuts s at the bytes of seps as strsep does and pushes the pieces; max as in
// str_vector_split_n. The text s stays owned by the caller (or the vector's data).
int split_pieces(char* s, const char* seps, int64_t max, str_vector* v) {
  if (max == 1) {
    if (str_vector_push_back(v, s) != 0) return -1;
  } else {
    int64_t taken = 0;
    while (s != nullptr) {
      if (max > 1 && taken == max - 1) {
        // The rest after the (max-1)th separator, separators and all.
        if (str_vector_push_back(v, s) != 0) return -1;
        break;
      }
      char* piece = strsep(&s, seps);
      if (str_vector_push_back(v, piece) != 0) return -1;
      ++taken;
    }
  }
  return str_vector_terminate(v);
}

// Replaces the vector's private copy by text (reusing the block when it is large enough).
int take_copy(str_vector* v, const char* text, bool reuse) {
  size_t need = strlen(text) + 1;
  if (reuse && v->data != nullptr && v->data_size >= need) {
    memcpy(v->data, text, need);
    return 0;
  }
  char* copy = static_cast<char*>(os_malloc(need));
  if (copy == nullptr) return -1;
  memcpy(copy, text, need);
  os_free(v->data);
  v->data = copy;
  v->data_size = need;
  return 0;
}

void reset_for_split(str_vector* v) {
  free_owned_items(v);
  v->top = 0;
}

}  // namespace

void str_vector_init(str_vector* v, uint32_t flags) {
  memset(v, 0, sizeof(*v));
  v->flags = flags;
}

str_vector* str_vector_new(uint32_t flags) {
  auto* v = static_cast<str_vector*>(os_malloc0(sizeof(str_vector)));
  if (v == nullptr) return nullptr;
  v->flags = flags;
  v->on_heap = 1;
  return v;
}

void str_vector_destroy(str_vector* v) {
  if (v == nullptr) return;
  free_owned_items(v);
  os_free(v->items);
  v->items = nullptr;
  os_free(v->data);
  v->data = nullptr;
  v->data_size = 0;
  v->top = 0;
  v->capacity = 0;
}

void str_vector_free(str_vector* v) {
  if (v == nullptr) return;
  str_vector_destroy(v);
  if (v->on_heap) os_free(v);
}

void str_vector_clear(str_vector* v) {
  free_owned_items(v);
  v->top = 0;
  os_free(v->data);
  v->data = nullptr;
  v->data_size = 0;
}

int str_vector_push_back(str_vector* v, const char* str) {
  PL_CHK_ASSERT_T("pal", str != nullptr, "str!=NULL", -1);
  if ((v->flags & STR_VEC_F_NO_EMPTY) && str[0] == '\0') return 0;
  if (v->top >= v->capacity) {
    if (vec_grow(v, &v->capacity, sizeof(char*)) != 0) return -1;
  }
  if ((v->flags & STR_VEC_F_UNIQUE) && str_vector_find(v, str) >= 0) return 0;
  char* item = const_cast<char*>(str);
  if (v->flags & STR_VEC_F_OWN) {
    item = os_strdup(str);
    if (item == nullptr) return -1;
  }
  v->items[v->top++] = item;
  return 0;
}

int64_t str_vector_find(const str_vector* v, const char* text) {
  if (text == nullptr) return -1;
  for (int64_t i = 0; i < v->top; ++i)
    if (v->items[i] != nullptr && text_equal(v->flags, v->items[i], text)) return i;
  return -1;
}

int64_t str_vector_find_nocase(const str_vector* v, const char* text) {
  if (text == nullptr) return -1;
  for (int64_t i = 0; i < v->top; ++i)
    if (v->items[i] != nullptr && strcasecmp(v->items[i], text) == 0) return i;
  return -1;
}

int str_vector_del(str_vector* v, const char* text) {
  if (text == nullptr) return -1;
  int64_t out = 0;
  int64_t old_top = v->top;
  for (int64_t i = 0; i < old_top; ++i) {
    char* item = v->items[i];
    if (item != nullptr && text_equal(v->flags, item, text)) {
      if (v->flags & STR_VEC_F_OWN) os_free(item);
      continue;
    }
    v->items[out++] = item;
  }
  for (int64_t i = out; i < old_top; ++i) v->items[i] = nullptr;
  v->top = out;
  return out < old_top ? 0 : -1;
}

void str_vector_sort(str_vector* v) { str_list_sort(v); }

char** str_vector_dup_array(const str_vector* v) {
  auto** arr = static_cast<char**>(os_calloc(static_cast<size_t>(v->top) + 1, sizeof(char*)));
  if (arr == nullptr) return nullptr;
  for (int64_t i = 0; i < v->top; ++i) {
    arr[i] = os_strdup(v->items[i] != nullptr ? v->items[i] : "");
    if (arr[i] == nullptr) {
      for (int64_t j = 0; j < i; ++j) os_free(arr[j]);
      os_free(arr);
      return nullptr;
    }
  }
  return arr;
}

int str_vector_terminate(str_vector* v) {
  if (v->top >= v->capacity) {
    // Room for the closing NULL: a full array doubles, an empty one gets 16 slots.
    int64_t cap = v->capacity > 0 ? v->capacity * 2 : 16;
    void* p = os_realloc_zero(v->items, static_cast<size_t>(cap) * sizeof(char*),
                              static_cast<size_t>(v->capacity) * sizeof(char*));
    if (p == nullptr) return -1;
    v->items = static_cast<char**>(p);
    v->capacity = cap;
  }
  v->items[v->top] = nullptr;
  return 0;
}

int str_vector_split(const char* text, const char* seps, str_vector* v) {
  return str_vector_split_n(text, seps, 0, v);
}

int str_vector_split_n(const char* text, const char* seps, int64_t max, str_vector* v) {
  reset_for_split(v);
  if (text == nullptr || seps == nullptr) return -1;
  if (take_copy(v, text, true) != 0) return -1;
  return split_pieces(v->data, seps, max, v);
}

int str_split_inplace(char* text, const char* seps, str_vector* v) {
  return str_split_inplace_n(text, seps, 0, v);
}

int str_split_inplace_n(char* text, const char* seps, int64_t max, str_vector* v) {
  reset_for_split(v);
  if (text == nullptr || seps == nullptr) return -1;
  return split_pieces(text, seps, max, v);
}

int str_split_escape(const char* text, const char* seps, const char* quotes, str_vector* v) {
  reset_for_split(v);
  if (text == nullptr || seps == nullptr) return -1;
  if (take_copy(v, text, false) != 0) return -1;
  char* s = v->data;
  size_t nquotes = 0;
  if (quotes != nullptr && quotes[0] != '\0')
    for (const char* p = s; *p; ++p)
      if (strchr(quotes, *p) != nullptr) ++nquotes;
  if (nquotes == 0) return split_pieces(s, seps, 0, v);
  if (nquotes % 2 != 0) {
    LOGE("pal", "syntax error\n");
    (void)str_vector_terminate(v);
    return -1;
  }

  // Strips one pair of the same quote character wrapping the whole piece.
  auto push_piece = [&](char* piece) -> int {
    size_t n = strlen(piece);
    if (n >= 2 && strchr(quotes, piece[0]) != nullptr && piece[n - 1] == piece[0]) {
      piece[n - 1] = '\0';
      ++piece;
    }
    return str_vector_push_back(v, piece);
  };

  // Every quote character toggles the in-quote state, so an empty pair ("''") closes at once and
  // a separator after it cuts the line again.
  bool in_quote = false;
  char* start = s;
  for (char* p = s; *p; ++p) {
    if (strchr(quotes, *p) != nullptr) {
      in_quote = !in_quote;
    } else if (!in_quote && strchr(seps, *p) != nullptr) {
      *p = '\0';
      if (push_piece(start) != 0) return -1;
      start = p + 1;
    }
  }
  if (*start != '\0' && push_piece(start) != 0) return -1;
  return str_vector_terminate(v);
}

int str_vector_split_zz(const char* buf, int64_t len, str_vector* v) {
  if (buf == nullptr) return -1;
  int64_t pos = 0;
  while (len == -1 || pos < len) {
    const char* item = buf + pos;
    size_t n;
    if (len == -1) {
      n = strlen(item);
    } else {
      // A text that is not terminated inside the buffer is not taken.
      size_t room = static_cast<size_t>(len - pos);
      n = os_strnlen(item, room);
      if (n == room) break;
    }
    if (n == 0) break;
    if (str_vector_push_back(v, item) != 0) return -1;
    pos += static_cast<int64_t>(n) + 1;
  }
  return 0;
}
