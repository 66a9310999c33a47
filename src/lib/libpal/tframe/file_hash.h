// Hashing jobs: any mix of seven running digests (CRC-32C, MD5, SHA-1, SHA-256, SHA-512, SM3,
// XXH3-128) and six per-block digest lists over a byte range of an object read through a
// positioned-read function. The range is fed one chunk per file_hash_cal; between chunks the
// whole state can be saved as text (file_hash_get_ctx) and a job opened with that text resumes
// where the old one stopped, in this process or another.
//
// Two modes: single-thread mode (the caller reads blocks into a block array, the worker
// "hash_cal" hashes them in order) and pool mode (each block is one pool task; only per-block
// digests, since running digests need the blocks in order). A single-thread job of only CRC-32C
// and XXH3-128, digests as fast as the reads, starts no worker: the caller hashes the range in
// 256 KiB pieces as it reads them, while each is still in its processor's cache.
//
// A job whose chunk failed (read error, end of the object inside the range, time-out) is failed:
// every later chunk, saved-state read, per-block read and final result fails until a new job is
// opened, so a digest over skipped or repeated blocks is never reported.
//
// Thread safety: one thread drives a job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/os/os_thread.h"

struct mem_account;
struct thread_pool;
struct str_vector;

// Algorithm bits (file_hash_flag).
inline constexpr uint32_t FILE_HASH_MD5 = 0x1;
inline constexpr uint32_t FILE_HASH_SHA1 = 0x2;
inline constexpr uint32_t FILE_HASH_PMD5 = 0x4;
inline constexpr uint32_t FILE_HASH_PSHA1 = 0x8;
inline constexpr uint32_t FILE_HASH_SHA256 = 0x10;
inline constexpr uint32_t FILE_HASH_PSHA256 = 0x20;
inline constexpr uint32_t FILE_HASH_SHA512 = 0x40;
inline constexpr uint32_t FILE_HASH_PSHA512 = 0x80;
inline constexpr uint32_t FILE_HASH_SM3 = 0x100;
inline constexpr uint32_t FILE_HASH_PSM3 = 0x200;
inline constexpr uint32_t FILE_HASH_XXH3 = 0x400;
inline constexpr uint32_t FILE_HASH_PXXH3 = 0x800;
inline constexpr uint32_t FILE_HASH_CRC32C = 0x1000;
inline constexpr uint32_t FILE_HASH_ALL = 0x1FFF;

// Bounds of a job's sizes (they come from clients): the chunk capacity and the block size.
inline constexpr uint64_t FILE_HASH_MAX_CHUNK = 128ull << 20;
inline constexpr uint32_t FILE_HASH_MIN_BLOCK = 512;

// Positioned read: bytes read, 0 at the end, negative on error.
using file_hash_pread_fn = int64_t (*)(void* user, void* buf, size_t len, int64_t off);
// Fills the error record after a failed read of a caller's read function.
using file_hash_vperror_fn = void (*)(void* user, pl_errp* errp);

struct file_hash_param {
  uint32_t flags;                  // FILE_HASH_* bits
  void* user;                      // handed to pread and vperror
  file_hash_pread_fn pread;        // NULL: os_file_pread with user as the os_file
  file_hash_vperror_fn vperror;    // required with a non-default pread
  uint32_t timeout_ms;             // wait for a chunk to be hashed; 0 = 120000
  int64_t obj_size;                // reads stop before it; 0 = no limit; never negative
  uint32_t reader_size;            // read-ahead buffer; 0 = 2 MiB
  uint32_t block_size;             // at least FILE_HASH_MIN_BLOCK
  uint32_t block_count;            // blocks per chunk; 0 = sized by the first non-empty chunk
  uint8_t pool_mode;               // non-zero asks for pool mode
  const char* saved;               // lines of an earlier file_hash_get_ctx (copied) or NULL
  thread_pool* pool;               // the caller's pool for pool mode (kept running) or NULL
  const os_thread_opts* thread_opts;  // options of a pool the job makes itself (copied) or NULL
  // The job-ledger account (libpal/memory/mem_budget.h) charged with what the job holds while it
  // holds it: its record and read-ahead buffer from the open, its blocks and digest records from
  // the set-up; NULL: nobody's. It must outlive the job.
  mem_account* mem;
};

