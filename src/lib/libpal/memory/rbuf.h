// Ring of fixed-size slots holding variable-length records, from writers that never wait to
// readers that may. When the ring is full a write overwrites the oldest record and counts the
// loss, so a slow reader loses old records instead of slowing the writer down (the readers of
// binary log records).
//
// Slot layout: the payload length as an unsigned integer of 2 bytes (4 bytes when the block size
// exceeds 65535) in the machine's byte order, then the payload (at most the block size). Mode-0
// reads hand out slots in that layout.
//
// Thread safety: any number of writers and readers; every change happens under the ring's mutex.
#pragma once

#include <cstdint>

struct rbuf;

// Statistics in this order (all counters since creation or the last rbuf_clear).
struct rbuf_stats {
  uint64_t bytes_written;
  uint64_t bytes_read;
  uint64_t bytes_dropped;
  uint64_t records_written;
  uint64_t read_calls;
  uint64_t records_dropped;
};

// Mode-2 callback: (payload address, payload length). Runs under the ring's mutex and must not
// call back into the same ring.
using rbuf_each_fn = void (*)(const void* payload, uint64_t len);

// Read modes of rbuf_read_imp.
inline constexpr int RBUF_READ_SLOTS = 0;  // prefix + payload back to back, whole slots
inline constexpr int RBUF_READ_ONE = 1;    // one payload
inline constexpr int RBUF_READ_EACH = 2;   // callback per record, no waiting
inline constexpr int RBUF_READ_MULTI = 3;  // payloads back to back

// New ring of all_size data bytes cut into slots of block_size + prefix bytes. NULL when
// all_size <= 2 or block_size <= 2 (logged failed checks), when fewer than 2 slots fit
// ("MaxQueueSize=%d <2 error") or on allocation failure. Freed with rbuf_exit.
rbuf* rbuf_init(uint64_t all_size, uint64_t block_size);
// Frees the ring; 0, or -1 for NULL.
int rbuf_exit(rbuf* h);
// Empties the ring and zeroes every counter; only while no other thread uses it. 0, or -1.
int rbuf_clear(rbuf* h);

// Reserves the next slot for a record of size bytes (1 to the block size) and returns its
// payload address with the ring's mutex held; NULL (nothing held) for a bad size. The caller
// fills the payload and then calls rbuf_alloc_unlock, which publishes the record.
void* rbuf_alloc_lock(rbuf* h, uint64_t size);
// Publishes the reserved record (dropping the oldest when the ring is full), releases the mutex
// and wakes a waiting reader.
void rbuf_alloc_unlock(rbuf* h);
// Writes one record of size bytes (1 to the block size); never waits, a full ring drops its
// oldest record. 0, or -1 for a NULL record or a bad size.
int rbuf_write(rbuf* h, const void* rec, uint64_t size);
// Waits up to timeout_ms (-1: no limit) while the ring counts as full, then writes; -2 when it
// stayed full, else as rbuf_write. It therefore never drops a record.
int rbuf_write_wait(rbuf* h, const void* rec, uint64_t size, int64_t timeout_ms);
// 1 when queued + 1 >= capacity (full one record early), else 0.
int rbuf_is_full(rbuf* h);
// 1 when every written record was read, else 0.
int rbuf_is_empty(rbuf* h);

// Readers: the bytes delivered into buf (prefixes included in mode 0), 0 when nothing arrived
// within the time-out, -1 for a NULL ring or buffer or a buffer too small for the mode (mode 0:
// len >= slot size; modes 1 and 3: len + prefix >= slot size). Waits are in ms, -1 no limit.
int64_t rbuf_read(rbuf* h, void* buf, uint64_t len);                         // mode 1
int64_t rbuf_read_wait(rbuf* h, void* buf, uint64_t len, int64_t timeout_ms); // mode 1
int64_t rbuf_read_each(rbuf* h, rbuf_each_fn cb);                            // mode 2, 0
int64_t rbuf_read_all(rbuf* h, void* buf, uint64_t len);                     // mode 0
int64_t rbuf_mread(rbuf* h, void* buf, uint64_t len);                        // mode 3
int64_t rbuf_mread_wait(rbuf* h, void* buf, uint64_t len, int64_t timeout_ms); // mode 3
// The reader behind all of the above; for mode 2 buf is the rbuf_each_fn.
int64_t rbuf_read_imp(rbuf* h, void* buf, uint64_t len, int mode, int64_t timeout_ms);

// Copies the statistics under the mutex; 0.
int rbuf_get_stats(rbuf* h, rbuf_stats* out);
// Records dropped; 0 for NULL.
uint64_t rbuf_get_drop_count(rbuf* h);
