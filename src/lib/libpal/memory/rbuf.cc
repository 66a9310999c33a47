// The ring of records. A record's slot is its sequence number modulo the capacity; the write
// sequence minus the read sequence is the number of queued records. A reservation is published
// only when it is committed, so a reader never meets a half-written slot.
#include "libpal/memory/rbuf.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"

// The sizes, the prefix width and the slot array are set at init; the sequences, the count, the
// statistics, the slots' contents and the reservation are under mu.
struct rbuf {
  uint64_t all_size = 0;
  uint64_t BlockSize = 0;  // slot size: block size + prefix
  uint64_t MaxQueueSize = 0;
  uint8_t* data = nullptr;
  qv::mutex mu;
  uint64_t queued GUARDED_BY(mu) = 0;
  uint64_t rseq GUARDED_BY(mu) = 0;
  uint64_t wseq GUARDED_BY(mu) = 0;
  rbuf_stats st GUARDED_BY(mu){};
  std::atomic<int64_t> qbytes{0};  // payload bytes queued; read without the mutex
  std::condition_variable written;
  std::condition_variable released;
  int read_waiters GUARDED_BY(mu) = 0;
  int write_waiters GUARDED_BY(mu) = 0;
  uint8_t wide = 0;
  int32_t bs_byte = 2;
  uint64_t pending GUARDED_BY(mu) = 0;  // size of the reservation held with mu, 0 = none
  ~rbuf() { os_free(data); }
};

namespace {

uint8_t* slot_at(rbuf* r, uint64_t seq) { return r->data + (seq % r->MaxQueueSize) * r->BlockSize; }

uint64_t prefix_get(const rbuf* r, const uint8_t* slot) {
  if (r->wide) {
    uint32_t v;
    std::memcpy(&v, slot, 4);
    return v;
  }
  uint16_t v;
  std::memcpy(&v, slot, 2);
  return v;
}

void prefix_set(const rbuf* r, uint8_t* slot, uint64_t len) {
  if (r->wide) {
    auto v = static_cast<uint32_t>(len);
    std::memcpy(slot, &v, 4);
  } else {
    auto v = static_cast<uint16_t>(len);
    std::memcpy(slot, &v, 2);
  }
}

// Publishes the record whose payload was placed in the slot at the write sequence.
void commit_locked(rbuf* r, uint64_t size) REQUIRES(r->mu) {
  if (r->queued >= r->MaxQueueSize) {
    // The slot being published is the oldest record's: drop that record first.
    uint64_t old = prefix_get(r, slot_at(r, r->rseq));
    ++r->rseq;
    r->st.bytes_dropped += old;
    ++r->st.records_dropped;
    r->qbytes.fetch_sub(static_cast<int64_t>(old), std::memory_order_relaxed);
  } else {
    ++r->queued;
  }
  prefix_set(r, slot_at(r, r->wseq), size);
  ++r->wseq;
  ++r->st.records_written;
  r->st.bytes_written += size;
  r->qbytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}

// Wakes the waiting readers after a record was published (called with mu released).
void wake_readers(rbuf* r, bool any) {
  if (any) r->written.notify_all();
}

int check_size(rbuf* ctx, uint64_t size) {
  PL_CHK_ASSERT_T("pal", size > 0 && size <= ctx->BlockSize - ctx->bs_byte,
                  "size>0 && size<=ctx->BlockSize-ctx->bs_byte", -1);
  return 0;
}

}  // namespace

rbuf* rbuf_init(uint64_t all_size, uint64_t block_size) {
  PL_CHK_ASSERT_T("pal", all_size > 2, "all_size>2", nullptr);
  // A block size above 65535 is served with 4-byte prefixes; one above 32 bits cannot be.
  PL_CHK_ASSERT_T("pal", block_size > 2 && block_size <= UINT32_MAX - 4,
                  "block_size>2 && block_size<=UINT16_MAX", nullptr);
  auto* r = new (std::nothrow) rbuf;
  if (r == nullptr) return nullptr;
  r->all_size = all_size;
  r->wide = block_size > UINT16_MAX ? 1 : 0;
  r->bs_byte = r->wide ? 4 : 2;
  r->BlockSize = block_size + static_cast<uint64_t>(r->bs_byte);
  r->MaxQueueSize = all_size / r->BlockSize;
  if (r->MaxQueueSize < 2) {
    LOGE("pal", "MaxQueueSize=%d <2 error\n", static_cast<int>(r->MaxQueueSize));
    delete r;
    return nullptr;
  }
  r->data = static_cast<uint8_t*>(os_malloc(all_size));
  if (r->data == nullptr) {
    delete r;
    return nullptr;
  }
  return r;
}

int rbuf_exit(rbuf* h) {
  if (h == nullptr) return -1;
  delete h;
  return 0;
}

int rbuf_clear(rbuf* h) {
  if (h == nullptr) return -1;
  const qv::lock lk(h->mu);
  h->queued = 0;
  h->rseq = 0;
  h->wseq = 0;
  h->qbytes.store(0, std::memory_order_relaxed);
  h->st = rbuf_stats{};
  return 0;
}

// Returns with mu held, for rbuf_alloc_unlock to commit and let go: a lock handed between two
// calls, which the annotations cannot follow.
void* rbuf_alloc_lock(rbuf* h, uint64_t size) NO_THREAD_SAFETY_ANALYSIS {
  PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", nullptr);
  if (check_size(h, size) != 0) return nullptr;
  h->mu.lock();
  h->pending = size;
  return slot_at(h, h->wseq) + h->bs_byte;
}

