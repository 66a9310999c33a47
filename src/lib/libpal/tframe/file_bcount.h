// Byte counting: how often each of the 256 byte values occurs in a byte range of an object read
// through a positioned-read function, fed one chunk per file_bcount_cal in single-thread mode
// (the caller reads into a block array, the worker "bcount_cal" counts) or pool mode (one pool
// task per block). The counters are saved and resumed as text and turned into a percentage table.
//
// Thread safety: one thread drives a job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/file_hash.h"

struct mem_account;

struct file_bcount_param {
  void* user;
  file_hash_pread_fn pread;      // NULL: os_file_pread with user as the os_file
  file_hash_vperror_fn vperror;  // required with a non-default pread
  uint32_t block_size;           // 0 = 2 MiB; at most FILE_HASH_MAX_CHUNK
  uint8_t pool_mode;
  const char* saved;             // counters text of file_bcount_get_ctx, or NULL
  const os_thread_opts* thread_opts;
  // The job-ledger account charged with what the job holds (its record from the open, its block
  // array from the first chunk); NULL: nobody's. It must outlive the job.
  mem_account* mem;
};

struct bcount_stats {
  double percent[256];
  double min;
  double max;
  double max_nonzero;  // the maximum over byte values 1 to 255
};

struct file_bcount;

// Opens a job. NULL with errp filled: a saved text that is not 256 hex items or a block size
// above 128 MiB (-2); no memory (-8); no pool ("thread_pool_init failed\n", -8); no room on the
// account (-8 and the budget's text, nothing held). errp must outlive the job.
file_bcount* file_bcount_open(const file_bcount_param* param, pl_errp* errp);
// Counts [off, off + len). 0; -1 with errp filled (read status, -110 end of the object inside the
// range, -40 time-out, -8 memory, -2 a chunk longer than the first or above 128 MiB). A first
// chunk whose block array finds no room on the account fails with -8 and the budget's text and
// leaves the job as it was, holding nothing more.
[[nodiscard]] int file_bcount_cal(file_bcount* h, int64_t off, uint32_t len);
// The counters as "%lx," items in byte-value order, last comma removed. 0; -1 (empty text) when
// it does not fit.
[[nodiscard]] int file_bcount_get_ctx(file_bcount* h, char* text, size_t size);
// Waits for the job's pool tasks and stops the worker; a worker still counting after 1000 ms is
// let go, flagged to stop, and frees the job when it ends. 0; NULL ignored.
int file_bcount_close(file_bcount* h);
// New table text (free with os_free): header, then one line per byte value with its count and
// percentage (0.00% of a total of 0). NULL unless the text has exactly 256 items.
char* file_bcount_report(const char* counters);
// The counters and their total (257th) and the statistics. 0; -1 unless 256 items.
[[nodiscard]] int file_bcount_stats_str(const char* counters, uint64_t* out, bcount_stats* st);
// Counts the whole file in chunks of chunk_len. 0; -1 when the path cannot be opened, the job
// cannot be made or a chunk fails.
[[nodiscard]] int file_bcount_file(const char* path, uint32_t chunk_len, uint64_t* out,
                                   bcount_stats* st);

// Pattern writes: a constant byte (0-255) or fresh random bytes (256) over a range.
// Zero-initialised: no buffer.
struct pwritex {
  uint32_t fill;
  void* handle;
  uint8_t* buf;
  uint32_t buf_size;
  int64_t (*pwrite)(void* handle, const void* buf, size_t len, int64_t off);  // NULL: os_file_pwrit
  file_hash_vperror_fn vperror;
  pl_errp* errp;  // may be NULL
  // The buffer's charge on its job-ledger account while it is held (no account: nobody's).
  mem_hold mem;
};

// A buffer of buf_size bytes (the earlier one freed first) filled with the byte (fill < 256).
// 0; -1 with status -8 in errp: no memory, or no room on the account (the budget's text); no
// buffer then.
[[nodiscard]] int pwritex_init(pwritex* w, void* handle, uint32_t fill, uint32_t buf_size);
// Writes len bytes at off in buffer-size pieces. The bytes written (up to the first short
// write); a piece that fails after earlier ones landed ends the write with their count, its
// reason in errp; -1 when the first piece fails.
[[nodiscard]] int64_t pwritex_exec(pwritex* w, int64_t len, int64_t off);
// Makes the buffer hold at least size bytes of fill: grown when smaller (a new buffer is zeroed,
// which counts as filled with 0), fresh random bytes over size bytes for 256, the byte over the
// whole buffer for 0-255 unless it holds that byte already, unchanged for any other value; the
// value is then the buffer's fill. 0; -1 with status -8 in errp when it cannot grow (no memory,
// or no room on the account), the buffer then as it was.
[[nodiscard]] int pwritex_fill(pwritex* w, uint32_t fill, uint32_t size);
// pwritex_fill, then one write of size bytes at off to handle. The write's result; -1 when the
// buffer cannot grow.
[[nodiscard]] int64_t pwritex_write(pwritex* w, void* handle, uint32_t fill, uint32_t size,
                                    int64_t off);
// Frees the buffer and gives back its charge. 0.
int pwritex_destroy(pwritex* w);
