// The byte-stream queue: chunks from a private lbuf carried by a non-allocating queue (each chunk
// holds its own queue link).
#include "libpal/memory/qbuf.h"

#include <atomic>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/basic/queue.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/lbuf.h"

namespace {

struct qbuf_chunk {
  qbuf_chunk* link;  // the queue's link word
  uint32_t len;
  uint8_t data[];
};

}  // namespace

struct qbuf {
  queue* q = nullptr;
  lbuf* chunks = nullptr;
  qbuf_chunk* pending = nullptr;  // the reader's
  uint64_t cap = 0;
  std::atomic<int64_t> queued{0};
  std::atomic<int32_t> eof{0};
};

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

int qbuf_exit(qbuf* h) {
  if (h == nullptr) return 0;
  if (h->q != nullptr) (void)queue_close(h->q);
  lbuf_exit(h->chunks);
  delete h;
  return 0;
}

int qbuf_reset(qbuf* h) {
  h->eof.store(0);
  h->queued.store(0);
  (void)queue_clear(h->q);
  h->pending = nullptr;
  lbuf_free_all(h->chunks);
  return 0;
}

void qbuf_set_eof(qbuf* h) { h->eof.store(1); }
int qbuf_is_eof(qbuf* h) { return h->eof.load(); }
int qbuf_empty(qbuf* h) { return queue_empty(h->q); }

int qbuf_write_timeout(qbuf* h, const void* data, uint64_t len, int64_t timeout_ms) {
  if (len > UINT32_MAX) return -1;
  if (h->cap != 0 && static_cast<uint64_t>(h->queued.load()) + len > h->cap) return -1;
  auto* c = static_cast<qbuf_chunk*>(lbuf_malloc(h->chunks, sizeof(qbuf_chunk) + len));
  if (c == nullptr) return -1;
  c->len = static_cast<uint32_t>(len);
  if (len != 0) std::memcpy(c->data, data, len);
  // Counted before the push, so that the reader never takes the count below zero.
  h->queued.fetch_add(static_cast<int64_t>(len));
  int rc = queue_push_wait(h->q, c, timeout_ms);
  if (rc != 0) {
    h->queued.fetch_sub(static_cast<int64_t>(len));
    lbuf_free(h->chunks, c);
    return rc;
  }
  return 0;
}

int qbuf_write(qbuf* h, const void* data, uint64_t len) { return qbuf_write_timeout(h, data, len, 0); }

int64_t qbuf_read_imp(qbuf* h, void* buf, uint64_t len, int mode, int64_t timeout_ms,
                      qbuf_check_fn check, uint8_t* stop) {
  PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", -1);
  auto* out = static_cast<uint8_t*>(buf);
  auto each = reinterpret_cast<qbuf_each_fn>(buf);
  uint64_t done = 0;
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
    h->queued.fetch_sub(static_cast<int64_t>(c->len));
    bool stop_now = false;
    if (mode == QBUF_READ_MULTI && check != nullptr && check(c->data, c->len) != 0) {
      if (stop != nullptr) *stop = 1;
      stop_now = true;
    }
    lbuf_free(h->chunks, c);
    if (mode == QBUF_READ_ONE || stop_now) break;
  }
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
