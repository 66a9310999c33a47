// Accumulator of fixed-length records (the per-block digests of a hashing job). It keeps one
// 32-bit column sum per byte position across all records, can store one chunk's records by
// index, and prints both as text so that a running job can be saved and resumed.
//
// Thread safety: mem_add_buf may be called from several threads (the accumulator's mutex); the
// other calls run while no records are being added.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/env/cond.h"

struct mem_add {
  int32_t rec_len;       // bytes per record
  int32_t r_count;       // capacity of the record store, in records (0: no store)
  uint32_t* sums;        // one sum per byte position, wrapping
  uint8_t* records;      // r_count * rec_len bytes, or NULL
  char* hex;             // scratch text of 2 * rec_len + 1 bytes
  size_t hex_size;
  size_t sums_size;      // bytes of the sums array
  int32_t now_r_count;   // records added in this chunk
  uint64_t total;        // records added in all
  // Orders concurrent mem_add_buf calls (the sums, the store and both counts). The other calls
  // run while no records are being added, without it, so the fields name no lock.
  pl_mutex* mutex;
};

// New accumulator for records of rec_len bytes with a store of r_count records (0: none). A
// non-empty saved text is restored as by mem_add_set_sum; one that does not parse logs
// "set_sum [%s] failed" (the accumulator is still returned, sums zero). NULL when it cannot be
// allocated. Freed with mem_add_exit.
mem_add* mem_add_malloc(int32_t rec_len, int32_t r_count, const char* saved);
// Frees everything; NULL ignored. 0.
int mem_add_exit(mem_add* ctx);
// Zeroes the sums and the chunk's record count.
void mem_add_reset(mem_add* ctx);
// Chunk's record count to 0; the sums are kept.
void mem_add_drop_records(mem_add* ctx);
// Adds one record of rec_len bytes at index r_idx of the chunk: stored (when there is a store),
// each byte added to its position's sum. A NULL record or an index outside 0..r_count-1 stops
// the process (so an accumulator without a store takes no records).
void mem_add_buf(mem_add* ctx, const void* buf, int32_t r_idx);
// One byte per position: the CRC-8 (start 0) of that position's 32-bit sum in memory order.
// 0, or -1 when size is below rec_len.
int mem_add_get_digest(mem_add* ctx, uint8_t* out, size_t size);
// The sums as "%x," items with the last comma removed; 0, or -1 (text emptied) when it does not
// fit into size bytes.
int mem_add_get_sum(mem_add* ctx, char* text, size_t size);
// Restores the sums from a text of exactly rec_len comma-separated hex items of up to 8 digits
// (an empty item is 0); -1 with the sums unchanged otherwise. The chunk's record count is 0
// afterwards in both cases.
int mem_add_set_sum(mem_add* ctx, const char* text);
// The chunk's stored records as hex texts joined by "|"; 0, or -1 (text emptied) when it does not
// fit into size bytes.
int mem_add_get_record(mem_add* ctx, char* text, size_t size);
