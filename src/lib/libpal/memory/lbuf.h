// Allocation list: every block it hands out is linked into one list, so that its owner can
// count, test, walk and free all of its items at once, with per-item constructor and destructor
// callbacks on every allocation and release. Connection contexts, event and connection pools,
// virtual devices, byte-stream chunks and difference records live in lbufs.
//
// Thread safety: allocation, release, lbuf_contains and the count are safe from any thread. A
// walk that frees items runs between lbuf_lock and lbuf_unlock: the holder's own lbuf_free calls
// skip the mutex, other threads' calls wait for it; the holder must not allocate from the same
// lbuf (nor call lbuf_contains) before unlocking. Callbacks run without the lbuf's mutex held.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/basic/list.h"

// Item callback: (item address, user of the parameters).
using lbuf_item_fn = void (*)(void* item, void* user);

// Filled by the caller and read once by lbuf_init.
struct lbuf_param {
  const char* name;       // copied; may be NULL
  lbuf_item_fn init_cb;   // after each allocation; NULL = none
  lbuf_item_fn exit_cb;   // before each release; NULL = none
  void* user;
  uint64_t item_size;     // size of the slab allocations; 0 = only sized requests
};

struct lbuf;

// Iterator in the caller's memory.
struct lbuf_iter {
  list_node* cur;
  list_node* end;  // the lbuf's list head
};

// New empty lbuf; NULL when it cannot be allocated. Released with lbuf_exit.
lbuf* lbuf_init(const lbuf_param* param);
// Releases every item (exit callbacks run), the mutex, the name and the record; NULL ignored.
void lbuf_exit(lbuf* B);
// New item of size bytes (init callback run), or NULL (nothing called, nothing changed).
void* lbuf_malloc(lbuf* B, size_t size);
// As lbuf_malloc, zero-filled.
void* lbuf_malloc0(lbuf* B, size_t size);
// New item of item_size bytes, or NULL; an lbuf made with item_size 0 logs the failed check
// "B->item_size != 0" and gives NULL.
void* lbuf_slab_malloc(lbuf* B);
void* lbuf_slab_malloc0(lbuf* B);
// Copy of the text with its NUL in a new item, or NULL.
char* lbuf_strdup(lbuf* B, const char* text);
// Copy of at most n bytes of the text (up to its first NUL) plus a NUL, or NULL.
char* lbuf_strndup(lbuf* B, const char* text, size_t n);
// New item holding the formatted text, or NULL.
char* lbuf_asprintf(lbuf* B, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The formatted length with the new item in *out, or -1 (*out NULL).
int lbuf_vasprintf(lbuf* B, char** out, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// NULL item: lbuf_malloc. Size above the item's recorded size: a new item holding the old bytes,
// the old item released (NULL, the old item untouched, when that fails). Size 1 up to the
// recorded size: the same item. Size 0: the item is released and the result is NULL.
void* lbuf_realloc(lbuf* B, void* item, size_t size);
// Releases the item (exit callback run after it left the list); NULL is ignored.
void lbuf_free(lbuf* B, void* item);
// Releases every item, oldest first; the lbuf stays usable. Only while no other thread uses it.
void lbuf_free_all(lbuf* B);
// Number of live items.
uint64_t lbuf_count(lbuf* B);
// 1 when addr is the address of one of its items, else 0 (a linear walk).
int lbuf_contains(lbuf* B, const void* addr);
// Take and give back the lbuf for a walk that may free items.
void lbuf_lock(lbuf* B);
void lbuf_unlock(lbuf* B);
// Sets the iterator to the oldest item.
void lbuf_iter_init(lbuf* B, lbuf_iter* iter);
// The current item, advancing first (so the holder may free the item it receives); NULL after
// the newest item. A NULL iterator stops the process.
void* lbuf_iter_next(lbuf_iter* iter);
