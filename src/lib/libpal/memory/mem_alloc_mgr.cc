// The slab and pool managers.
#include "libpal/memory/mem_alloc_mgr.h"

#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"

namespace {

void* slab_alloc(lbuf* b, size_t) { return lbuf_slab_malloc(b); }

mem_alloc_mgr* mgr_new(int kind, bool slab, uint64_t item_size) {
  if (kind != 0) PL_ASSERT("pal", 0);
  auto* m = static_cast<mem_alloc_mgr*>(os_malloc0(sizeof(mem_alloc_mgr)));
  if (m == nullptr) return nullptr;
  lbuf_param p{nullptr, nullptr, nullptr, nullptr, item_size};
  m->lb = lbuf_init(&p);
  if (m->lb == nullptr) {
    os_free(m);
    return nullptr;
  }
  m->kind = 0;
  m->item_size = item_size;
  m->alloc = slab ? slab_alloc : lbuf_malloc;
  m->free = lbuf_free;
  m->clear = lbuf_free_all;
  m->destroy = lbuf_exit;
  return m;
}

void mgr_exit(mem_alloc_mgr* m) {
  if (m == nullptr) return;
  if (m->destroy != nullptr) m->destroy(m->lb);
  os_free(m);
}

}  // namespace

mem_alloc_mgr* mem_slab_mgr_init(int kind, void* reserved, uint64_t item_size) {
  (void)reserved;
  return mgr_new(kind, true, item_size);
}

void* mem_slab_mgr_alloc(mem_alloc_mgr* m) { return m->alloc(m->lb, m->item_size); }

void* mem_slab_mgr_alloc0(mem_alloc_mgr* m) {
  void* p = m->alloc(m->lb, m->item_size);
  if (p != nullptr) std::memset(p, 0, m->item_size);
  return p;
}

void mem_slab_mgr_free(mem_alloc_mgr* m, void* item) {
  if (m->free != nullptr) m->free(m->lb, item);
}

void mem_slab_mgr_clear(mem_alloc_mgr* m) {
  if (m->clear != nullptr) m->clear(m->lb);
}

void mem_slab_mgr_exit(mem_alloc_mgr* m) { mgr_exit(m); }

mem_alloc_mgr* mem_pool_mgr_init(int kind, void* reserved) {
  (void)reserved;
  return mgr_new(kind, false, 0);
}

void* mem_pool_mgr_alloc(mem_alloc_mgr* m, size_t size) { return m->alloc(m->lb, size); }

void mem_pool_mgr_free(mem_alloc_mgr* m, void* block) {
  if (m->free != nullptr) m->free(m->lb, block);
}

char* mem_pool_mgr_strdup(mem_alloc_mgr* m, const char* text) {
  size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(m->alloc(m->lb, n));
  if (p != nullptr) std::memcpy(p, text, n);
  return p;
}

void mem_pool_mgr_clear(mem_alloc_mgr* m) {
  if (m->clear != nullptr) m->clear(m->lb);
}

void mem_pool_mgr_exit(mem_alloc_mgr* m) { mgr_exit(m); }
