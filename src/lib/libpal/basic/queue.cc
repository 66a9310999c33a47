// The blocking queue: two singly linked lists under one mutex. Producers append to the push list;
// the consumer takes from the pop list and, when that runs dry, moves the whole push list over.
// The concatenation pop list + push list is the queue's order. Waits use condition variables with
// the queue's own state as their predicate, so a wake-up never loses an item or a time-out.
//
// An allocating queue takes its nodes from slabs: 1 KiB heap blocks aligned to their size, each a
// small header and 63 nodes, so that a node finds its slab by masking its address. A burst of
// pushes then costs one heap call per 63 items, and the nodes of consecutive items share cache
// lines, as the consumer reads them. The nodes of items that left go first to a spare list, which
// the next pushes take from, so a steady flow costs no heap call at all; the spare list is
// bounded, and every other node goes back to its slab, which returns to the heap as soon as all
// its nodes are back. All of it is under the mutex that both sides take anyway, and the heap is
// never called while the mutex is held in push and pop.
#include "libpal/basic/queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <new>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"

namespace {

constexpr uint8_t FALSE = 0;

// Node of an allocating queue; its first word is the link, as for a non-allocating item.
struct qnode {
  void* next;
  void* item;
};

// The link is the first pointer-sized word of a node (qnode or the item itself). It is read and
// written as bytes: for a non-allocating queue the word lies inside the caller's record.
inline void* link_get(void* n) {
  void* v;
  std::memcpy(&v, n, sizeof v);
  return v;
}
inline void link_set(void* n, void* v) { std::memcpy(n, &v, sizeof v); }

// Most spare nodes an allocating queue keeps for reuse.
constexpr int kMaxSpare = 64;

constexpr size_t kSlabBytes = 1024;
constexpr uint32_t kSlabNodes = (kSlabBytes - 16) / sizeof(qnode);

struct slab {
  uint32_t carved;  // nodes handed out so far, from the front
  uint32_t live;    // nodes handed out and not given back (queued or spare)
  uint64_t reserved;
  qnode nodes[kSlabNodes];
};
static_assert(sizeof(slab) == kSlabBytes, "a slab fills its aligned block");

inline slab* slab_of(qnode* n) {
  return reinterpret_cast<slab*>(reinterpret_cast<uintptr_t>(n) & ~uintptr_t{kSlabBytes - 1});
}

}  // namespace

// The parameters are set at creation; the lists, the spare nodes and the slabs are under mu.
// The count changes only under mu and is read without it.
struct queue {
  queue_free_fn free_cb = nullptr;
  qv::mutex mu;
  void* push_head GUARDED_BY(mu) = nullptr;
  void* push_tail GUARDED_BY(mu) = nullptr;
  void* pop_head GUARDED_BY(mu) = nullptr;
  int32_t max = 0;
  std::atomic<int32_t> count{0};
  std::condition_variable not_empty;
  std::condition_variable not_full;
  int pop_waiters GUARDED_BY(mu) = 0;
  int push_waiters GUARDED_BY(mu) = 0;
  uint8_t not_alloc_node = 0;
  void* user = nullptr;
  qnode* spare GUARDED_BY(mu) = nullptr;  // linked through next
  int n_spare GUARDED_BY(mu) = 0;
  slab* cur GUARDED_BY(mu) = nullptr;  // the slab new nodes are carved from
};

namespace {

inline void* node_item(const queue* q, void* n) {
  return q->not_alloc_node ? n : static_cast<qnode*>(n)->item;
}

// A node for a push: a spare one, else the next of the current slab; NULL when a new slab is
// needed.
qnode* take_node(queue* q) REQUIRES(q->mu) {
  qnode* n = q->spare;
  if (n != nullptr) {
    q->spare = static_cast<qnode*>(n->next);
    q->n_spare--;
    return n;
  }
  slab* s = q->cur;
  if (s == nullptr || s->carved == kSlabNodes) return nullptr;
  s->live++;
  return &s->nodes[s->carved++];
}

// Makes fresh the slab new nodes are carved from (the current one has none left; it is freed
// when its last node comes back).
void start_slab(queue* q, slab* fresh) REQUIRES(q->mu) {
  fresh->carved = 0;
  fresh->live = 0;
  q->cur = fresh;
}

// Gives n back to its slab; the slab when that made it empty for good (the caller frees it),
// else NULL.
slab* return_to_slab(queue* q, qnode* n) REQUIRES(q->mu) {
  slab* s = slab_of(n);
  if (--s->live != 0 || s->carved != kSlabNodes) return nullptr;
  if (q->cur == s) q->cur = nullptr;
  return s;
}

// Gives back the node of an item that left: onto the spare list while it has room, else to its
// slab. The slab to free (by the caller, after unlocking where it can), or NULL.
slab* give_node(queue* q, qnode* n) REQUIRES(q->mu) {
  if (q->n_spare < kMaxSpare) {
    n->next = q->spare;
    q->spare = n;
    q->n_spare++;
    return nullptr;
  }
  return return_to_slab(q, n);
}

// Frees the nodes of one list (allocating queue), calling the free callback on each item.
void free_list(queue* q, void* n) REQUIRES(q->mu) {
  while (n != nullptr) {
    void* next = link_get(n);
    if (!q->not_alloc_node) {
      if (q->free_cb != nullptr) q->free_cb(q->user, static_cast<qnode*>(n)->item);
      os_free_align(give_node(q, static_cast<qnode*>(n)));
    }
    n = next;
  }
}

}  // namespace

