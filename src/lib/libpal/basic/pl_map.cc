// The locked map front end: kind dispatch to the hash table or the AVL tree, under the map's own
// mutex when it has one.
#include "libpal/basic/pl_map.h"

#include <new>

#include "libpal/basic/dict.h"

namespace {

// Holds the map's mutex for the scope when the map has one.
class SCOPED_CAPABILITY map_guard {
 public:
  explicit map_guard(pl_map* m) ACQUIRE(*m->mutex) : mu_(m->mutex.get()) {
    if (mu_) mu_->lock();
  }
  ~map_guard() RELEASE() {
    if (mu_) mu_->unlock();
  }
  map_guard(const map_guard&) = delete;
  map_guard& operator=(const map_guard&) = delete;

 private:
  qv::mutex* mu_;
};

bool valid(const pl_map* m) {
  return m && m->impl && (m->kind == PL_MAP_KIND_HASH || m->kind == PL_MAP_KIND_AVL);
}

dict* as_dict(const pl_map* m) {
  return static_cast<dict*>(m->impl);
}
avl* as_avl(const pl_map* m) {
  return static_cast<avl*>(m->impl);
}

void* get_nolock(const pl_map* m, const void* key, void* def) {
  if (m->kind == PL_MAP_KIND_HASH) return dict_value(as_dict(m), key, def);
  const avl_node* n = avl_find(as_avl(m), key);
  return n ? n->value : def;
}

// Loads the iterator's current entry from the implementation's walk state.
void iter_load_hash(pl_map* m, pl_map_iter* it, int64_t from) {
  it->impl.pos = dict_next(as_dict(m), from, &it->key, &it->value);
}

void iter_load_avl(pl_map_iter* it) {
  it->key = it->impl.avl.key;
  it->value = it->impl.avl.value;
}

}  // namespace

pl_map* pl_map_new(const pl_map_param* p) {
  if (!p) return nullptr;
  std::unique_ptr<pl_map> m(new (std::nothrow) pl_map{});
  if (!m) return nullptr;
  if (p->kind == PL_MAP_KIND_HASH0 || p->kind == PL_MAP_KIND_HASH) {
    m->kind = PL_MAP_KIND_HASH;
    m->impl = dict_new(p);
  } else if (p->kind == PL_MAP_KIND_AVL) {
    m->kind = PL_MAP_KIND_AVL;
    m->impl = avl_new(p);
  } else {
    return nullptr;
  }
  if (!m->impl) return nullptr;
  if (p->lock) {
    m->mutex.reset(new (std::nothrow) qv::mutex);
    if (!m->mutex) {
      if (m->kind == PL_MAP_KIND_HASH)
        dict_exit(as_dict(m.get()));
      else
        avl_free(as_avl(m.get()));
      return nullptr;
    }
  }
  return m.release();
}

pl_map* pl_map_new_kind(int32_t kind) {
  pl_map_param p{};
  p.kind = kind;
  return pl_map_new(&p);
}

void pl_map_free(pl_map* m) {
  if (!m) return;
  std::unique_ptr<pl_map> owner(m);
  if (!valid(m)) return;
  if (m->kind == PL_MAP_KIND_HASH)
    dict_exit(as_dict(m));
  else
    avl_free(as_avl(m));
}

// Locks only when there is a mutex (without one the owner serialises), which the annotations
// cannot spell: to a caller they take and give back the lock.
void pl_map_lock(pl_map* m) NO_THREAD_SAFETY_ANALYSIS {
  if (m && m->mutex) m->mutex->lock();
}

void pl_map_unlock(pl_map* m) NO_THREAD_SAFETY_ANALYSIS {
  if (m && m->mutex) m->mutex->unlock();
}

int pl_map_set(pl_map* m, const void* key, void* value) {
  if (!valid(m)) return -1;
  map_guard g(m);
  if (m->kind == PL_MAP_KIND_HASH) return dict_put(as_dict(m), key, value);
  return avl_insert(as_avl(m), key, value) == 1 ? 0 : -1;
}

int pl_map_del(pl_map* m, const void* key) {
  if (!valid(m)) return -1;
  map_guard g(m);
  if (m->kind == PL_MAP_KIND_HASH) return dict_del(as_dict(m), key);
  return avl_delete(as_avl(m), key) == 1 ? 0 : -1;
}

void* pl_map_get_nolock(pl_map* m, const void* key) {
  return valid(m) ? get_nolock(m, key, nullptr) : nullptr;
}

void* pl_map_get_locked(pl_map* m, const void* key) {
  if (!valid(m)) return nullptr;
  map_guard g(m);
  return get_nolock(m, key, nullptr);
}

void* pl_map_get(pl_map* m, const void* key, void* def) {
  if (!valid(m)) return def;
  map_guard g(m);
  return get_nolock(m, key, def);
}

int64_t pl_map_count(const pl_map* m) {
  if (!valid(m)) return -1;
  if (m->kind == PL_MAP_KIND_HASH) return static_cast<int64_t>(dict_count(as_dict(m)));
  return avl_count(as_avl(m));
}

pl_map_iter* pl_map_iter_first(pl_map* m, pl_map_iter* it, int direction) {
  *it = pl_map_iter{};
  if (!valid(m)) return it;
  if (m->kind == PL_MAP_KIND_HASH) {
    iter_load_hash(m, it, 0);
  } else {
    avl_iter_init(&it->impl.avl, as_avl(m), direction);
    iter_load_avl(it);
  }
  return it;
}

pl_map_iter* pl_map_iter_next(pl_map* m, pl_map_iter* it) {
  if (!valid(m) || !it->key) return it;
  if (m->kind == PL_MAP_KIND_HASH) {
    iter_load_hash(m, it, it->impl.pos);
  } else {
    avl_iter_next(&it->impl.avl);
    iter_load_avl(it);
  }
  return it;
}

int pl_map_foreach(pl_map* m, pl_map_foreach_proc fn, void* user) {
  if (!valid(m) || !fn) return -1;
  map_guard g(m);
  pl_map_iter it;
  for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it)) fn(user, it.key, it.value);
  return 0;
}

int pl_map_nth(pl_map* m, int64_t n, const void** key, void** value) {
  if (!valid(m) || n < 0) return -1;
  map_guard g(m);
  pl_map_iter it;
  int64_t i = 0;
  for (pl_map_iter_first(m, &it, 0); it.key; pl_map_iter_next(m, &it), i++) {
    if (i == n) {
      if (key) *key = it.key;
      if (value) *value = it.value;
      return 0;
    }
  }
  return -1;
}
