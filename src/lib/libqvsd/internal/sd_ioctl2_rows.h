// The families of "ioctl2" sub-commands and what they share. Each family is one file with one
// table of rows (sd_ioctl2.h); the dispatcher in sd_ioctl2.cc finds a sub-command's row in these
// tables through one index, checked at the service's start. The helpers below read the argument
// texts the same way for every family.
#pragma once

#include <cstdint>
#include <span>

#include "libpal/comm/verror.h"
#include "libpal/tframe/file_job.h"
#include "libqvsd/sd_ioctl2.h"

struct thread_pool;
struct vf_handle;

// ---- The families' tables ----

extern const std::span<const sd_ioctl2_row> g_x2_job_rows;    // sd_ioctl2_jobs.cc
extern const std::span<const sd_ioctl2_row> g_x2_path_rows;   // sd_ioctl2_path.cc
extern const std::span<const sd_ioctl2_row> g_x2_ctx_rows;    // sd_ioctl2_ctx.cc
extern const std::span<const sd_ioctl2_row> g_x2_io_rows;     // sd_ioctl2_io.cc
extern const std::span<const sd_ioctl2_row> g_x2_dir_rows;    // sd_ioctl2_dir.cc
extern const std::span<const sd_ioctl2_row> g_x2_list_rows;   // sd_ioctl2_flist.cc
extern const std::span<const sd_ioctl2_row> g_x2_rdir_rows;   // sd_ioctl2_lsdir.cc
extern const std::span<const sd_ioctl2_row> g_x2_tool_rows;   // sd_ioctl2_tools.cc
extern const std::span<const sd_ioctl2_row> g_x2_rsync_rows;  // sd_rsync.cc

// ---- The state a connection's sub-commands keep ----

// A connection's hashing or byte-count job: the job, the id of the handle it reads, that handle
// as looked up for the current step, and the job's error record.
struct sd_x2_job {
  file_job job{};
  uint64_t fd = 0;
  vf_handle* h = nullptr;
  pl_errp err{};
};

// The jobs of one connection. A job reads (or writes) through the handle named by its open; the
// handle is looked up again before every step, so that the job only ever works through a live
// handle. Made on first use, ended with the context (sd_ioctl2_free).
struct sd_ioctl2_state {
  sd_x2_job jobs[FILE_JOB_KINDS];
  thread_pool* hash_pool = nullptr;
  // The pattern writes' state, shared by "pwritx" and the pattern write (10109 opens it over the
  // handle pwx_fd, 10108 writes it); its buffer is held on the user's job account.
  pwritex pwx{};
  bool pwx_open = false;
  uint64_t pwx_fd = 0;
  pl_errp pwx_err{};
};

// The connection's state, made when it has none yet. Throws std::bad_alloc, which the
// dispatcher's border turns into the request's -8.
sd_ioctl2_state* sd_x2_state(sd_x2& a);
sd_ioctl2_state* sd_x2_state_of(sd_call& c);
// The connection's pattern state with its record cleared for a request: a buffer it makes is
// charged to the logged-in user's job account, its failures written to pwx_err (sd_ioctl2_io.cc).
// Throws as sd_x2_state.
pwritex* sd_x2_pattern(sd_call& c);
// Ends the hashing and byte-counting jobs and the hashing pool (sd_ioctl2_jobs.cc).
void sd_x2_jobs_end(sd_ioctl2_state* s);
// Ends the pattern write (sd_ioctl2_io.cc).
void sd_x2_pattern_end(sd_ioctl2_state* s);

// ---- Argument texts ----

// Splits text at tabs into at most n fields; the last field takes the rest of the text (tabs
// included). The number of fields found.
int sd_x2_fields(char* text, char** f, int n);
// Whole-field numbers: unsigned in base 16 ("x64") or 10 ("u64"), and signed decimal ("int").
bool sd_x2_u64(const char* s, int base, uint64_t* v);
bool sd_x2_int(const char* s, int32_t* v);
// The argument is not what the sub-command takes: -2 with its text, nothing in the output. -1.
int sd_x2_bad_param(sd_x2& a);
// One of the connection's own file handles; NULL with -4 "Invalid handle." (or the lookup's own
// status) in the call's record.
vf_handle* sd_x2_handle(sd_x2& a, uint64_t id);
// File-access tracing is on: the clients' own failures log at error level.
bool sd_x2_traced(const srv_ctx* ctx);
