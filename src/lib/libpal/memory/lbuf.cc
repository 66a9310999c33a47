// The allocation list. Each block is a header {list node, requested size} directly ahead of the
// item's bytes; the list is circular with the oldest item first.
#include "libpal/memory/lbuf.h"

#include <atomic>
#include <cstring>
#include <new>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"

namespace {

struct item_hdr {
  list_node node;
  uint64_t size;
};
static_assert(sizeof(item_hdr) == 3 * sizeof(void*));

inline item_hdr* hdr_of(void* item) { return static_cast<item_hdr*>(item) - 1; }
inline void* item_of(list_node* n) { return reinterpret_cast<item_hdr*>(n) + 1; }

}  // namespace

// The parameters are set at init; the list and its count are under mu.
struct lbuf {
  qv::mutex mu;
  list_node head GUARDED_BY(mu){};
  char* name = nullptr;
  void* user = nullptr;
  uint64_t item_size = 0;
  lbuf_item_fn init_cb = nullptr;
  lbuf_item_fn exit_cb = nullptr;
  uint64_t count GUARDED_BY(mu) = 0;
  std::atomic<const void*> holder{nullptr};  // identity of the lbuf_lock holder's thread
};

namespace {

void* alloc_item(lbuf* B, size_t size, bool zero) {
  if (size > SIZE_MAX - sizeof(item_hdr)) return nullptr;
  size_t total = sizeof(item_hdr) + size;
  auto* h = static_cast<item_hdr*>(zero ? os_malloc0(total) : os_malloc(total));
  if (h == nullptr) return nullptr;
  h->size = size;
  void* item = h + 1;
  if (B->init_cb != nullptr) B->init_cb(item, B->user);
  const qv::lock lk(B->mu);
  list_add_tail(&B->head, &h->node);
  ++B->count;
  return item;
}

// A per-thread address identifies the calling thread without a system call.
thread_local const char tl_identity = 0;

bool is_holder(lbuf* B) { return B->holder.load(std::memory_order_relaxed) == &tl_identity; }

}  // namespace

lbuf* lbuf_init(const lbuf_param* param) {
  auto* B = new (std::nothrow) lbuf;
  if (B == nullptr) return nullptr;
  {
    const qv::lock lk(B->mu);  // not shared yet: taken for the annotations' sake
    list_head_init(&B->head);
  }
  if (param != nullptr) {
    if (param->name != nullptr) {
      B->name = os_strdup(param->name);
      if (B->name == nullptr) {
        delete B;
        return nullptr;
      }
    }
    B->user = param->user;
    B->item_size = param->item_size;
    B->init_cb = param->init_cb;
    B->exit_cb = param->exit_cb;
  }
  return B;
}

void lbuf_exit(lbuf* B) {
  if (B == nullptr) return;
  lbuf_free_all(B);
  os_free(B->name);
  delete B;
}

void* lbuf_malloc(lbuf* B, size_t size) { return alloc_item(B, size, false); }
void* lbuf_malloc0(lbuf* B, size_t size) { return alloc_item(B, size, true); }

void* lbuf_slab_malloc(lbuf* B) {
  PL_CHK_ASSERT("pal", B->item_size != 0, nullptr);
  return alloc_item(B, B->item_size, false);
}

void* lbuf_slab_malloc0(lbuf* B) {
  PL_CHK_ASSERT("pal", B->item_size != 0, nullptr);
  return alloc_item(B, B->item_size, true);
}

char* lbuf_strdup(lbuf* B, const char* text) {
  size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(lbuf_malloc(B, n));
  if (p != nullptr) std::memcpy(p, text, n);
  return p;
}

char* lbuf_strndup(lbuf* B, const char* text, size_t n) {
  size_t len = os_strnlen(text, n);
  auto* p = static_cast<char*>(lbuf_malloc(B, len + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, text, len);
  p[len] = 0;
  return p;
}

namespace {
void* vasprintf_alloc(void* ctx, size_t size) { return lbuf_malloc(static_cast<lbuf*>(ctx), size); }
}  // namespace

int lbuf_vasprintf(lbuf* B, char** out, const char* fmt, va_list ap) {
  int n = os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void*>(&vasprintf_alloc), B);
  if (n < 0 && *out != nullptr) {
    lbuf_free(B, *out);
    *out = nullptr;
  }
  return n;
}

char* lbuf_asprintf(lbuf* B, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* out = nullptr;
  int n = lbuf_vasprintf(B, &out, fmt, ap);
  va_end(ap);
  return n < 0 ? nullptr : out;
}

void* lbuf_realloc(lbuf* B, void* item, size_t size) {
  if (item == nullptr) return lbuf_malloc(B, size);
  if (size == 0) {
    lbuf_free(B, item);
    return nullptr;
  }
  uint64_t old = hdr_of(item)->size;
  if (size <= old) return item;
  void* n = lbuf_malloc(B, size);
  if (n == nullptr) return nullptr;
  std::memcpy(n, item, old);
  lbuf_free(B, item);
  return n;
}

void lbuf_free(lbuf* B, void* item) {
  if (item == nullptr) return;
  item_hdr* h = hdr_of(item);
  // The item leaves the list before its exit callback runs, so a concurrent walk never meets an
  // item that is being destroyed.
  if (is_holder(B)) {
    B->mu.assert_held();  // this thread's lbuf_lock
    list_node_del(&h->node);
    --B->count;
  } else {
    const qv::lock lk(B->mu);
    list_node_del(&h->node);
    --B->count;
  }
  if (B->exit_cb != nullptr) B->exit_cb(item, B->user);
  os_free(h);
}

// Only while no other thread uses the lbuf (its contract): the exit callbacks run as the list is
// walked, and they must not run under the mutex.
void lbuf_free_all(lbuf* B) NO_THREAD_SAFETY_ANALYSIS {
  list_node* n = B->head.next;
  while (n != &B->head) {
    list_node* next = n->next;
    if (B->exit_cb != nullptr) B->exit_cb(item_of(n), B->user);
    os_free(n);
    n = next;
  }
  list_head_init(&B->head);
  B->count = 0;
}

uint64_t lbuf_count(lbuf* B) {
  if (is_holder(B)) {
    B->mu.assert_held();  // this thread's lbuf_lock
    return B->count;
  }
  const qv::lock lk(B->mu);
  return B->count;
}

int lbuf_contains(lbuf* B, const void* addr) {
  const qv::lock lk(B->mu);
  for (list_node* n = B->head.next; n != &B->head; n = n->next) {
    if (item_of(n) == addr) return 1;
  }
  return 0;
}

// lbuf_lock returns with mu held and lbuf_unlock lets it go: a lock handed to the caller, which
// the annotations cannot follow across the opaque record.
void lbuf_lock(lbuf* B) NO_THREAD_SAFETY_ANALYSIS {
  B->mu.lock();
  B->holder.store(&tl_identity, std::memory_order_relaxed);
}

void lbuf_unlock(lbuf* B) NO_THREAD_SAFETY_ANALYSIS {
  B->holder.store(nullptr, std::memory_order_relaxed);
  B->mu.unlock();
}

// Between lbuf_lock and lbuf_unlock, or where no other thread uses the lbuf.
void lbuf_iter_init(lbuf* B, lbuf_iter* iter) NO_THREAD_SAFETY_ANALYSIS {
  iter->cur = B->head.next;
  iter->end = &B->head;
}

void* lbuf_iter_next(lbuf_iter* iter) {
  PL_ASSERT("pal", iter != NULL);
  if (iter->cur == iter->end) return nullptr;
  list_node* n = iter->cur;
  iter->cur = n->next;
  return item_of(n);
}
