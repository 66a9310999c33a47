// The producer/consumer block array and the thread-pool block array.
#include "libpal/memory/mbuf.h"

#include <condition_variable>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"

// The sizes and the block array are set at init; the indexes, the count of blocks written and
// not yet released, and the short block are under mu.
struct mbuf {
  uint64_t all_size = 0;
  uint64_t block_size = 0;
  uint64_t block_count = 0;
  uint8_t* data = nullptr;
  qv::mutex mu;
  uint64_t outstanding GUARDED_BY(mu) = 0;
  uint8_t* short_block GUARDED_BY(mu) = nullptr;
  uint64_t short_len GUARDED_BY(mu) = 0;
  int32_t read_idx GUARDED_BY(mu) = 0;
  int32_t write_idx GUARDED_BY(mu) = 0;
  std::condition_variable written;
  std::condition_variable released;
  ~mbuf() { os_free(data); }
};

struct mbuf2 {
  uint64_t block_size = 0;
  uint64_t max_idx = 0;
  uint64_t alloc_idx = 0;
  uint8_t* data = nullptr;
  mbuf2_block** table = nullptr;  // followed by the descriptors in the same block
};

namespace {

// The next block to fill, or NULL.
uint8_t* next_write_block(mbuf* h) REQUIRES(h->mu) {
  auto w = static_cast<uint64_t>(h->write_idx);
  if (h->outstanding >= h->block_count || w >= h->block_count) return nullptr;
  return h->data + w * h->block_size;
}

int commit_locked(mbuf* ctx, uint64_t size) REQUIRES(ctx->mu) {
  PL_CHK_ASSERT_T("pal", size > 0 && size <= ctx->block_size, "size>0 && size<=ctx->block_size",
                  -1);
  uint8_t* block = next_write_block(ctx);
  PL_CHK_ASSERT_T("pal", block != nullptr, "block!=NULL", -1);
  if (size < ctx->block_size) {
    ctx->short_block = block;
    ctx->short_len = size;
  }
  ++ctx->outstanding;
  ++ctx->write_idx;
  return 0;
}

}  // namespace

mbuf* mbuf_init(uint64_t all_size, uint64_t block_size) {
  PL_CHK_ASSERT_T("pal", all_size > 2, "all_size>2", nullptr);
  PL_CHK_ASSERT_T("pal", block_size > 0, "block_size>0", nullptr);
  uint64_t count = all_size / block_size;
  if (count == 0 || count > INT32_MAX) {
    LOGE("pal", "max_queue_size=%d <=0 error\n", static_cast<int>(count));
    return nullptr;
  }
  auto* h = new (std::nothrow) mbuf;
  if (h == nullptr) return nullptr;
  h->data = static_cast<uint8_t*>(os_malloc(all_size));
  if (h->data == nullptr) {
    delete h;
    return nullptr;
  }
  h->all_size = all_size;
  h->block_size = block_size;
  h->block_count = count;
  return h;
}

int mbuf_exit(mbuf* h) {
  PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", -1);
  delete h;
  return 0;
}

void mbuf_reset(mbuf* h) {
  const qv::lock lk(h->mu);
  h->read_idx = 0;
  h->write_idx = 0;
  h->outstanding = 0;
  h->short_block = nullptr;
  h->short_len = 0;
}

void* mbuf_write_get(mbuf* h) {
  const qv::lock lk(h->mu);
  return next_write_block(h);
}

int mbuf_alloc_unref(mbuf* h, uint64_t size) {
  qv::lock lk(h->mu);
  if (commit_locked(h, size) != 0) return -1;
  lk.unlock();
  h->written.notify_one();
  return 0;
}

int mbuf_write(mbuf* h, const void* data, uint64_t size) {
  qv::lock lk(h->mu);
  mbuf* ctx = h;
  PL_CHK_ASSERT_T("pal", size > 0 && size <= ctx->block_size, "size>0 && size<=ctx->block_size",
                  -1);
  uint8_t* block = next_write_block(h);
  PL_CHK_ASSERT_T("pal", block != nullptr, "block!=NULL", -1);
  std::memcpy(block, data, size);
  if (commit_locked(h, size) != 0) return -1;
  lk.unlock();
  h->written.notify_one();
  return 0;
}

