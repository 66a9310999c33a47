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
  void (*vperror)(void* handle, pl_errp* errp);  // fills errp after a failed pread or pwrite
};

// Reads every extent of the list (lbs bytes) into the result. Without io only sizes the result
// (each slot holds the extent's length). The result bytes (4 + bytes read per extent) up to and
// including the first short read; -1 for a malformed list ("lbs=%d <8", a negative length, a
// position outside 0..INT64_MAX), a result that cannot hold every extent ("len=%d error: Data
// may be incorrect") or a failed read (errp filled through vperror when both are given).
[[nodiscard]] int64_t file_chain_cpread_buf(void* handle, const file_chain_io* io,
                                            const void* list, int64_t lbs, void* result,
                                            int64_t result_size, pl_errp* errp);
// Writes every record of the list. The result bytes (4 per record) up to and including the
// first short write; -1 for a malformed list (a record header or payload past lbs, a negative
// length, a stray tail: "lbs=%d <8"), a result that cannot hold a slot per record ("olen=%d
// error: Data may be incorrect") or a failed write.
[[nodiscard]] int64_t file_chain_cpwrite_buf(void* handle, const file_chain_io* io,
                                             const void* list, int64_t lbs, void* result,
                                             int64_t result_size, pl_errp* errp);
