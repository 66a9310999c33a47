// Block arrays for the hashing jobs.
//
// mbuf: an array of equal blocks filled by one producer thread and drained by one consumer
// thread, pass by pass. The producer resets the array, then takes blocks (mbuf_write_get), fills
// them and commits them (mbuf_alloc_unref); the consumer takes the committed blocks in order
// (mbuf_read_get) and releases each (mbuf_read_put). A pass writes at most all_size bytes; only
// its last block may be short. Indexes and counts change under the array's mutex.
//
// mbuf2: an array of blocks, each with a four-word descriptor, handed out one after another to
// the tasks of a thread pool. No lock: one thread hands out descriptors.
#pragma once

#include <cstdint>

struct mbuf;

// New array of all_size bytes in blocks of block_size; NULL when all_size <= 2 or
// block_size == 0 (logged failed checks), when no whole block fits ("max_queue_size=%d <=0
// error") or on allocation failure. Freed with mbuf_exit.
mbuf* mbuf_init(uint64_t all_size, uint64_t block_size);
// Frees the array; 0, or -1 for NULL.
int mbuf_exit(mbuf* h);
// Starts a pass: indexes, outstanding count and short-block mark 0. Between passes only.
void mbuf_reset(mbuf* h);
// Producer: the next block to fill, or NULL when every block is outstanding or the pass has used
// the whole data area.
void* mbuf_write_get(mbuf* h);
// Producer: commits size bytes (1 to block_size) written into the block from mbuf_write_get;
// a shorter block is remembered as the pass's short block. Wakes the consumer. 0, or -1.
int mbuf_alloc_unref(mbuf* h, uint64_t size);
// Copies size bytes into the next block and commits it; 0, or -1 when no block is free or the
// size is bad (both logged as failed checks).
int mbuf_write(mbuf* h, const void* data, uint64_t size);
// As mbuf_write after waiting up to timeout_ms (-1: no limit) while every block is outstanding;
// -1 when it stayed full.
int mbuf_write_wait(mbuf* h, const void* data, uint64_t size, int64_t timeout_ms);
// 1 when every block is outstanding, else 0.
int mbuf_is_full(mbuf* h);
// 1 when every committed block was read, else 0.
int mbuf_is_empty(mbuf* h);
// Producer: waits up to timeout_ms for the consumer to read every committed block; then
// mbuf_is_empty.
int mbuf_wait_empty(mbuf* h, int64_t timeout_ms);
// Consumer: the next unread block and its length in *len (block_size, or the short length for
// the pass's short block), waiting up to timeout_ms when nothing is unread; NULL when still
// nothing.
void* mbuf_read_get(mbuf* h, uint64_t* len, int64_t timeout_ms);
// Consumer: releases the block just read and wakes the producer.
void mbuf_read_put(mbuf* h);
// mbuf_read_get, copy into buf, mbuf_read_put: the block's length, 0 when nothing came, -1 for
// a NULL array or buffer or len below block_size (logged failed checks).
int64_t mbuf_read_wait(mbuf* h, void* buf, uint64_t len, int64_t timeout_ms);

// Descriptor of an mbuf2 block: the block's address, then three words that belong to the user
// (the hashing job keeps the length read, the block's index in the chunk and the job there).
struct mbuf2_block {
  uint8_t* data;
  uint64_t len;
  uint64_t idx;
  void* user;
};

struct mbuf2;

// New array of ceil(all_size / block_size) blocks, of which the whole ones are handed out; NULL
// when all_size <= 2 or block_size == 0 (logged failed checks) or on allocation failure.
mbuf2* mbuf2_init(uint64_t all_size, uint64_t block_size);
// Frees data and record; NULL is ignored.
void mbuf2_exit(mbuf2* h);
// Hands out blocks from the first again.
void mbuf2_reset(mbuf2* h);
// The next descriptor with its block address set; NULL (a logged failed check) when all whole
// blocks are handed out.
mbuf2_block* mbuf2_get_block(mbuf2* h);
