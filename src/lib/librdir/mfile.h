// File-list jobs: a command thread ("mfile_cmder") that works through lists of names sent in one
// exchange (read files, create directories, write files and links with their attributes, remove
// names, trees and the contents of a directory, prepare a sync, make hard links) and writes one
// result per line into a byte queue, each command's results closed by an end item ("\n").
//
// Names are backslash-escaped texts joined to the job's base directory; an unescaped name may be
// a NAME_ZZ_END list ("path", NUL, "X", NUL, attribute name) addressing one extended attribute.
// A name whose path holds a ".." component is never acted on (-10), so the job stays below its
// base. Every path the job builds reaches the OS through the caller's path functions
// (libmfile_paths), which may confine it and check it against rules, and every attribute name
// passes the caller's name check; without them the path is used as built.
//
// The result queue is bounded: the command thread waits while the results the client has not
// read take LIBMFILE_QUEUE_BOUND bytes of memory (each chunk counted with its overhead), or one
// job buffer when that is larger. Every list checks the job's stop flag at each line and every
// wait for room looks at it, so a close returns promptly whatever was posted.
//
// A job may draw on a memory account (libmfile_param::mem, libpal/memory/mem_budget.h): its record
// and its buffer are charged when it opens, each posted command until the thread has run it, and
// each result until it is read. An open or a post the account refuses fails with the account's
// status and text; the thread waits for room in the account as for room in the queue, so the
// results of all of a user's jobs stay within the user's budget together.
//
// Thread safety: the owner's thread opens, posts, reads and closes; the command thread alone
// touches the base and the buffer. Log lines go under the tag "rdir".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libpal/comm/verror.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_dir.h"

struct cmder;
struct mem_account;
struct os_file_attr;
struct qbuf;

inline constexpr size_t LIBMFILE_PATH = 4096;
// Descriptors a job holds at most: the base directory whose items it removes, a tree it removes
// (os_remove_tree's) and a file it reads or writes with the temporary file it writes first.
inline constexpr uint64_t LIBMFILE_MAX_FDS = 1 + OS_REMOVE_TREE_FDS + 2;
inline constexpr uint64_t LIBMFILE_QUEUE_BOUND = 8u << 20;

// Command numbers (the message ids).
enum libmfile_cmd : uint32_t {
  LIBMFILE_READ_FILES = 1,
  LIBMFILE_CREATE_DIRS = 2,
  LIBMFILE_WRITE_FILES = 3,
  LIBMFILE_DEL_FILES = 4,
  LIBMFILE_DEL_DIR_FILES = 5,
  LIBMFILE_DEL_DIRS = 6,
  LIBMFILE_DEL_DIR_DIRS = 7,
  LIBMFILE_SYNC_INIT = 8,
  LIBMFILE_HARDLINKS = 9,
};
// The command's name, or "" outside 1-9.
const char* libmfile_cmd_name(uint32_t cmd);

// How a path is to be opened by libmfile_paths::open.
enum libmfile_use : int {
  LIBMFILE_USE_READ = 1,   // an existing object, for reading
  LIBMFILE_USE_WRITE = 2,  // a file written: created or truncated
  LIBMFILE_USE_ATTR = 3,   // an existing object whose extended attribute is written
  LIBMFILE_USE_DIR = 4,    // an existing directory whose entries are removed
};

// A path made ready for an OS call that creates, removes or links its last name (never followed).
struct libmfile_target {
  char path[LIBMFILE_PATH + 64];  // what the OS call gets
  char real[LIBMFILE_PATH];       // the path as checked (link targets are judged from it)
  int fd;                         // a descriptor the path is reached through, or -1
};

