// Packed extent I/O: one call reads many scattered extents of an object into one packed result,
// or writes a packed list of records back, through caller-supplied positioned functions. These
// are the forms a remote peer sends and receives in one request, so every list is validated in
// full (sizes, lengths, 64-bit sums, every header and payload inside the given size) before any
// read or write is made.
//
// Layouts (little-endian; fields sit unaligned inside packed messages):
//   read list:    u64 base, then {i32 offset from base, i32 length} per extent
//   read result:  {i32 bytes read, the bytes} per extent, in list order
//   write list:   u64 base, then {i32 offset from base, i32 length, the bytes} per record
//   write result: i32 bytes written per record
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"

struct file_chain_io {
  int64_t (*pread)(void* handle, void* buf, size_t len, int64_t off);
  int64_t (*pwrite)(void* handle, const void* buf, size_t len, int64_t off);
  void (*vperror)(void* handle, pl_errp* errp);  // fills errp after a failed call
  // Whether the object would take a write of len bytes at off whole (what it can tell before
  // writing): 0, or -1 with the reason for vperror. NULL: every write is tried.
  int (*check)(void* handle, size_t len, int64_t off);
};

// Reads every extent of the list (lbs bytes) into the result. Without io only sizes the result
// (each slot holds the extent's length). The result bytes (4 + bytes read per extent) up to and
// including the first short read; -1 for a malformed list ("lbs=%d <8", a negative length, a
// position outside 0..INT64_MAX), a result that cannot hold every extent ("len=%d error: Data
// may be incorrect") or a failed read (errp filled through vperror when both are given).
[[nodiscard]] int64_t file_chain_cpread_buf(void* handle, const file_chain_io* io,
                                            const void* list, int64_t lbs, void* result,
                                            int64_t result_size, pl_errp* errp);
// Writes every record of the list. Every record is asked of io->check (when set) before the
// first write, so a list the object refuses changes nothing. The result bytes (4 per record) up
// to and including the first short write; a record whose write fails after earlier records
// landed gets the count 0 and ends the list (the reason logged): never a failure after a change.
// -1 for a malformed list (a record header or payload past lbs, a negative length, a stray tail:
// "lbs=%d <8"), a result that cannot hold a slot per record ("olen=%d error: Data may be
// incorrect"), a record the check refuses, or a failed first write (errp filled through vperror
// when both are given).
[[nodiscard]] int64_t file_chain_cpwrite_buf(void* handle, const file_chain_io* io,
                                             const void* list, int64_t lbs, void* result,
                                             int64_t result_size, pl_errp* errp);

// The chained copy-and-compare job: an extent list is built with file_chain_add, side 0 reads it
// from one object (small extents batched into packed read requests, large ones read directly in
// I/O-size pieces), writes it to another, and in compare mode side 1 reads the same extents back
// for file_chain_compare. The caller owns the job record and fills its settings before
// file_chain_init; the sides, their buffers and the extents belong to the job.
//
// Thread safety: a job belongs to one thread.

struct vec_ptr;
struct mem_diff;

// One extent of a side.
struct file_chain_extent {
  int32_t offset;  // relative to the side's base
  int32_t length;
  int32_t rlen;    // bytes read by the last read of the side
  int32_t wlen;    // bytes written by the last write of the side
  uint8_t* data;   // length bytes
};

struct file_chain_side {
  uint8_t* req;          // request buffer of the batch (batch buffer size)
  uint8_t* res;          // result buffer of the batch (batch buffer size)
  int64_t base;          // base offset of the current call
  int64_t res_need;      // result bytes the current batch expects
  int64_t req_used;      // request bytes used by the current batch
  uint64_t batch_first;  // index of the batch's first extent
  uint64_t batch_count;  // extents in the batch
  void* handle;
  int64_t err_off;       // position of the failed call
  int32_t err_dir;       // 1 read, 0 write
  const char* err_name;  // "pread", "pwrite", "cpread", "cpwrite"
  int64_t rlen;          // bytes read in this call
  int64_t rlen_total;
  int64_t wlen;          // bytes written in this call
  int64_t wlen_total;
  int64_t rd_req_bytes;  // packed read lists sent
  int64_t rd_payload;    // bytes read, batched and direct
  int64_t wr_req_bytes;  // packed write lists sent (payload included)
  int64_t wr_payload;    // bytes written, batched and direct
  vec_ptr* extents;      // file_chain_extent*, owned
};

