// Delta-transfer jobs over librsync: a signature job turns a file into an rsync signature, a
// delta job turns a peer's signature and a file into the delta that rebuilds the file from the
// peer's copy, and a patch job applies a peer's delta to a base file, writing a temporary file
// that replaces the target only once the whole delta applied. Each job runs on a command thread
// of its own; bytes travel between the caller's thread and the job through queues, so the caller
// pushes and pulls in pieces of any number.
//
// Every queue is bounded (8 MiB of chunks, or one buffer of bs bytes when that is more): a job
// whose output is not read waits for its reader, and a caller's write waits (60 s at most) while
// the job has not taken what came before. A delta job takes a signature of at most the size of
// its file (64 KiB at least) and never more than sig_max: a longer signature would cost more to
// send and to hold than the file itself, and is refused (-2, the job fails) as soon as it passes
// the limit.
//
// A bundle may draw on a memory account (rsync2_param::mem, libpal/memory/mem_budget.h): its
// threads and buffers are charged when it is made (rsync2_bundle_cost), the window a signature or
// delta job keeps over its file when it opens, every chunk of its queues until it is taken, and
// what the library holds of a peer's signature (rsync2_sig_cost) as the bytes come. A caller's
// write the account refuses fails at once with its status and text and queues nothing; a job
// whose output the account has no room for waits, as for a full queue.
//
// Thread safety: each job is driven by one caller thread at a time (different jobs of a bundle may
// be driven by different threads when each job has its own error record); the job threads share
// only the queues and the atomic flags with their caller.
#pragma once

#include <cstdint>

#include "libpal/memory/mem_budget.h"

struct mem_account;
struct os_file;
struct os_file_attr;
struct pl_errp;

// File operations of the jobs; NULL read selects the os_file defaults.
struct rsync2_param {
  int32_t strong_len;  // strong-sum length of signatures
  uint32_t bs;         // buffer size of every job, and the largest queue chunk
  // The caller's error record, or NULL: each job keeps a record of its own (rsync_sig_err,
  // rsync_delta_err, rsync_patch_err), so that callers on several threads, each driving its own
  // job, never write one record at once.
  pl_errp* errp;
  int64_t (*read)(os_file* f, void* buf, uint64_t len);
  int64_t (*pread)(os_file* f, void* buf, uint64_t len, int64_t off);
  int64_t (*pwrite)(os_file* f, const void* buf, uint64_t len, int64_t off);
  bool (*close)(os_file* f);
  void (*vperror)(os_file* f, pl_errp* errp);  // the current OS error into errp
  int64_t (*size)(os_file* f);  // the file's size, or -1 when not known (NULL: not known)
  // The most signature bytes a delta job takes; 0: RSYNC2_SIG_MAX.
  uint64_t sig_max;
  // The account the bundle's memory is charged to; it outlives the bundle. NULL: none.
  mem_account* mem;
};

// The most signature bytes a delta job takes for any file, and the least it allows whatever the
// file's size.
inline constexpr uint64_t RSYNC2_SIG_MAX = 32u << 20;
inline constexpr uint64_t RSYNC2_SIG_FLOOR = 64u << 10;
// The limit of a delta job's signature for a file of file_size bytes (negative: not known):
// the file's size, at least RSYNC2_SIG_FLOOR, at most sig_max (0: RSYNC2_SIG_MAX).
uint64_t rsync2_sig_limit(int64_t file_size, uint64_t sig_max);

struct rsync_sig_job;
struct rsync_delta_job;
struct rsync_patch_job;

// The three jobs of one connection, created and freed together.
struct rsync2_ctx {
  rsync_sig_job* sig;
  rsync_delta_job* delta;
  rsync_patch_job* patch;
  mem_hold mem;  // rsync2_bundle_cost of its buffer size, on the caller's account while it lives
};