int mbuf_write_wait(mbuf* h, const void* data, uint64_t size, int64_t timeout_ms) {
  {
    qv::lock lk(h->mu);
    if (!qv::wait_ms(h->released, lk, timeout_ms, [h] {
          h->mu.assert_held();
          return h->outstanding < h->block_count;
        })) {
      return -1;
    }
  }
  return mbuf_write(h, data, size);
}

int mbuf_is_full(mbuf* h) {
  const qv::lock lk(h->mu);
  return h->outstanding >= h->block_count ? 1 : 0;
}

int mbuf_is_empty(mbuf* h) {
  const qv::lock lk(h->mu);
  return h->read_idx >= h->write_idx ? 1 : 0;
}

int mbuf_wait_empty(mbuf* h, int64_t timeout_ms) {
  qv::lock lk(h->mu);
  return qv::wait_ms(h->released, lk, timeout_ms,
                     [h] {
                       h->mu.assert_held();
                       return h->read_idx >= h->write_idx;
                     })
             ? 1
             : 0;
}

void* mbuf_read_get(mbuf* h, uint64_t* len, int64_t timeout_ms) {
  qv::lock lk(h->mu);
  if (!qv::wait_ms(h->written, lk, timeout_ms, [h] {
        h->mu.assert_held();
        return h->read_idx < h->write_idx;
      })) {
    return nullptr;
  }
  uint8_t* block = h->data + static_cast<uint64_t>(h->read_idx) * h->block_size;
  if (len != nullptr) *len = block == h->short_block ? h->short_len : h->block_size;
  return block;
}

void mbuf_read_put(mbuf* h) {
  {
    const qv::lock lk(h->mu);
    if (h->outstanding == 0) return;
    --h->outstanding;
    ++h->read_idx;
  }
  h->released.notify_one();
}

int64_t mbuf_read_wait(mbuf* h, void* buf, uint64_t len, int64_t timeout_ms) {
  PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", -1);
  PL_CHK_ASSERT_T("pal", buf != nullptr, "buf!=NULL", -1);
  mbuf* ctx = h;
  PL_CHK_ASSERT_T("pal", len >= ctx->block_size, "len>=ctx->block_size", -1);
  uint64_t n = 0;
  void* block = mbuf_read_get(h, &n, timeout_ms);
  if (block == nullptr) return 0;
  std::memcpy(buf, block, n);
  mbuf_read_put(h);
  return static_cast<int64_t>(n);
}

mbuf2* mbuf2_init(uint64_t all_size, uint64_t block_size) {
  PL_CHK_ASSERT_T("pal", all_size > 2, "all_size>2", nullptr);
  PL_CHK_ASSERT_T("pal", block_size > 0, "block_size>0", nullptr);
  uint64_t blocks = all_size / block_size + (all_size % block_size != 0 ? 1 : 0);
  if (blocks > UINT64_MAX / block_size) return nullptr;
  uint64_t max_idx = all_size / block_size;
  auto* h = static_cast<mbuf2*>(os_malloc0(sizeof(mbuf2)));
  if (h == nullptr) return nullptr;
  h->data = static_cast<uint8_t*>(os_malloc(blocks * block_size));
  size_t table_bytes = max_idx * (sizeof(mbuf2_block*) + sizeof(mbuf2_block));
  h->table = static_cast<mbuf2_block**>(os_malloc0(table_bytes == 0 ? 1 : table_bytes));
  if (h->data == nullptr || h->table == nullptr) {
    mbuf2_exit(h);
    return nullptr;
  }
  auto* descs = reinterpret_cast<mbuf2_block*>(h->table + max_idx);
  for (uint64_t i = 0; i < max_idx; ++i) h->table[i] = &descs[i];
  h->block_size = block_size;
  h->max_idx = max_idx;
  return h;
}

void mbuf2_exit(mbuf2* h) {
  if (h == nullptr) return;
  os_free(h->data);
  os_free(h->table);
  os_free(h);
}

void mbuf2_reset(mbuf2* h) { h->alloc_idx = 0; }

mbuf2_block* mbuf2_get_block(mbuf2* h) {
  mbuf2* ctx = h;
  PL_CHK_ASSERT_T("pal", ctx->alloc_idx < ctx->max_idx, "ctx->alloc_idx<ctx->max_idx", nullptr);
  mbuf2_block* b = h->table[h->alloc_idx];
  b->data = h->data + h->alloc_idx * h->block_size;
  ++h->alloc_idx;
  return b;
}
