// The blocking queue: two singly linked lists under one mutex. Producers append to the push list;
// the consumer takes from the pop list and, when that runs dry, moves the whole push list over.
// The concatenation pop list + push list is the queue's order. Waits use condition variables with
// the queue's own state as their predicate, so a wake-up never loses an item or a time-out.
#include "libpal/basic/queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"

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

using steady = std::chrono::steady_clock;

}  // namespace

struct queue {
  queue_free_fn free_cb = nullptr;
  void* push_head = nullptr;
  void* push_tail = nullptr;
  void* pop_head = nullptr;
  int32_t max = 0;
  std::atomic<int32_t> count{0};
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  int pop_waiters = 0;   // under mu
  int push_waiters = 0;  // under mu
  uint8_t not_alloc_node = 0;
  void* user = nullptr;
};

namespace {

// Waits on cv under lk until pred holds or the time-out passes; true when pred holds.
template <class Pred>
bool wait_for_ms(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int& waiters,
                 int64_t timeout_ms, Pred pred) {
  if (pred()) return true;
  if (timeout_ms == 0) return false;
  ++waiters;
  bool ok;
  if (timeout_ms < 0) {
    cv.wait(lk, pred);
    ok = true;
  } else {
    ok = cv.wait_until(lk, steady::now() + std::chrono::milliseconds(timeout_ms), pred);
  }
  --waiters;
  return ok;
}

inline void* node_item(const queue* q, void* n) {
  return q->not_alloc_node ? n : static_cast<qnode*>(n)->item;
}

// Frees the nodes of one list (allocating queue), calling the free callback on each item.
void free_list(queue* q, void* n) {
  while (n != nullptr) {
    void* next = link_get(n);
    if (!q->not_alloc_node) {
      if (q->free_cb != nullptr) q->free_cb(q->user, static_cast<qnode*>(n)->item);
      os_free(n);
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
  if (hq->not_alloc_node) {
    link_set(node, nullptr);
  } else {
    auto* qn = static_cast<qnode*>(os_malloc(sizeof(qnode)));
    if (qn == nullptr) return -1;
    qn->next = nullptr;
    qn->item = node;
    n = qn;
  }
  std::unique_lock lk(hq->mu);
  if (hq->max != 0) {
    bool room = wait_for_ms(hq->not_full, lk, hq->push_waiters, timeout_ms,
                            [hq] { return hq->count.load(std::memory_order_relaxed) < hq->max; });
    if (!room) {
      lk.unlock();
      if (!hq->not_alloc_node) os_free(n);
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
  return 0;
}

int queue_push_nowait(queue* hq, void* node) { return queue_push_wait(hq, node, 0); }

void* queue_pop_wait(queue* hq, int64_t timeout_ms) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  std::unique_lock lk(hq->mu);
  bool got = wait_for_ms(hq->not_empty, lk, hq->pop_waiters, timeout_ms,
                         [hq] { return hq->count.load(std::memory_order_relaxed) > 0; });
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
  bool wake = hq->push_waiters > 0;
  lk.unlock();
  if (wake) hq->not_full.notify_one();
  if (hq->not_alloc_node) return n;
  void* item = static_cast<qnode*>(n)->item;
  os_free(n);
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
  std::lock_guard lk(hq->mu);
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
      os_free(n);
      hq->count.fetch_sub(1, std::memory_order_relaxed);
      return 0;
    }
  }
  return -1;
}

int queue_clear(queue* hq) {
  PL_ASSERT_T("pal", hq != nullptr, "hq!=NULL");
  std::lock_guard lk(hq->mu);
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
  delete hq;
  return 0;
}
