// The block ring of a hashing job in single-thread mode: slots moved by two counters under one
// lock, the caller waiting for room, the worker for committed slots.
#include "libpal/tframe/internal/file_hash_ring.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"

namespace {

// Bytes of blocks between the caller and the worker.
constexpr uint64_t kRingBytes = 8u << 20;

uint64_t ring_slots(uint64_t chunk, uint64_t block_size) {
  const uint64_t blocks = (chunk + block_size - 1) / block_size;
  return std::min(blocks, std::max<uint64_t>(2, kRingBytes / block_size));
}

std::chrono::steady_clock::time_point deadline_after(uint32_t ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

struct hash_ring {
  qv::mutex mu;
  std::condition_variable filled;   // the worker waits for a committed slot
  std::condition_variable drained;  // the caller waits for a free slot or an empty ring
  // A slot's bytes belong to the caller from hash_ring_acquire to hash_ring_commit and to the
  // worker from then until it counts the slot hashed: they move with head and tail, not under
  // the lock.
  uint8_t* data = nullptr;  // slots * block_size bytes
  uint64_t* lens PT_GUARDED_BY(mu) = nullptr;
  uint64_t* idxs PT_GUARDED_BY(mu) = nullptr;
  uint64_t slots = 0;
  uint64_t block_size = 0;
  uint64_t head GUARDED_BY(mu) = 0;  // slots committed since the start
  uint64_t tail GUARDED_BY(mu) = 0;  // slots hashed since the start

  // Arrays that could not be had stay NULL.
  hash_ring(uint64_t n, uint64_t bs) : slots(n), block_size(bs) {
    data = static_cast<uint8_t*>(os_malloc(slots * block_size));
    lens = static_cast<uint64_t*>(os_malloc(slots * sizeof(uint64_t)));
    idxs = static_cast<uint64_t*>(os_malloc(slots * sizeof(uint64_t)));
  }
  // True when every array was had.
  bool whole() const { return data != nullptr && lens != nullptr && idxs != nullptr; }
  ~hash_ring() {
    os_free(data);
    os_free(lens);
    os_free(idxs);
  }
};

hash_ring* hash_ring_new(uint64_t chunk, uint64_t block_size) {
  const uint64_t slots = ring_slots(chunk, block_size);
  auto* r = pl_border(static_cast<hash_ring*>(nullptr),
                      [&] { return new hash_ring(slots, block_size); });
  if (r != nullptr && !r->whole()) {
    delete r;
    return nullptr;
  }
  return r;
}

uint64_t hash_ring_bytes(uint64_t chunk, uint64_t block_size) {
  return ring_slots(chunk, block_size) * (block_size + 2 * sizeof(uint64_t)) + sizeof(hash_ring);
}

void hash_ring_free(hash_ring* r) { delete r; }

uint8_t* hash_ring_acquire(hash_ring* r, uint32_t timeout_ms) {
  qv::lock lk(r->mu);
  auto has_room = [&] {
    r->mu.assert_held();
    return r->head - r->tail < r->slots;
  };
  if (!has_room() && !r->drained.wait_until(lk.std_lock(), deadline_after(timeout_ms), has_room)) {
    return nullptr;
  }
  return r->data + (r->head % r->slots) * r->block_size;
}

void hash_ring_commit(hash_ring* r, uint64_t len, uint64_t idx) {
  {
    qv::lock lk(r->mu);
    const uint64_t slot = r->head % r->slots;
    r->lens[slot] = len;
    r->idxs[slot] = idx;
    ++r->head;
  }
  r->filled.notify_one();
}

bool hash_ring_wait_empty(hash_ring* r, uint32_t timeout_ms) {
  qv::lock lk(r->mu);
  return r->drained.wait_until(lk.std_lock(), deadline_after(timeout_ms), [&] {
    r->mu.assert_held();
    return r->tail == r->head;
  });
}

bool hash_ring_take(hash_ring* r, hash_ring_block* out) {
  qv::lock lk(r->mu);
  if (!r->filled.wait_for(lk.std_lock(), std::chrono::milliseconds(1), [&] {
        r->mu.assert_held();
        return r->tail < r->head;
      })) {
    return false;
  }
  const uint64_t slot = r->tail % r->slots;
  *out = {.data = r->data + slot * r->block_size, .len = r->lens[slot], .idx = r->idxs[slot]};
  return true;
}

void hash_ring_done(hash_ring* r) {
  {
    qv::lock lk(r->mu);
    ++r->tail;
  }
  r->drained.notify_one();
}
