// The locked associative front end through which the system uses maps from keys to values: each
// pl_map wraps one implementation chosen at creation, the hash table of "libpal/basic/dict.h"
// (kinds 0 and 1) or the AVL tree of "libpal/basic/avl.h" (kind 2), optionally guarded by a mutex
// of its own. Key and value handling follows pl_map_param::flags as the implementation's header
// says.
//
// With pl_map_param::lock set every operation except the iterators, pl_map_get_nolock and
// pl_map_count runs under the map's mutex; pl_map_lock/pl_map_unlock let a caller hold it across a
// compound operation. Without it the owner serialises access.
#pragma once

#include <cstdint>
#include <memory>

#include "libpal/basic/avl.h"
#include "libpal/basic/avl_set.h"
#include "libpal/basic/pl_map_param.h"
#include "libpal/env/pl_mutex.h"

// impl is set at creation; the table it points to is under mutex, by the rules above.
struct pl_map {
  int32_t kind;                      // PL_MAP_KIND_HASH or PL_MAP_KIND_AVL
  void* impl PT_GUARDED_BY(*mutex);  // dict* or avl*
  std::unique_ptr<qv::mutex> mutex;  // NULL when the record asked for no lock
};

// Iteration state in the caller's memory (maps and sets), cleared by the first-entry call. key is
// NULL at the end. An iteration takes no lock; the container must not change during it.
struct pl_map_iter {
  union {
    int64_t pos;        // hash table: the table position
    avl_iter avl;       // AVL map
    avl_set_iter aset;  // AVL set
  } impl;
  const void* key;
  void* value;    // maps
  int64_t count;  // sets: occurrence count of key
};

using pl_map_foreach_proc = void (*)(void* user, const void* key, void* value);

// New map from the record; NULL for an invalid kind or when the implementation or the mutex
// cannot be made. Released with pl_map_free.
pl_map* pl_map_new(const pl_map_param* p);
// pl_map_new with an all-zero record of that kind.
pl_map* pl_map_new_kind(int32_t kind);
// Destroys the implementation (which releases keys and values as its flags say), the mutex and
// the record; NULL is ignored.
void pl_map_free(pl_map* m);
// Takes or releases the map's mutex (nothing without one).
void pl_map_lock(pl_map* m) ACQUIRE(*m->mutex);
void pl_map_unlock(pl_map* m) RELEASE(*m->mutex);
// 0 when stored, -1 on failure. On the AVL kind only a new key gives 0: replacing the value of an
// existing key also gives -1 (the new value is in place), as the tree reports replacement and
// failure alike.
[[nodiscard]] int pl_map_set(pl_map* m, const void* key, void* value);
// 0 when removed, -1 when absent.
int pl_map_del(pl_map* m, const void* key);
// The value, or NULL; without the mutex.
void* pl_map_get_nolock(pl_map* m, const void* key);
// The value, or NULL; under the mutex.
void* pl_map_get_locked(pl_map* m, const void* key);
// The value, or def when absent; under the mutex.
void* pl_map_get(pl_map* m, const void* key, void* def);
// Number of entries (no lock); -1 for an invalid map.
int64_t pl_map_count(const pl_map* m);
// Clears the iterator and places it on the first entry (direction 1: descending, AVL only);
// returns it.
pl_map_iter* pl_map_iter_first(pl_map* m, pl_map_iter* it, int direction);
// Moves to the next entry; returns the iterator.
pl_map_iter* pl_map_iter_next(pl_map* m, pl_map_iter* it);
// Calls fn(user, key, value) for every entry while holding the mutex for the whole walk (fn must
// not call this map's locking operations); 0, or -1 for an invalid map.
int pl_map_foreach(pl_map* m, pl_map_foreach_proc fn, void* user);
// The key and value of the entry at position n of an iteration: 0 when it exists, else -1.
[[nodiscard]] int pl_map_nth(pl_map* m, int64_t n, const void** key, void** value);
