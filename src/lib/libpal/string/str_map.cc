// The string map: entry layouts, lookup (linear or binary), insertion, replacement and removal.
#include "libpal/string/str_map.h"

#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_list.h"

namespace {

bool key_inline(const str_map* m) { return (m->flags & STR_MAP_F_KEY_COPY) != 0; }
bool val_inline(const str_map* m) { return (m->flags & STR_MAP_F_VAL_COPY) != 0; }

const char* item_key(const str_map* m, const void* item) {
  if (key_inline(m)) return static_cast<const char*>(item);
  const char* k;
  memcpy(&k, item, sizeof k);
  return k;
}

// Offset of the value part of an entry.
size_t val_off(const str_map* m, const void* item) {
  return key_inline(m) ? strlen(static_cast<const char*>(item)) + 1 : sizeof(char*);
}

void* item_val(const str_map* m, void* item) {
  char* v = static_cast<char*>(item) + val_off(m, item);
  if (val_inline(m)) return v;
  void* p;
  memcpy(&p, v, sizeof p);  // the value pointer may follow a key text at any alignment
  return p;
}

void* make_item(const str_map* m, const char* key, const void* value) {
  const size_t kpart = key_inline(m) ? strlen(key) + 1 : sizeof(char*);
  const char* vtext = static_cast<const char*>(value);
  const size_t vpart = val_inline(m) ? (vtext ? strlen(vtext) : 0) + 1 : sizeof(void*);
  char* item = static_cast<char*>(os_malloc(kpart + vpart));
  if (item == nullptr) return nullptr;
  if (key_inline(m)) {
    memcpy(item, key, kpart);
  } else {
    memcpy(item, &key, sizeof key);
  }
  if (val_inline(m)) {
    memcpy(item + kpart, vtext ? vtext : "", vpart);
  } else {
    memcpy(item + kpart, &value, sizeof value);
  }
  return item;
}

void free_item(const str_map* m, void* item) {
  if (!val_inline(m) && (m->flags & STR_MAP_F_VAL_OWN) != 0) os_free(item_val(m, item));
  os_free(item);
}

int64_t find(const str_map* m, const char* key) {
  if (m == nullptr || key == nullptr) return -1;
  if ((m->flags & STR_MAP_F_SORTED) != 0) {
    int64_t lo = 0, hi = m->top - 1, hit = -1;
    while (lo <= hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      const int c = strcmp(item_key(m, m->items[mid]), key);
      if (c == 0) hit = mid;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid - 1;  // keep looking left so that the first equal entry wins
      }
    }
    return hit;
  }
  for (int64_t i = 0; i < m->top; i++) {
    if (strcmp(item_key(m, m->items[i]), key) == 0) return i;
  }
  return -1;
}

bool grow(str_map* m) {
  if (m->top < m->capacity) return true;
  int64_t cap = m->capacity == 0 ? 64 : (m->capacity < 65536 ? m->capacity * 4 : m->capacity * 2);
  void* p = os_realloc(m->items, static_cast<size_t>(cap) * sizeof(void*));
  if (p == nullptr) return false;
  m->items = static_cast<void**>(p);
  m->capacity = cap;
  return true;
}

}  // namespace

int str_map_init(str_map* m, uint32_t flags) {
  if (m == nullptr) return -1;
  memset(m, 0, sizeof *m);
  if ((flags & 0xF) == 0) flags |= STR_MAP_F_KEY_PTR;
  m->flags = flags;
  return 0;
}

str_map* str_map_new(uint32_t flags) {
  str_map* m = static_cast<str_map*>(os_malloc0(sizeof(str_map)));
  if (m != nullptr) str_map_init(m, flags);
  return m;
}

int str_map_add(str_map* m, const char* key, const void* value) {
  if (m == nullptr || key == nullptr) return -1;
  if ((m->flags & STR_MAP_F_ADD_KEEP) != 0 && find(m, key) >= 0) return 0;
  return _str_map_add_impl(m, key, value);
}

int _str_map_add_impl(str_map* m, const char* key, const void* value) {
  if (m == nullptr || key == nullptr) return -1;
  void* p = grow(m) ? make_item(m, key, value) : nullptr;
  PL_CHK_ASSERT("pal", p, -1);
  m->items[m->top++] = p;
  if ((m->flags & STR_MAP_F_SORTED) != 0) str_list_sort(m);
  return 0;
}

int str_map_set(str_map* m, const char* key, const void* value) {
  if (m == nullptr || key == nullptr) return -1;
  const int64_t i = find(m, key);
  if (i < 0) return _str_map_add_impl(m, key, value);
  void* item = m->items[i];
  char* vpos = static_cast<char*>(item) + val_off(m, item);
  if (!val_inline(m)) {
    void* old = item_val(m, item);
    memcpy(vpos, &value, sizeof value);
    if ((m->flags & STR_MAP_F_VAL_OWN) != 0 && old != value) os_free(old);
    return 0;
  }
  const char* vtext = value ? static_cast<const char*>(value) : "";
  const size_t n = strlen(vtext);
  if (n <= strlen(vpos)) {
    memmove(vpos, vtext, n + 1);
    return 0;
  }
  void* nval = make_item(m, item_key(m, item), vtext);
  PL_CHK_ASSERT("pal", nval, -1);
  m->items[i] = nval;
  os_free(item);
  return 0;
}

void* str_map_get(const str_map* m, const char* key) {
  const int64_t i = find(m, key);
  return i < 0 ? nullptr : item_val(m, m->items[i]);
}

const char* str_map_get_key(const str_map* m, int64_t i) {
  if (m == nullptr || i < 0 || i >= m->top) return nullptr;
  return item_key(m, m->items[i]);
}

void* str_map_get_val(const str_map* m, int64_t i) {
  if (m == nullptr || i < 0 || i >= m->top) return nullptr;
  return item_val(m, m->items[i]);
}

int str_map_del(str_map* m, const char* key) {
  const int64_t i = find(m, key);
  if (i < 0) return -1;
  free_item(m, m->items[i]);
  memmove(m->items + i, m->items + i + 1, static_cast<size_t>(m->top - i - 1) * sizeof(void*));
  m->top--;
  return 0;
}

void str_map_clear(str_map* m) {
  if (m == nullptr) return;
  for (int64_t i = 0; i < m->top; i++) free_item(m, m->items[i]);
  m->top = 0;
}

int str_map_destroy(str_map* m) {
  if (m == nullptr) return 0;
  str_map_clear(m);
  os_free(m->items);
  m->items = nullptr;
  m->capacity = 0;
  return 0;
}

int str_map_free(str_map* m) {
  if (m == nullptr) return 0;
  str_map_destroy(m);
  os_free(m);
  return 0;
}

void str_map_sort(str_map* m) {
  if (m == nullptr) return;
  m->flags |= STR_MAP_F_SORTED;
  str_list_sort(m);
}
