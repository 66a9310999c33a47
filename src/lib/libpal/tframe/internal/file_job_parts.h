// What the hashing and byte-counting jobs share beneath their calls: the source a job reads (the
// caller's positioned read, or os_file_pread on an os_file), the error of a read that failed or
// met the object's end inside the range, what a block array costs on its user's memory account
// (the jobs hold it in a mem_hold), and the pool-mode chunk (one pool task per block).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/tframe/file_hash.h"

struct mbuf2;
struct mbuf2_block;
struct thread_pool;

// The object a job reads.
struct file_job_src {
  void* user;
  file_hash_pread_fn pread;      // never NULL here
  file_hash_vperror_fn vperror;  // NULL with the default read
};

// The source of a job's parameters: a NULL read is os_file_pread with user as the os_file.
file_job_src file_job_src_of(void* user, file_hash_pread_fn pread, file_hash_vperror_fn vperror);

// Fills errp after a read of n bytes inside the range: n == 0 is the object's end (-110
// "Reached the end of the file."), n < 0 the read's own error (errno's status with the default
// read, else the caller's vperror, which must then be set).
void file_job_read_failed(const file_job_src& src, int64_t n, pl_errp* errp);

// The bytes a block array of a chunk makes (mbuf_init, mbuf2_init): the chunk's blocks and a
// descriptor each.
uint64_t file_job_blocks_bytes(uint64_t chunk, uint32_t block_size);

// One chunk in pool mode: [off, off + len) read block by block into the block array (reset
// first) and each block posted to the pool as task(block), the block's user set to user and its
// idx to its number in the chunk. A short block ends the chunk; a block with nothing to read
// fails it. The posted tasks use the block array, so they are waited for in every case, up to
// timeout_ms. 0; -1 with errp filled (no free block: -1 with no_block_text, also logged; a failed
// read; no memory for a task: -8; the wait timed out: -40, timeout_log logged unless NULL).
struct file_job_pool_chunk {
  const file_job_src* src;  // for the error of a failed read
  file_hash_pread_fn read;  // reads a block: read(read_ctx, ...)
  void* read_ctx;
  mbuf2* blocks;
  thread_pool* pool;
  void (*task)(void* block);  // gets the mbuf2_block
  void* user;
  uint32_t block_size;
  uint32_t timeout_ms;
  const char* no_block_text;
  const char* timeout_log;
  pl_errp* errp;
};
[[nodiscard]] int file_job_pool_cal(const file_job_pool_chunk& c, int64_t off, uint32_t len);
