// Growable byte buffer with an optional size cap, used for network memory handles, memory
// writers, attribute values and downloaded bodies. Appends keep a NUL after the data, so the
// bytes can be read as text. No lock: one owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_buf {
  uint8_t* data;      // NULL until something is reserved
  uint64_t len;       // bytes in use
  uint64_t capacity;  // bytes allocated, a multiple of 4096 once allocated
  uint64_t max;       // cap: a reservation of max bytes or more fails; 0 = none
};

// Zeroes the record: no data, no cap.
void mem_buf_init0(mem_buf* b);
// Zeroes the record (no cap) and reserves size bytes (0 means 4096); 0, or -1.
[[nodiscard]] int mem_buf_init(mem_buf* b, uint64_t size);
// New heap record initialised as by mem_buf_init (its reservation may have failed: capacity 0);
// NULL when the record cannot be allocated. Freed with mem_buf_free.
mem_buf* mem_buf_new(uint64_t size);
// Sets the cap to max, empties the record and reserves size bytes (0: nothing reserved); 0, or
// -1 when the reservation fails.
[[nodiscard]] int mem_buf_init_max(mem_buf* b, uint64_t size, uint64_t max);
// Ensures capacity for size bytes, rounding a new capacity up to a multiple of 4096. With a cap,
// size >= cap fails with the log line "size=%zu max=%zu error: alloc too big". 0, or -1 (the
// old data kept).
[[nodiscard]] int mem_buf_realloc(mem_buf* b, uint64_t size);
// Appends len bytes and keeps a NUL after them (not counted in len); grows to twice the need,
// within the cap. 0, or -1 (nothing appended).
[[nodiscard]] int mem_buf_append(mem_buf* b, const void* bytes, uint64_t len);
// Reserves size bytes and sets len to size; 0, or -1.
[[nodiscard]] int mem_buf_resize(mem_buf* b, uint64_t size);
// len 0 and a NUL in the first byte (when there is data).
void mem_buf_reset(mem_buf* b);
// Frees the data; len and capacity 0 (the cap stays).
void mem_buf_exit(mem_buf* b);
// mem_buf_exit and frees a record from mem_buf_new; NULL is ignored. 0.
int mem_buf_free(mem_buf* b);
