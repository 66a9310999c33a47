// The listing job's record, shared by its opening, its two walks and its readers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/memory/mem_budget.h"
#include "librdir/filter.h"
#include "librdir/internal/rdir_post.h"
#include "librdir/librdir.h"

struct cmder;
struct os_dir;
struct os_dirent;
struct pl_errp;
struct qbuf;
struct str_tbuf;

struct librdir_ctx {
  char* root;            // the root without one trailing separator (unless one character long)
  size_t root_len;       // relative paths are absolute ones without this many leading bytes
  char* hash_algo;       // NULL when none
  uint32_t list_flags;   // listing flags of the directory reader
  uint32_t req_flags;    // request flags
  int32_t hash_max_size;
  int32_t read_timeout_ms;
  int32_t write_timeout_ms;
  pl_errp* errp;
  qbuf* dirs_q;   // style 1: subdirectory lines
  qbuf* files_q;  // style 1: other lines; style 2: everything
  ::cmder* cmder;
  rdir_filter filter;
  str_tbuf* line;    // reused for every line (the walk's thread)
  os_dir* cur_dir;   // the directory style 1 is reading
  uint8_t files_ended;
  uint8_t dirs_ended;
  uint8_t filter_trace;
  std::atomic<int32_t> stop;  // set by the close: every entry and every wait looks at it
  void* user;
  int (*open_dir)(void* user, const char* path, int sub);
  int (*entry_allowed)(void* user, const char* path, int is_dir);
  int (*xattr_allowed)(void* user, const char* name);
  const std::atomic<bool>* read_abort;
  // The record and the posts, on the job's account (the streams' chunks are charged by the
  // streams, to the same account).
  mem_hold mem;
};


// Queues one chunk, waiting for room while the stream is full; 0, or -1 when the job stops or
// the chunk cannot be queued at all.
int rdir_qbuf_write(librdir_ctx* ctx, qbuf* q, const void* data, size_t len);
// The relative path of dir under the root ("" for the root itself).
const char* rdir_rel_path(const librdir_ctx* ctx, const char* dir);
// The entry test of both styles: the filter, then the caller's test on the absolute path; the
// entry's attribute list keeps the names the caller's attribute test lets through.
int rdir_entry_keep(librdir_ctx* ctx, const char* dir, os_dirent* e);

// The walks, run on the job's thread.
void librdir_cmd_lsdir(librdir_ctx* ctx, const char* dir);
void librdir_cmd_lsdir2(librdir_ctx* ctx, const char* dir);
