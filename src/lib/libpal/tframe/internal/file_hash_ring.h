// The blocks between a hashing job's caller and its worker "hash_cal" in single-thread mode: a
// ring of slots that the caller fills in order and the worker hashes in order, each slot carrying
// its length and its number within the chunk. A few slots keep both threads busy; being few, they
// are still in the processor's cache when the caller's copy lands in them and when the worker
// reads them, where a block array of a whole chunk would go out to memory twice.
//
// Thread safety: one caller (acquire, commit, wait_empty) and one worker (take, done); a slot's
// bytes belong to the caller from acquire to commit and to the worker from take to done.
#pragma once

#include <cstdint>

struct hash_ring;

// A slot the worker took: its bytes, their count and the block's number within the chunk.
struct hash_ring_block {
  const uint8_t* data;
  uint64_t len;
  uint64_t idx;
};

// A ring of min(blocks per chunk, max(2, about 8 MiB)) slots of block_size bytes; NULL without
// memory.
hash_ring* hash_ring_new(uint64_t chunk, uint64_t block_size);
// The bytes hash_ring_new(chunk, block_size) allocates.
uint64_t hash_ring_bytes(uint64_t chunk, uint64_t block_size);
// Frees the ring; nothing may use it any more. NULL ignored.
void hash_ring_free(hash_ring* r);
// The caller's next slot (block_size bytes), waiting up to timeout_ms for the worker to free one;
// NULL on time-out.
uint8_t* hash_ring_acquire(hash_ring* r, uint32_t timeout_ms);
// Hands the slot from hash_ring_acquire to the worker with the length of its bytes and its idx.
void hash_ring_commit(hash_ring* r, uint64_t len, uint64_t idx);
// Waits up to timeout_ms for the worker to hash every committed slot. true once it has.
bool hash_ring_wait_empty(hash_ring* r, uint32_t timeout_ms);
// The worker's next committed slot, waiting up to 1 ms for one. false when none came.
bool hash_ring_take(hash_ring* r, hash_ring_block* out);
// Counts the slot from hash_ring_take hashed, which frees it for the caller.
void hash_ring_done(hash_ring* r);
