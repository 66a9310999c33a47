// Small allocator interface over a private lbuf: a record of function slots (allocate, free,
// clear, destroy) that containers call instead of the heap. The slab manager serves items of
// one fixed size (tree nodes), the pool manager blocks of any size (copied keys, values, texts).
// No locking of its own beyond the lbuf's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/memory/lbuf.h"

struct mem_alloc_mgr {
  int32_t kind;        // always 0
  lbuf* lb;            // the backing lbuf (nameless, no callbacks)
  uint64_t item_size;  // slab item size; 0 for a pool manager
  void* (*alloc)(lbuf* b, size_t size);  // size is ignored by a slab manager
  void (*free)(lbuf* b, void* item);
  void (*clear)(lbuf* b);
  void (*destroy)(lbuf* b);
};

// New slab manager for items of item_size bytes; NULL when it or its lbuf cannot be created.
// A kind other than 0 stops the process. reserved is ignored.
mem_alloc_mgr* mem_slab_mgr_init(int kind, void* reserved, uint64_t item_size);
// An item of item_size bytes, or NULL.
void* mem_slab_mgr_alloc(mem_alloc_mgr* m);
// An item with its item_size bytes zeroed, or NULL.
void* mem_slab_mgr_alloc0(mem_alloc_mgr* m);
void mem_slab_mgr_free(mem_alloc_mgr* m, void* item);
// Frees every item; the manager stays usable.
void mem_slab_mgr_clear(mem_alloc_mgr* m);
// Destroys the lbuf with every item still allocated, then the manager; NULL is ignored.
void mem_slab_mgr_exit(mem_alloc_mgr* m);

// New pool manager; NULL when it or its lbuf cannot be created. A kind other than 0 stops the
// process. reserved is ignored.
mem_alloc_mgr* mem_pool_mgr_init(int kind, void* reserved);
// A block of size bytes, or NULL.
void* mem_pool_mgr_alloc(mem_alloc_mgr* m, size_t size);
// Frees the block (nothing when the free slot is empty).
void mem_pool_mgr_free(mem_alloc_mgr* m, void* block);
// Copy of the text with its NUL, or NULL.
char* mem_pool_mgr_strdup(mem_alloc_mgr* m, const char* text);
void mem_pool_mgr_clear(mem_alloc_mgr* m);
void mem_pool_mgr_exit(mem_alloc_mgr* m);
