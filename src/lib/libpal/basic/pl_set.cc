// The locked counted-set front end: kind dispatch to the hash set or the AVL set, under the set's
// own mutex when it has one.
#include "libpal/basic/pl_set.h"

#include <new>

#include "libpal/basic/dict_set.h"

namespace {

class SCOPED_CAPABILITY set_guard {
 public:
  explicit set_guard(pl_set* s) ACQUIRE(*s->mutex) : mu_(s->mutex.get()) {
    if (mu_) mu_->lock();
  }
  ~set_guard() RELEASE() {
    if (mu_) mu_->unlock();
  }
  set_guard(const set_guard&) = delete;
  set_guard& operator=(const set_guard&) = delete;

 private:
  qv::mutex* mu_;
};

bool valid(const pl_set* s) {
  return s && s->impl && (s->kind == PL_MAP_KIND_HASH || s->kind == PL_MAP_KIND_AVL);
}

dict_set* as_dict(const pl_set* s) {
  return static_cast<dict_set*>(s->impl);
}
avl_set* as_avl(const pl_set* s) {
  return static_cast<avl_set*>(s->impl);
}

void destroy_impl(pl_set* s) {
  if (s->kind == PL_MAP_KIND_HASH)
    dict2_exit(as_dict(s));
  else
    avl_set_free(as_avl(s));
}

void iter_load_hash(pl_set* s, pl_map_iter* it, int64_t from) {
  uint64_t count = 0;
  it->impl.pos = dict_set_next(as_dict(s), from, &it->key, &count);
  it->count = static_cast<int64_t>(count);
}

void iter_load_avl(pl_map_iter* it) {
  it->key = it->impl.aset.key;
  it->count = it->impl.aset.node ? it->impl.aset.node->count : 0;
}

}  // namespace

pl_set* pl_set_new(const pl_map_param* p) {
  if (!p) return nullptr;
  std::unique_ptr<pl_set> s(new (std::nothrow) pl_set{});
  if (!s) return nullptr;
  if (p->kind == PL_MAP_KIND_HASH0 || p->kind == PL_MAP_KIND_HASH) {
    s->kind = PL_MAP_KIND_HASH;
    s->impl = dict_set_new(p);
  } else if (p->kind == PL_MAP_KIND_AVL) {
    s->kind = PL_MAP_KIND_AVL;
    s->impl = avl_set_new(p);
  } else {
    return nullptr;
  }
  if (!s->impl) return nullptr;
  if (p->lock) {
    s->mutex.reset(new (std::nothrow) qv::mutex);
    if (!s->mutex) {
      destroy_impl(s.get());
      return nullptr;
    }
  }
  return s.release();
}

pl_set* pl_set_new_kind(int32_t kind) {
  pl_map_param p{};
  p.kind = kind;
  return pl_set_new(&p);
}

void pl_set_free(pl_set* s) {
  if (!s) return;
  std::unique_ptr<pl_set> owner(s);
  if (valid(s)) destroy_impl(s);
}

// Locks only when there is a mutex (without one the owner serialises), which the annotations
// cannot spell: to a caller they take and give back the lock.
void pl_set_lock(pl_set* s) NO_THREAD_SAFETY_ANALYSIS {
  if (s && s->mutex) s->mutex->lock();
}

void pl_set_unlock(pl_set* s) NO_THREAD_SAFETY_ANALYSIS {
  if (s && s->mutex) s->mutex->unlock();
}

int pl_set_add(pl_set* s, const void* key) {
  if (!valid(s)) return -1;
  set_guard g(s);
  if (s->kind == PL_MAP_KIND_HASH) return dict_set_add(as_dict(s), key);
  return avl_set_add(as_avl(s), key) == 1 ? 0 : -1;
}

const void* pl_set_add_get(pl_set* s, const void* key) {
  if (!valid(s)) return nullptr;
  set_guard g(s);
  if (s->kind == PL_MAP_KIND_HASH) return dict_set_add_get(as_dict(s), key);
  return avl_set_add_get(as_avl(s), key);
}

int pl_set_del(pl_set* s, const void* key) {
  if (!valid(s)) return -1;
  set_guard g(s);
  if (s->kind == PL_MAP_KIND_HASH) return dict_set_remove(as_dict(s), key);
  return avl_set_remove(as_avl(s), key) == 1 ? 0 : -1;
}

int pl_set_dec(pl_set* s, const void* key) {
  if (!valid(s)) return -1;
  set_guard g(s);
  if (s->kind == PL_MAP_KIND_HASH) return dict_set_del(as_dict(s), key);
  return avl_set_del(as_avl(s), key) == 1 ? 0 : -1;
}

const void* pl_set_get(pl_set* s, const void* key) {
  if (!valid(s)) return nullptr;
  set_guard g(s);
  if (s->kind == PL_MAP_KIND_HASH) return dict_set_get(as_dict(s), key);
  return avl_set_get(as_avl(s), key);
}

int pl_set_contains(pl_set* s, const void* key) {
  if (!valid(s)) return 0;
  set_guard g(s);
  if (s->kind == PL_MAP_KIND_HASH) return dict_set_contains(as_dict(s), key);
  return avl_set_find(as_avl(s), key) ? 1 : 0;
}

int64_t pl_set_count(const pl_set* s) {
  if (!valid(s)) return -1;
  if (s->kind == PL_MAP_KIND_HASH) return static_cast<int64_t>(dict_set_count(as_dict(s)));
  return avl_set_count(as_avl(s));
}

pl_map_iter* pl_set_iter_first(pl_set* s, pl_map_iter* it, int direction) {
  *it = pl_map_iter{};
  if (!valid(s)) return it;
  if (s->kind == PL_MAP_KIND_HASH) {
    iter_load_hash(s, it, 0);
  } else {
    avl_set_iter_init(&it->impl.aset, as_avl(s), direction);
    iter_load_avl(it);
  }
  return it;
}

pl_map_iter* pl_set_iter_next(pl_set* s, pl_map_iter* it) {
  if (!valid(s) || !it->key) return it;
  if (s->kind == PL_MAP_KIND_HASH) {
    iter_load_hash(s, it, it->impl.pos);
  } else {
    avl_set_iter_next(&it->impl.aset);
    iter_load_avl(it);
  }
  return it;
}
