// The byte-stream queue: chunks from a private lbuf carried by a non-allocating queue (each chunk
// holds its own queue link), and the room of a bounded stream, which the reader announces to a
// writer waiting for it.
#include "libpal/memory/qbuf.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/basic/queue.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/lbuf.h"
#include "libpal/memory/mem_budget.h"

namespace {

struct qbuf_chunk {
  qbuf_chunk* link;  // the queue's link word
  uint32_t len;
  uint8_t data[];
};

// The lbuf's header ahead of each item and the allocator's own header and rounding.
constexpr uint64_t kChunkOverhead = sizeof(qbuf_chunk) + 3 * sizeof(void*) + 16;

}  // namespace

struct qbuf {
  queue* q = nullptr;
  lbuf* chunks = nullptr;
  qbuf_chunk* pending = nullptr;  // the reader's
  uint64_t cap = 0;
  // What the chunks queued and the writer's reservation hold on their account (set before any
  // use): the writer grows it, the reader gives back what it takes; of it, reserved is what the
  // writer charged up front and has not used yet (the writer's).
  mem_hold held;
  uint64_t reserved = 0;
  std::atomic<int64_t> queued{0};  // the cost of the chunks queued (the pending one included)
  std::atomic<int32_t> eof{0};
  // A writer waiting for room sleeps on room_cv. room_mu guards no field (the count is atomic):
  // it orders the reader's announcement after it gave room back against a writer's look at the
  // count before it sleeps, so no announcement falls between the two.
  qv::mutex room_mu;
  std::condition_variable room_cv;
};

namespace {

bool fits(const qbuf* h, uint64_t cost) {
  return h->cap == 0 || static_cast<uint64_t>(h->queued.load()) + cost <= h->cap;
}

// Wakes a writer waiting for room.
void room_made(qbuf* h) {
  if (h->cap == 0) return;
  { const qv::lock g(h->room_mu); }
  h->room_cv.notify_all();
}

// What the queued chunks gave up: off the count and back to the account.
void give_back(qbuf* h, uint64_t cost) {
  if (cost == 0) return;
  h->queued.fetch_sub(static_cast<int64_t>(cost));
  h->held.shrink(cost);
}

// Results of push besides 0 (queued) and -1 (no chunk could be allocated).
constexpr int kFull = 1;     // past the cap now
constexpr int kRefused = 2;  // the account refused it

int push(qbuf* h, const void* data, uint64_t len, int64_t timeout_ms) {
  const uint64_t cost = len != 0 ? qbuf_chunk_cost(len) : 0;
  if (!fits(h, cost)) return kFull;
  if (h->reserved >= cost) {
    h->reserved -= cost;
  } else if (h->held.grow(cost, nullptr) != 0) {
    return kRefused;
  }
  auto* c = static_cast<qbuf_chunk*>(lbuf_malloc(h->chunks, sizeof(qbuf_chunk) + len));
  if (c == nullptr) {
    h->held.shrink(cost);
    return -1;
  }
  c->len = static_cast<uint32_t>(len);
  if (len != 0) std::memcpy(c->data, data, len);
  // Counted before the push, so that the reader never takes the count below zero.
  h->queued.fetch_add(static_cast<int64_t>(cost));
  int rc = queue_push_wait(h->q, c, timeout_ms);
  if (rc != 0) {
    give_back(h, cost);
    lbuf_free(h->chunks, c);
    return -1;
  }
  return 0;
}

// Gives back what every chunk still queued holds (the stream is being emptied).
void give_back_all(qbuf* h) {
  const int64_t n = h->queued.exchange(0);
  if (n > 0) h->held.shrink(static_cast<uint64_t>(n));
}

}  // namespace

uint64_t qbuf_chunk_cost(uint64_t len) { return len + kChunkOverhead; }

qbuf* qbuf_init(uint64_t cap) {
  auto* h = new (std::nothrow) qbuf;
  if (h == nullptr) return nullptr;
  queue_param qp{nullptr, 0, 1, nullptr};
  lbuf_param lp{nullptr, nullptr, nullptr, nullptr, 0};
  h->q = queue_create(&qp);
  h->chunks = lbuf_init(&lp);
  if (h->q == nullptr || h->chunks == nullptr) {
    (void)qbuf_exit(h);
    return nullptr;
  }
  h->cap = cap;
  return h;
}

void qbuf_set_account(qbuf* h, mem_account* a) { h->held.set_account(a); }

int qbuf_reserve(qbuf* h, uint64_t n, pl_errp* errp) {
  const int r = h->held.grow(n, errp);
  if (r == 0 && h->held.account() != nullptr) h->reserved += n;
  return r;
}

void qbuf_unreserve(qbuf* h) {
  h->held.shrink(h->reserved);
  h->reserved = 0;
}

int qbuf_exit(qbuf* h) {
  if (h == nullptr) return 0;
  give_back_all(h);
  qbuf_unreserve(h);
  if (h->q != nullptr) (void)queue_close(h->q);
  lbuf_exit(h->chunks);
  delete h;
  return 0;
}

int qbuf_reset(qbuf* h) {
  h->eof.store(0);
  give_back_all(h);
  (void)queue_clear(h->q);
  h->pending = nullptr;
  lbuf_free_all(h->chunks);
  room_made(h);
  return 0;
}