void rbuf_alloc_unlock(rbuf* h) {
  PL_CHK_ASSERT_VOID_T("pal", h != nullptr, "h!=NULL");
  h->mu.assert_held();  // since rbuf_alloc_lock
  bool wake = false;
  if (h->pending != 0) {
    commit_locked(h, h->pending);
    h->pending = 0;
    wake = h->read_waiters > 0;
  }
  h->mu.unlock();
  wake_readers(h, wake);
}

int rbuf_write(rbuf* h, const void* block, uint64_t size) {
  PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", -1);
  PL_CHK_ASSERT_T("pal", block != nullptr, "block!=NULL", -1);
  void* p = rbuf_alloc_lock(h, size);
  if (p == nullptr) return -1;
  std::memcpy(p, block, size);
  rbuf_alloc_unlock(h);
  return 0;
}

int rbuf_write_wait(rbuf* h, const void* block, uint64_t size, int64_t timeout_ms) {
  PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", -1);
  PL_CHK_ASSERT_T("pal", block != nullptr, "block!=NULL", -1);
  if (check_size(h, size) != 0) return -1;
  qv::lock lk(h->mu);
  if (!qv::wait_ms(
          h->released, lk, timeout_ms,
          [h] {
            h->mu.assert_held();
            return h->queued + 1 < h->MaxQueueSize;
          },
          &h->write_waiters)) {
    return -2;
  }
  std::memcpy(slot_at(h, h->wseq) + h->bs_byte, block, size);
  commit_locked(h, size);
  bool wake = h->read_waiters > 0;
  lk.unlock();
  wake_readers(h, wake);
  return 0;
}

int rbuf_is_full(rbuf* h) {
  const qv::lock lk(h->mu);
  return h->queued + 1 >= h->MaxQueueSize ? 1 : 0;
}

int rbuf_is_empty(rbuf* h) {
  const qv::lock lk(h->mu);
  return h->rseq >= h->wseq ? 1 : 0;
}

int64_t rbuf_read_imp(rbuf* h, void* buf, uint64_t len, int mode, int64_t timeout_ms) {
  PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", -1);
  PL_CHK_ASSERT_T("pal", buf != nullptr, "buf!=NULL", -1);
  rbuf* ctx = h;
  if (mode == RBUF_READ_SLOTS) {
    PL_CHK_ASSERT_T("pal", len >= ctx->BlockSize, "len>=ctx->BlockSize", -1);
  } else if (mode != RBUF_READ_EACH) {
    PL_CHK_ASSERT_T("pal", len + ctx->bs_byte >= ctx->BlockSize, "len+ctx->bs_byte>=ctx->BlockSize",
                    -1);
  }
  qv::lock lk(h->mu);
  if (mode != RBUF_READ_EACH &&
      !qv::wait_ms(
          h->written, lk, timeout_ms, [h] { return h->qbytes.load(std::memory_order_relaxed) > 0; },
          &h->read_waiters)) {
    return 0;
  }
  ++h->st.read_calls;
  auto* out = static_cast<uint8_t*>(buf);
  auto each = reinterpret_cast<rbuf_each_fn>(buf);
  const uint64_t block = h->BlockSize - static_cast<uint64_t>(h->bs_byte);
  uint64_t done = 0;
  uint64_t records = 0;
  while (h->rseq < h->wseq) {
    uint64_t left = len - done;
    if (mode == RBUF_READ_SLOTS && left < h->BlockSize) break;
    if (mode == RBUF_READ_ONE && records == 1) break;
    if (mode == RBUF_READ_MULTI && left < block) break;
    const uint8_t* slot = slot_at(h, h->rseq);
    uint64_t plen = prefix_get(h, slot);
    ++h->rseq;
    h->st.bytes_read += plen;
    if (mode == RBUF_READ_SLOTS) {
      std::memcpy(out + done, slot, h->bs_byte + plen);
      done += h->bs_byte + plen;
    } else if (mode == RBUF_READ_EACH) {
      each(slot + h->bs_byte, plen);
    } else {
      std::memcpy(out + done, slot + h->bs_byte, plen);
      done += plen;
    }
    ++records;
    --h->queued;
    h->qbytes.fetch_sub(static_cast<int64_t>(plen), std::memory_order_relaxed);
  }
  bool wake = h->write_waiters > 0;
  lk.unlock();
  if (wake) h->released.notify_all();
  return mode == RBUF_READ_EACH ? 0 : static_cast<int64_t>(done);
}

int64_t rbuf_read(rbuf* h, void* buf, uint64_t len) {
  return rbuf_read_imp(h, buf, len, RBUF_READ_ONE, 0);
}
int64_t rbuf_read_wait(rbuf* h, void* buf, uint64_t len, int64_t timeout_ms) {
  return rbuf_read_imp(h, buf, len, RBUF_READ_ONE, timeout_ms);
}
int64_t rbuf_read_each(rbuf* h, rbuf_each_fn cb) {
  return rbuf_read_imp(h, reinterpret_cast<void*>(cb), 0, RBUF_READ_EACH, 0);
}
int64_t rbuf_read_all(rbuf* h, void* buf, uint64_t len) {
  return rbuf_read_imp(h, buf, len, RBUF_READ_SLOTS, 0);
}
int64_t rbuf_mread(rbuf* h, void* buf, uint64_t len) {
  return rbuf_read_imp(h, buf, len, RBUF_READ_MULTI, 0);
}
int64_t rbuf_mread_wait(rbuf* h, void* buf, uint64_t len, int64_t timeout_ms) {
  return rbuf_read_imp(h, buf, len, RBUF_READ_MULTI, timeout_ms);
}

int rbuf_get_stats(rbuf* h, rbuf_stats* out) {
  const qv::lock lk(h->mu);
  *out = h->st;
  return 0;
}

uint64_t rbuf_get_drop_count(rbuf* h) {
  if (h == nullptr) return 0;
  const qv::lock lk(h->mu);
  return h->st.records_dropped;
}