struct file_hash;

// Opens a job. NULL with errp filled: flags outside 0x1FFF ("flag=0x%x\n" logged, -37); flags
// 0, a negative object size, a block size below 512, a chunk capacity above 128 MiB, or saved
// lines of which one does not restore (-2); no memory or no pool (-8); no room on the account
// (-8 and the budget's text, nothing held). A NULL param or errp stops the process. errp must
// outlive the job: later failures are written there.
file_hash* file_hash_open(const file_hash_param* param, pl_errp* errp);
// Hashes [off, off + len). 0; -1 on failure (errp filled, except for "len=%u > max_len=%u\n",
// which leaves the job usable). A job sized by its first chunk whose set-up finds no room on its
// account (-8 and the budget's text) stays unsized and usable, holding nothing more. Other
// failures fail the job. An empty range hashes nothing and
// succeeds: the results are then those of the bytes hashed so far (none: the empty input's).
[[nodiscard]] int file_hash_cal(file_hash* h, int64_t off, uint32_t len);
// Saved-state lines ("name state" per algorithm, no final line end). 0; -1 with an empty text
// when the job is failed, holds no state yet, or the lines do not fit.
[[nodiscard]] int file_hash_get_ctx(file_hash* h, char* text, size_t size);
// Per-block lines of the last chunk ("pmd5 rec|rec|..." per per-block algorithm), after which
// the records are forgotten; with a NULL text only forgets them. 0; -1 with an empty text (and
// the records kept) when they do not fit or the job is failed. With a NULL text a failed job's
// records are forgotten once its worker or pool tasks are idle; -1 (VERR_TIMEOUT in errp, records
// kept) when they still hash after the job's time-out.
[[nodiscard]] int file_hash_get_blocks(file_hash* h, char* text, size_t size);
// The result of the first algorithm of bit both in the job and asked for, in the order crc32c,
// md5, sha1, sha256, sha512, sm3, xxh3, pmd5, ..., pxxh3. 0 with the result bytes; -1 when none
// is, out is too small or the job is failed.
[[nodiscard]] int file_hash_final(file_hash* h, uint32_t bit, uint8_t* out, size_t size);
// file_hash_final with the length of the result written at the start of out: the byte count,
// or -1 as file_hash_final fails.
[[nodiscard]] int64_t file_hash_result(file_hash* h, uint32_t bit, uint8_t* out, size_t size);
// Waits for the job's pool tasks, stops the worker and frees everything (a caller's pool keeps
// running). A worker still hashing after 1000 ms is let go, flagged to stop; it frees the job when
// it ends. 0; NULL ignored.
int file_hash_close(file_hash* h);
// Restores every algorithm of the job from saved lines (per-block sums after a reset). 0, or the
// first failing restore's -1 (the job is then failed). A failed job is restored once its worker
// or pool tasks are idle; -1 (VERR_TIMEOUT in errp, the job still failed) when they still hash
// after the job's time-out.
[[nodiscard]] int file_hash_set_ctx(file_hash* h, const char* saved);

// Names of the set bits joined by "|" (crc32c, md5, ..., pxxh3), in one process-wide buffer.
const char* file_hash_flag_str(uint32_t flags);
// Bits named by a comma-separated list (exact names, unknown ones ignored); -1 when none.
int file_hash_flag_parse(const char* text);
// Splits the part after a line's first blank (up to its line end) at "|" into v (owned copies).
// 0; -1 when the line has no blank or memory runs out.
[[nodiscard]] int file_hash_line_items(const char* line, str_vector* v);