// The caller's path functions; NULL functions: the built path is used as it is.
struct libmfile_paths {
  void* user;
  // A new descriptor of path opened for use (the job closes it), or -1 with errp filled.
  int (*open)(void* user, const char* path, int use, pl_errp* errp);
  // Fills t for path (t->fd, when not -1, is closed by the job after the call). 0, or -1 with
  // errp filled.
  int (*name)(void* user, const char* path, libmfile_target* t, pl_errp* errp);
  // 0 when a symbolic link at t may point at target, else -1 with errp filled.
  int (*link_target)(void* user, const libmfile_target* t, const char* target, pl_errp* errp);
  // 0 when the attributes may be applied (the function may clear bits), else -1 with errp filled.
  int (*attr)(void* user, os_file_attr* a, pl_errp* errp);
  // 0 when the extended attribute a double-NUL name addresses may be reached (streams: the part
  // after the path, n bytes: type, NUL, name), else -1 with errp filled.
  int (*stream)(void* user, const char* streams, size_t n, pl_errp* errp);
};

// Filled by the caller from the open text.
struct libmfile_param {
  int32_t max_mfile_size;   // bytes of the job buffer (5 or more)
  int32_t read_timeout_ms;  // how long a read waits for results
  uint8_t force;            // removal of read-only entries (no effect here)
  uint32_t uid, gid;        // owner of the directories of the sync preparation (-1: unchanged)
  uint32_t file_mode;       // carried
  uint32_t dir_mode;        // mode of the directories of the sync preparation
  libmfile_paths paths;
  // The owner's stop request (may be NULL): a waiting read ends when it becomes true.
  const std::atomic<bool>* abort;
  pl_errp* errp;            // the caller's record
  mem_account* mem;         // what the job's memory is charged to (it outlives the job); NULL none
};

struct libmfile_ctx {
  uint8_t* buf;
  int32_t max_mfile_size;
  int32_t read_timeout_ms;
  uint32_t uid, gid, file_mode, dir_mode;
  char base[LIBMFILE_PATH];
  qbuf* results;
  ::cmder* cmd_thread;
  uint8_t force;
  libmfile_paths paths;
  const std::atomic<bool>* abort;
  std::atomic<int32_t> stop;      // 1: every list ends at its next line, waits end
  std::atomic<uint64_t> queued;   // result bytes written and not yet read
  uint64_t bound;                 // the queue bound: what its chunks may take of memory
  // The record, the buffer and the posts, on the job's account (the results are charged by their
  // stream, to the same account).
  mem_hold mem;
  qv::mutex shown_mu;             // the base as the read's log line shows it
  char shown[LIBMFILE_PATH] GUARDED_BY(shown_mu);
};

// A new job, or NULL with errp filled (-2 for a buffer size below 5 or above RDIR_MAX_MLEN + 4;
// -8 "max_mfile_size=%u alloc failed" / "qbuf_init failed" when memory runs out, or the
// account's refusal).
libmfile_ctx* libmfile_open(const libmfile_param* param);
// Posts command cmd with its directory and list texts (NULL: empty). The post's result: 0, or
// negative with errp, when given, holding why (the account's refusal, -8, or "cmder_post_msg3
// failed").
int libmfile_call_cmd(libmfile_ctx* ctx, uint32_t cmd, const char* dir, const char* list,
                      pl_errp* errp = nullptr);
// Reads whole result chunks into buf (len bytes), stopping after an end item. Results followed
// by the end item: the end is dropped (its byte becomes a NUL right behind them) and their
// length returned. The end item alone is never a result: it is dropped and the read goes on for
// what follows it (the next command's results), so a read that finds only end items returns 0
// after the read time-out, as one that finds nothing. With ended, *ended says whether the read
// took a command's end item, and the end item alone answers 0 at once: a reader that has every
// result learns that the list ended without waiting out the time-out.
int64_t libmfile_get_list_ret(libmfile_ctx* ctx, void* buf, size_t len, const char* label,
                              bool* ended = nullptr);
// Stops the job (every list ends at its next line), waits for the thread to go idle in rounds
// of 1000 ms, ends it and frees everything. NULL is ignored.
void libmfile_close(libmfile_ctx* ctx);
