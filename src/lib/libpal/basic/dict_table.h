// Probing, hashing and rebuilding shared by the hash map (dict) and the hash counted set
// (dict_set). Both tables have the same leading fields and entries that begin with the key
// pointer and end with the stored hash, so one set of templates serves both. Private to the two
// table modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "liblog/liblog.h"
#include "libpal/basic/cmp.h"
#include "libpal/basic/pl_check.h"
#include "libpal/basic/pl_map_param.h"
#include "libpal/env/malloc.h"
#include "libpal/hash/murmur2.h"

namespace dict_impl {

// The deleted marker: the all-ones key pointer.
inline const void* const kDeleted = reinterpret_cast<const void*>(~uintptr_t{0});
inline constexpr uint64_t kMinSize = 8;
inline constexpr int32_t kKeyTextFlags = PL_MAP_F_KEY_COPY | PL_MAP_F_KEY_STR;

inline bool is_live(const void* key) {
  return key != nullptr && key != kDeleted;
}

// Default key bytes of a text key: the text without its NUL (nothing for NULL).
inline const void* text_key_bytes(const void* key, size_t* len) {
  *len = key ? strlen(static_cast<const char*>(key)) : 0;
  return key;
}

inline void heap_release(void* /*ctx*/, void* p) {
  os_free(p);
}

// Fills the function fields of a new table from the record. key_bytes stays NULL when the keys
// are hashed as their own pointer bytes (no text flag and no function given).
template <class Tab>
void init_procs(Tab* t, const pl_map_param* p) {
  t->flags = p->flags;
  t->key_bytes = p->key_bytes;
  if (!t->key_bytes && (p->flags & kKeyTextFlags)) t->key_bytes = text_key_bytes;
  t->compare = cmp_key_get_proc(p->flags, p->compare);
  t->key_free = p->key_free ? p->key_free : heap_release;
  t->key_free_ctx = p->key_free_ctx;
}

template <class Tab>
inline uint64_t key_hash(const Tab* t, const void* key) {
  if (t->key_bytes) {
    size_t len = 0;
    const void* b = t->key_bytes(key, &len);
    return hash_murmur2(b, len);
  }
  return hash_murmur2(&key, sizeof key);
}

// The slot for key: its live entry, else the first deleted marker met on the probe path, else the
// free slot that ended the path; NULL when size probes met neither an entry nor a free slot nor a
// deleted marker.
template <class Tab>
auto* lookup(const Tab* t, const void* key, uint64_t h) {
  using Entry = std::remove_reference_t<decltype(*t->table)>;
  const uint64_t mask = t->size - 1;
  uint64_t i = h & mask;
  uint64_t perturb = h;
  Entry* ep = &t->table[i];
  if (ep->key == nullptr || ep->key == key) return ep;
  Entry* freeslot = nullptr;
  if (ep->key == kDeleted)
    freeslot = ep;
  else if (ep->hash == h && t->compare(key, ep->key) == 0)
    return ep;
  for (uint64_t n = 1; n < t->size; n++) {
    i = (5 * i + perturb + 1) & mask;
    ep = &t->table[i];
    if (ep->key == nullptr) return freeslot ? freeslot : ep;
    if (ep->key == key) return ep;
    if (ep->key == kDeleted) {
      if (!freeslot) freeslot = ep;
    } else if (ep->hash == h && t->compare(ep->key, key) == 0) {
      return ep;
    }
    perturb >>= 5;
  }
  return freeslot;
}

// The free slot where a key known to be absent lands in a table without deleted markers (the
// same probe path as lookup).
template <class Entry>
Entry* free_slot(Entry* table, uint64_t size, uint64_t h) {
  const uint64_t mask = size - 1;
  uint64_t i = h & mask;
  uint64_t perturb = h;
  while (table[i].key != nullptr) {
    i = (5 * i + perturb + 1) & mask;
    perturb >>= 5;
  }
  return &table[i];
}

// Rebuild: the smallest power of two above factor x used (factor 4, or 2 beyond 64000 slots),
// never below the current size. At an unchanged size the table is rebuilt only when deleted
// markers are present, so that add/delete churn cannot leave probe paths crowded with them.
template <class Tab>
int resize(Tab* t) {
  using Entry = std::remove_reference_t<decltype(*t->table)>;
  uint64_t n = t->size < kMinSize ? kMinSize : t->size;
  const uint64_t factor = t->size > 64000 ? 2 : 4;
  while (n <= factor * t->used) {
    if (n > (SIZE_MAX / sizeof(Entry)) / 2) {
      LOGE("pal", "newsize %d is too big", static_cast<int>(n));
      pl_dump_stack();
      return -1;
    }
    n <<= 1;
  }
  if (n == t->size && t->fill == t->used) return 0;
  auto* nt = static_cast<Entry*>(os_calloc(n, sizeof(Entry)));
  if (!nt) return -1;
  Entry* old = t->table;
  const uint64_t old_size = t->size;
  t->table = nt;
  t->size = n;
  t->fill = t->used = 0;
  for (uint64_t i = 0; i < old_size; i++) {
    if (!is_live(old[i].key)) continue;
    *free_slot(nt, n, old[i].hash) = old[i];
    t->used++;
    t->fill++;
  }
  os_free(old);
  return 0;
}

// Allocates a zeroed table record with a new table of kMinSize slots; NULL on failure.
template <class Tab>
Tab* table_new(const pl_map_param* p) {
  using Entry = std::remove_reference_t<decltype(*std::declval<Tab>().table)>;
  if (!p) return nullptr;
  auto* t = static_cast<Tab*>(os_calloc(1, sizeof(Tab)));
  if (!t) return nullptr;
  t->table = static_cast<Entry*>(os_calloc(kMinSize, sizeof(Entry)));
  if (!t->table) {
    os_free(t);
    return nullptr;
  }
  t->size = kMinSize;
  init_procs(t, p);
  return t;
}

// Position walk shared by dict_next and dict_set_next: the index of the next live slot from pos,
// or -1.
template <class Tab>
int64_t next_live(const Tab* t, int64_t pos) {
  for (uint64_t i = static_cast<uint64_t>(pos); i < t->size; i++)
    if (is_live(t->table[i].key)) return static_cast<int64_t>(i);
  return -1;
}

}  // namespace dict_impl