struct file_chain_ctx {
  uint8_t compare;      // two sides: side 1 reads the extents back for the compare
  uint8_t dry_run;      // sizes only: nothing is read or written
  uint8_t chain_read;   // batch small extents into packed read lists
  uint8_t chain_write;  // batch small extents into packed write lists
  // Positioned calls on a side's handle; NULL: os_file_pread / os_file_pwrit on an os_file.
  int64_t (*pread)(void* handle, void* buf, size_t len, int64_t off);
  int64_t (*pwrite)(void* handle, const void* buf, size_t len, int64_t off);
  // The batched calls (a packed list and its result); NULL: file_chain_cpread_buf /
  // file_chain_cpwrite_buf over pread / pwrite. Result bytes or negative.
  int64_t (*cpread)(void* handle, const void* list, int64_t lbs, void* result, int64_t size);
  int64_t (*cpwrite)(void* handle, const void* list, int64_t lbs, void* result, int64_t size);
  // Asked after every extent and every direct piece; non-zero stops the call (it returns 0).
  int (*progress)(file_chain_ctx* job, int side);
  // Told about a failed call (the side's err_* fields); may set err_result.
  void (*on_error)(file_chain_ctx* job, int side);
  int32_t io_size;   // largest single call and largest batch; 0 = 1 MiB, at least 16
  int32_t buf_size;  // batch buffers; raised to io_size
  uint64_t rate_cap;  // bytes per second of direct transfers; 0 = none
  int32_t progress_result;  // last non-zero answer of the progress hook
  int32_t err_result;       // what a failed call returns when negative (else -1)
  int32_t pend_off;         // the pending extent while the list is built
  int32_t pend_len;
  file_chain_side* side[2];  // side 1 in compare mode only
};

// Creates the side(s) with their buffers and empty extent lists. 0; -1 for an I/O size below 16
// or no memory (nothing kept).
[[nodiscard]] int file_chain_init(file_chain_ctx* job);
// Frees the sides, their buffers and extents. NULL sides are fine.
void file_chain_exit(file_chain_ctx* job);
// Frees the extents, clears the counters, the batch and the pending extent, and gives each side
// an empty extent list. 0; -1 without memory.
[[nodiscard]] int file_chain_reset(file_chain_ctx* job);
// Frees the extent lists with the extents' data (file_chain_reset makes new ones).
void file_chain_clear(file_chain_ctx* job);
// Adds [off, off + len) to the list: a length that continues the pending extent extends it,
// otherwise the pending extent is stored (on both sides in compare mode) and this one becomes
// pending. Length 0 stores the pending extent and sorts the list by length, shortest first.
// 0; -1 for a negative length or no memory.
[[nodiscard]] int file_chain_add(file_chain_ctx* job, int32_t off, int32_t len);
// Reads every extent of side 0 (file_chain_pread2: side 1) from handle at base + offset;
// *total gets the bytes read. 0 (also when the progress hook stopped it); on a failure the
// job's negative err_result, else -1.
[[nodiscard]] int file_chain_pread(void* handle, file_chain_ctx* job, int64_t base,
                                   int64_t* total);
[[nodiscard]] int file_chain_pread2(void* handle, file_chain_ctx* job, int64_t base,
                                    int64_t* total);
// Writes what side 0 read (each extent's rlen bytes) to handle at base + offset; *total gets the
// bytes written. Results as for reads.
[[nodiscard]] int file_chain_pwrite(void* handle, file_chain_ctx* job, int64_t base,
                                    int64_t* total);
// Sorts both sides by offset and records the differences between each extent of side 0 (its
// length) and side 1's (the bytes it read) at side 0's base + offset. 0, or the first failure of
// mem_diff_add_buf (-2 lengths differ; -1 and -4 stop the compare); -1 without side 1.
[[nodiscard]] int file_chain_compare(file_chain_ctx* job, mem_diff* diff);
// Logs the extents of side 1 (side == 1) or side 0 at level dbg.
void file_chain_buf_dump(file_chain_ctx* job, int side);
