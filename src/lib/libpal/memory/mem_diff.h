// Recorder of the differences between two buffers located at a file offset (the compare mode of
// the chained-I/O job): per byte, or per block under MDIFF_BS_MODE, up to a record limit. No lock.
#pragma once

#include <cstdint>

#include "libpal/memory/lbuf.h"

// flags: stop comparing (status -4) once the record limit is reached.
inline constexpr uint32_t MDIFF_STOP_AT_MAX = 1;
// flags: record whole differing blocks instead of bytes.
inline constexpr uint32_t MDIFF_BS_MODE = 4;

// Status values.
inline constexpr int32_t MDIFF_NONE = 0;
inline constexpr int32_t MDIFF_NO_MEMORY = -1;
inline constexpr int32_t MDIFF_LEN_DIFFER = -2;
inline constexpr int32_t MDIFF_FOUND = -3;
inline constexpr int32_t MDIFF_STOPPED = -4;

// A byte record: the file offset and the two differing bytes.
struct mem_diff_rec {
  uint64_t offset;
  uint8_t a;
  uint8_t b;
};

// A block record: the file offset of a differing block.
struct mem_diff_bs_rec {
  uint64_t offset;
};

struct mem_diff {
  uint32_t flag;        // MDIFF_STOP_AT_MAX, MDIFF_BS_MODE
  uint64_t max;         // record limit; 0 = none
  uint8_t stopped;      // the limit was reached: differences are counted, no longer recorded
  uint64_t count;       // differences counted (bytes, or blocks)
  int32_t status;       // MDIFF_* status
  uint64_t end_offset;  // offset just after the last compared range
  lbuf* list;           // records (mem_diff_rec, or mem_diff_bs_rec in block mode), oldest first
};

// New recorder; NULL on failure. Freed with mem_diff_free.
mem_diff* mem_diff_new(uint32_t flags, uint64_t max);
// Destroys the records and the recorder; NULL ignored. 0.
int mem_diff_free(mem_diff* ctx);
// Compares a and b located at file offset off: 0; -2 when the lengths differ; -1 when a record
// cannot be allocated; -4 when MDIFF_STOP_AT_MAX is set and the limit is reached.
int mem_diff_add_buf(mem_diff* ctx, uint64_t off, const void* a, uint64_t alen, const void* b,
                     uint64_t blen);
// As mem_diff_add_buf, but equal buffers are recognised with one whole-buffer comparison first.
int mem_diff_add_buf_cmp(mem_diff* ctx, uint64_t off, const void* a, uint64_t alen, const void* b,
                         uint64_t blen);
// Records one differing block of len bytes at off (block mode only; otherwise the process stops).
// 0, -1 or -4 as above.
int mem_diff_add_bs(mem_diff* ctx, uint64_t off, uint64_t len);
void mem_diff_set_status(mem_diff* ctx, int32_t status);
int32_t mem_diff_get_status(mem_diff* ctx);
// The record list (owned by the recorder).
lbuf* mem_diff_get_list(mem_diff* ctx);
// Number of stored records.
uint64_t mem_diff_count(mem_diff* ctx);