// What a bundle of buffer size bs holds while it lives: its three threads and records and its
// eight buffers of bs bytes (two for the signature job, three for the delta job, three for the
// patch job with its copy buffer, which never grows past one buffer).
uint64_t rsync2_bundle_cost(uint32_t bs);
// What the library holds while a delta job loads and uses a peer's signature of sig_bytes bytes
// whose blocks have strong sums of strong_len bytes and cover block_len bytes of a file of
// file_size bytes (negative: not known): the block sums, which it doubles as they grow, its hash
// table over them, and its window over the file (up to two blocks). Measured against librsync
// 2.3 with room to spare.
uint64_t rsync2_sig_cost(uint64_t sig_bytes, uint32_t strong_len, uint64_t block_len,
                         int64_t file_size);

// The bundle, or NULL (with errp, when given, holding the account's refusal). bs 0 or strong_len
// out of range fail.
rsync2_ctx* rsync2_init(const rsync2_param* param, pl_errp* errp = nullptr);
// Stops every job thread first, then closes every file a job still holds and removes an
// unfinished patch's temporary file, then frees the bundle. NULL is ignored.
void rsync2_exit(rsync2_ctx* ctx);

// What the bundle's queues hold now (the cost of their chunks, qbuf_held), each bounded by
// rsync2_queue_cap: the figure to watch a job that nobody reads, or that takes its input slowly.
uint64_t rsync2_held(const rsync2_ctx* ctx);
// The bound of each of a bundle's queues for the buffer size bs.
uint64_t rsync2_queue_cap(uint32_t bs);

// The block length a client may choose for a file of this size: ceil-ish square root, >= 700.
int32_t rsync_sig_block_len(uint64_t size);

// Descriptors each job holds while it is open: the files its open takes over (a signature's or a
// delta's source; a patch's base and temporary file).
inline constexpr uint64_t RSYNC2_SIG_FDS = 1;
inline constexpr uint64_t RSYNC2_DELTA_FDS = 1;
inline constexpr uint64_t RSYNC2_PATCH_FDS = 2;

// Signature job. Open takes over file (closed by close, or by a failed open).
int rsync_sig_open(rsync_sig_job* job, os_file* file, int32_t block_len);
// Bytes of one queued chunk, 0 at the successful end, -52 while the job runs with nothing
// queued, a negative status of a failed job; -2 when len is smaller than the buffer size
// (a chunk never splits).
int64_t rsync_sig_read(rsync_sig_job* job, void* buf, uint64_t len);
int rsync_sig_close(rsync_sig_job* job);
// The record the job's calls fill on failure.
const pl_errp* rsync_sig_err(const rsync_sig_job* job);

// Delta job: the peer's signature in through write (length 0 ends it), the delta out by read. A
// write that takes the signature past the job's limit answers -2 and fails the job.
int rsync_delta_open(rsync_delta_job* job, os_file* file);
int64_t rsync_delta_write(rsync_delta_job* job, const void* data, uint64_t len);
int64_t rsync_delta_read(rsync_delta_job* job, void* buf, uint64_t len);
int rsync_delta_close(rsync_delta_job* job);
const pl_errp* rsync_delta_err(const rsync_delta_job* job);

// Patch job: base is the old target, temp the temporary file beside it (removed unless the
// whole delta applied). Open takes over both files: a refused open (-2: a patch already open,
// paths that do not fit) closes them and removes temp_path. Write 0 bytes to end the delta.
int rsync_patch_open(rsync_patch_job* job, os_file* base, os_file* temp, const char* target_path,
                     const char* temp_path);
int rsync_patch_write(rsync_patch_job* job, const void* data, uint64_t len);
// Renames the temporary file over the target when the whole delta applied (then applies attr
// when given, without following links); otherwise removes the temporary file and fails (a
// delta that did not reach its end fails too).
int rsync_patch_close(rsync_patch_job* job, const os_file_attr* attr);
const pl_errp* rsync_patch_err(const rsync_patch_job* job);
