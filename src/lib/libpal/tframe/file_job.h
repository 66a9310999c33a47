// The jobs over a byte range of an object as one family: hashing (file_hash.h) and byte counting
// (file_bcount.h) opened, fed and closed through the same calls. A caller adapts its source (a
// positioned read and the error of a failed one: a file, a block device, a client's handle) and
// keeps one slot a kind; the jobs own the rest (chunking, the algorithms, the empty range, the
// state text after each chunk). The calls that only hashing has (results, per-block lines) take
// the slot's file_hash.
//
// Thread safety: one thread drives a slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"

enum file_job_kind : uint8_t { FILE_JOB_HASH = 0, FILE_JOB_BCOUNT = 1 };
inline constexpr int FILE_JOB_KINDS = 2;

struct file_job_param {
  file_job_kind kind;
  // The job's parameters as file_hash_open takes them. Byte counting takes the source (user,
  // pread, vperror), block_size (0 = 2 MiB there), pool_mode, saved, thread_opts and mem of them.
  file_hash_param job;
};

// A caller's slot for one job of either kind: at most one of the two is set. Zero-initialised:
// empty.
struct file_job {
  file_hash* hash;
  file_bcount* count;
};

// Closes what the slot holds, then opens a job of the param's kind in it. 0; -1 with errp filled
// as file_hash_open or file_bcount_open fill it (the slot is then empty). errp must outlive the
// job.
[[nodiscard]] int file_job_open(file_job* slot, const file_job_param* p, pl_errp* errp);
// True when the slot holds a job of the kind; false with -2 "no hashing job" or "no byte-count
// job" in errp.
bool file_job_ready(const file_job* slot, file_job_kind kind, pl_errp* errp);
// One chunk [off, off + len) of the slot's job: file_hash_cal or file_bcount_cal.
[[nodiscard]] int file_job_cal(file_job* slot, int64_t off, uint32_t len);
// The job's state text after its chunks (the hashing job's saved lines, the 256 counters): 0; -1
// with an empty text when there is none or it does not fit.
[[nodiscard]] int file_job_state(file_job* slot, char* text, size_t size);
// Closes the slot's job (waiting as the kind's close does); the slot is empty after. NULL ignored.
void file_job_close(file_job* slot);