uint64_t qbuf_held(qbuf* h) {
  const int64_t n = h->queued.load();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

void qbuf_set_eof(qbuf* h) { h->eof.store(1); }
int qbuf_is_eof(qbuf* h) { return h->eof.load(); }
int qbuf_empty(qbuf* h) { return queue_empty(h->q); }

int qbuf_write_timeout(qbuf* h, const void* data, uint64_t len, int64_t timeout_ms) {
  if (len > UINT32_MAX) return -1;
  const int r = push(h, data, len, timeout_ms);
  return r == 0 ? 0 : r == kRefused ? -8 : -1;
}

int qbuf_write_wait(qbuf* h, const void* data, uint64_t len, int64_t timeout_ms,
                    bool (*abort)(void* user), void* user) {
  if (len > UINT32_MAX || (h->cap != 0 && len != 0 && qbuf_chunk_cost(len) > h->cap)) return -1;
  const uint64_t cost = len != 0 ? qbuf_chunk_cost(len) : 0;
  const uint64_t t0 = os_clock_ms();
  for (;;) {
    const int r = push(h, data, len, 0);
    if (r <= 0) return r;
    if (abort != nullptr && abort(user)) return -2;
    int64_t wait = 50;
    if (timeout_ms >= 0) {
      const auto spent = static_cast<int64_t>(os_clock_ms() - t0);
      if (spent >= timeout_ms) return -40;
      wait = std::min(wait, timeout_ms - spent);
    }
    // The reader gives room back before it takes the lock to announce it: looked at under the
    // lock, no announcement is missed. Room in the account may come from any stream that draws
    // on it, which announces nothing here: that wait is the time slice alone.
    qv::lock g(h->room_mu);
    if (r == kRefused || !fits(h, cost)) {
      h->room_cv.wait_for(g.std_lock(), std::chrono::milliseconds(wait));
    }
  }
}

int qbuf_write(qbuf* h, const void* data, uint64_t len) { return qbuf_write_timeout(h, data, len, 0); }

int64_t qbuf_read_imp(qbuf* h, void* buf, uint64_t len, int mode, int64_t timeout_ms,
                      qbuf_check_fn check, uint8_t* stop) {
  PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", -1);
  auto* out = static_cast<uint8_t*>(buf);
  auto each = reinterpret_cast<qbuf_each_fn>(buf);
  uint64_t done = 0;
  bool taken = false;
  for (bool first = true;; first = false) {
    qbuf_chunk* c = h->pending;
    if (c != nullptr) {
      h->pending = nullptr;
    } else {
      c = static_cast<qbuf_chunk*>(queue_pop_wait(h->q, first ? timeout_ms : 0));
    }
    if (c == nullptr) break;
    if (mode == QBUF_READ_EACH) {
      each(c->data, c->len);
    } else {
      uint64_t need = c->len + (mode == QBUF_READ_FRAMES ? 4u : 0u);
      uint64_t left = len - done;
      if (need > left) {
        h->pending = c;
        if (first) {
          LOGE("pal", "len=%u blen=%u len must >= blen", static_cast<unsigned>(left),
               static_cast<unsigned>(need));
        }
        break;
      }
      if (mode == QBUF_READ_FRAMES) {
        std::memcpy(out + done, &c->len, 4);
        done += 4;
      }
      std::memcpy(out + done, c->data, c->len);
      done += c->len;
    }
    give_back(h, c->len != 0 ? qbuf_chunk_cost(c->len) : 0);
    bool stop_now = false;
    if (mode == QBUF_READ_MULTI && check != nullptr && check(c->data, c->len) != 0) {
      if (stop != nullptr) *stop = 1;
      stop_now = true;
    }
    lbuf_free(h->chunks, c);
    taken = true;
    if (mode == QBUF_READ_ONE || stop_now) break;
  }
  if (taken) room_made(h);
  return mode == QBUF_READ_EACH ? 0 : static_cast<int64_t>(done);
}

int64_t qbuf_read_chunk(qbuf* h, void* buf, uint64_t len) {
  return qbuf_read_imp(h, buf, len, QBUF_READ_ONE, 0, nullptr, nullptr);
}
int64_t qbuf_read_chunk_wait(qbuf* h, void* buf, uint64_t len, int64_t timeout_ms) {
  return qbuf_read_imp(h, buf, len, QBUF_READ_ONE, timeout_ms, nullptr, nullptr);
}
int64_t qbuf_read_frames(qbuf* h, void* buf, uint64_t len) {
  return qbuf_read_imp(h, buf, len, QBUF_READ_FRAMES, 0, nullptr, nullptr);
}
int64_t qbuf_mread(qbuf* h, void* buf, uint64_t len) {
  return qbuf_read_imp(h, buf, len, QBUF_READ_MULTI, 0, nullptr, nullptr);
}
int64_t qbuf_mread_wait2(qbuf* h, void* buf, uint64_t len, int64_t timeout_ms) {
  return qbuf_read_imp(h, buf, len, QBUF_READ_MULTI, timeout_ms, nullptr, nullptr);
}
int64_t qbuf_mread_wait3(qbuf* h, void* buf, uint64_t len, qbuf_check_fn check, uint8_t* stop,
                         int64_t timeout_ms) {
  return qbuf_read_imp(h, buf, len, QBUF_READ_MULTI, timeout_ms, check, stop);
}
int64_t qbuf_read_each(qbuf* h, qbuf_each_fn cb) {
  return qbuf_read_imp(h, reinterpret_cast<void*>(cb), 0, QBUF_READ_EACH, 0, nullptr, nullptr);
}
