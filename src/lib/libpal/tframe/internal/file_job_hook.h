// Seams of the hashing and byte-counting jobs for tests: the block hook, called by whatever
// digests or counts a block (the workers "hash_cal" and "bcount_cal", pool tasks, the caller
// without a worker) just before it does, and the byte-counting job's wait for a chunk. Tests
// hold a worker in the hook to see what a job's close does with a worker that outlives its wait.
#pragma once

#include <atomic>
#include <cstdint>

using file_job_block_fn = void (*)();

// NULL (the default) calls nothing. May be changed at any time; read once per block.
extern std::atomic<file_job_block_fn> file_job_block_hook;

// How long file_bcount_cal waits for its blocks to be counted, in ms (120000).
extern std::atomic<uint32_t> file_bcount_wait_ms;

inline void file_job_block_seen() {
  if (const file_job_block_fn fn = file_job_block_hook.load(std::memory_order_acquire)) fn();
}