queue* queue_create(const queue_param* param) {
  if (param == nullptr) return nullptr;
  auto* q = new (std::nothrow) queue;
  if (q == nullptr) return nullptr;
  q->free_cb = param->free_cb;
  q->max = param->max > 0 ? param->max : 0;  // a negative bound means none, as 0 does
  q->not_alloc_node = param->not_alloc_node;
  q->user = param->user;
  return q;
}

int queue_push_wait(queue* hq, void* node, int64_t timeout_ms) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  PL_ASSERT_T("pal", node != nullptr, "node!=NULL");
  void* n = node;
  slab* unused = nullptr;  // freed after unlocking
  qv::lock lk(hq->mu);
  if (hq->not_alloc_node) {
    link_set(node, nullptr);
  } else {
    qnode* qn = take_node(hq);
    if (qn == nullptr) {
      lk.unlock();
      auto* fresh = static_cast<slab*>(os_malloc_align(kSlabBytes, kSlabBytes));
      if (fresh == nullptr) return -1;
      lk.relock();
      // Another producer may have made room meanwhile; then the fresh slab is not needed.
      qn = take_node(hq);
      if (qn == nullptr) {
        start_slab(hq, fresh);
        qn = take_node(hq);
      } else {
        unused = fresh;
      }
    }
    qn->next = nullptr;
    qn->item = node;
    n = qn;
  }
  if (hq->max != 0) {
    bool room = qv::wait_ms(
        hq->not_full, lk, timeout_ms,
        [hq] { return hq->count.load(std::memory_order_relaxed) < hq->max; }, &hq->push_waiters);
    if (!room) {
      slab* empty = hq->not_alloc_node ? nullptr : give_node(hq, static_cast<qnode*>(n));
      lk.unlock();
      os_free_align(empty);
      os_free_align(unused);
      return -2;
    }
  }
  if (hq->push_head != nullptr) {
    link_set(hq->push_tail, n);
  } else {
    hq->push_head = n;
  }
  hq->push_tail = n;
  hq->count.fetch_add(1, std::memory_order_relaxed);
  bool wake = hq->pop_waiters > 0;
  lk.unlock();
  if (wake) hq->not_empty.notify_one();
  os_free_align(unused);
  return 0;
}

int queue_push_nowait(queue* hq, void* node) { return queue_push_wait(hq, node, 0); }

void* queue_pop_wait(queue* hq, int64_t timeout_ms) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  qv::lock lk(hq->mu);
  bool got = qv::wait_ms(
      hq->not_empty, lk, timeout_ms, [hq] { return hq->count.load(std::memory_order_relaxed) > 0; },
      &hq->pop_waiters);
  if (!got) return nullptr;
  if (hq->pop_head == nullptr) {
    hq->pop_head = hq->push_head;
    hq->push_head = nullptr;
    hq->push_tail = nullptr;
  }
  void* n = hq->pop_head;
  if (n == nullptr) return nullptr;
  hq->pop_head = link_get(n);
  hq->count.fetch_sub(1, std::memory_order_relaxed);
  void* item = n;
  slab* empty = nullptr;
  if (!hq->not_alloc_node) {
    item = static_cast<qnode*>(n)->item;
    empty = give_node(hq, static_cast<qnode*>(n));
  }
  bool wake = hq->push_waiters > 0;
  lk.unlock();
  if (wake) hq->not_full.notify_one();
  os_free_align(empty);
  return item;
}

void* queue_pop_nowait(queue* hq) { return queue_pop_wait(hq, 0); }

int queue_size(queue* hq) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  return hq->count.load(std::memory_order_relaxed);
}

int queue_empty(queue* hq) { return queue_size(hq) == 0 ? 1 : 0; }

int queue_isfull(queue* hq) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  return (hq->max != 0 && hq->count.load(std::memory_order_relaxed) >= hq->max) ? 1 : 0;
}

int queue_del(queue* hq, void* item) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  queue* ctx = hq;
  PL_ASSERT("pal", ctx->not_alloc_node == FALSE);
  const qv::lock lk(hq->mu);
  // Push list first, then the pop list; the first node holding the item is removed.
  for (int which = 0; which < 2; ++which) {
    void** head = which == 0 ? &hq->push_head : &hq->pop_head;
    void* prev = nullptr;
    for (void* n = *head; n != nullptr; prev = n, n = link_get(n)) {
      if (node_item(hq, n) != item) continue;
      void* next = link_get(n);
      if (prev == nullptr) {
        *head = next;
      } else {
        link_set(prev, next);
      }
      if (which == 0 && hq->push_tail == n) hq->push_tail = prev;
      if (hq->free_cb != nullptr) hq->free_cb(hq->user, item);
      os_free_align(give_node(hq, static_cast<qnode*>(n)));
      hq->count.fetch_sub(1, std::memory_order_relaxed);
      return 0;
    }
  }
  return -1;
}

int queue_clear(queue* hq) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  const qv::lock lk(hq->mu);
  free_list(hq, hq->push_head);
  free_list(hq, hq->pop_head);
  hq->push_head = nullptr;
  hq->push_tail = nullptr;
  hq->pop_head = nullptr;
  hq->count.store(0, std::memory_order_relaxed);
  return 0;
}

int queue_close(queue* hq) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  (void)queue_clear(hq);
  // After the clear the only nodes out are the spare ones: give them back, and with them every
  // slab. Nobody else holds the queue any more; the lock is taken for the annotations' sake.
  {
    const qv::lock lk(hq->mu);
    while (qnode* n = hq->spare) {
      hq->spare = static_cast<qnode*>(n->next);
      os_free_align(return_to_slab(hq, n));
    }
    os_free_align(hq->cur);  // carved only in part, and nothing of it is out
  }
  delete hq;
  return 0;
}
