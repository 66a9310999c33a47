// Directory-listing jobs: a walk of one directory (style 1) or of a whole tree (style 2) on a
// command thread of its own ("rdir_cmder"), whose stat lines the caller's thread reads back in
// whole queue chunks.
//
// Style 1 writes the subdirectories of a directory to one stream and its other entries to
// another, each closed by "\r%d" (the status of the reading); the caller posts further
// directories one by one. Style 2 (request flag 0x200) writes the whole tree breadth first, each
// directory's entries sorted, into one stream: "O rel\n", then "D "/"F " stat lines, "E %d\r"
// (or "R %d\r" when it cannot be opened), then "X %lld\r" and a final "\r".
//
// The streams are bounded: a walk whose reader does not read waits for room, so a walk of "/"
// holds at most the bound in memory. Every entry, every wait for room and every piece of a file
// being hashed looks at the job's stop flag, so a close returns promptly even in the middle of a
// long walk or of a large file's hash. A job can be given an opener through which every
// directory of the walk is opened, a test each entry must pass (a refused directory is neither
// listed nor entered) and a test of the attribute names an entry's list may show: the service
// confines the walks of a user with path rules with them.
//
// A job may draw on a memory account (librdir_param::mem, libpal/memory/mem_budget.h): its record
// (MEM_JOB_BASE) is charged when it opens, each posted directory until the walk has run it, and
// each chunk of its streams until it is read. An open or a post the account refuses fails with
// the account's status and text; a walk whose account has no room waits for it, as for a full
// stream, so the streams of all of a user's jobs stay within the user's budget together.
//
// Thread safety: open, post, read and close belong to one caller thread; the walk runs on the
// job's own thread and shares only the streams and the stop flag with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct mem_account;
struct pl_errp;
struct librdir_ctx;

// Request flags.
inline constexpr uint32_t LIBRDIR_F_XATTR = 0x2;
inline constexpr uint32_t LIBRDIR_F_HASH = 0x10;
inline constexpr uint32_t LIBRDIR_F_STYLE2 = 0x200;
inline constexpr uint32_t LIBRDIR_F_TRACE = 0x20000;

// Descriptors a walk holds at most: the directory it reads and one entry it looks into (a file
// it hashes, a subdirectory it tests for subdirectories, an entry whose attributes it lists).
inline constexpr uint64_t LIBRDIR_WALK_FDS = 2;

// Bytes a job's stream holds at most before its walk waits for the reader.
inline constexpr uint64_t LIBRDIR_QUEUE_CAP = 8u << 20;
inline constexpr int32_t LIBRDIR_READ_TIMEOUT_MS = 3000;

struct librdir_param {
  uint32_t flags;           // request flags
  int32_t read_timeout_ms;  // overall wait of one read call; 0 (or negative) means 3000
  int32_t hash_max_size;    // largest file hashed (request flag 0x10)
  const char* hash_algo;    // "crc32c", "crc32c_s", "md5", "xxh3"; NULL or "" none
  const char* fil;          // file include rules, tab-separated
  const char* fel;          // file exclude rules
  const char* dil;          // directory include rules
  const char* del;          // directory exclude rules
  pl_errp* errp;            // the caller's error record
  uint64_t queue_cap;       // bytes per stream; 0 means LIBRDIR_QUEUE_CAP
  void* user;               // handed to the hooks
  // Opens a directory of the job read-only (sub 0 for a directory the caller named, 1 for one
  // the walk reached): the descriptor, or -1 with errno set. NULL: opened by path.
  int (*open_dir)(void* user, const char* path, int sub);
  // 1 when the entry at the absolute path may be listed (and, for a directory, entered). NULL:
  // every entry. Called on the job's thread.
  int (*entry_allowed)(void* user, const char* path, int is_dir);
  // 1 when an extended attribute's name may be shown (with its size and value hash) in an
  // entry's attribute list. NULL: every name. Called on the job's thread.
  int (*xattr_allowed)(void* user, const char* name);
  // Read between the waits of a read call: true ends the call at once with 0 bytes (the caller's
  // stop). NULL: none.
  const std::atomic<bool>* read_abort;
  // The account the job's buffers are charged to; it outlives the job. NULL: none.
  mem_account* mem;
};

// Checks that dir opens as a directory, builds the job and starts the walk of dir (style 2 with
// flag 0x200, else style 1). The job, or NULL with the OS status of the open in errp (or -8 when
// a stream cannot be made, or the account's refusal).
librdir_ctx* librdir_open(const char* dir, const librdir_param* param);
// Posts a style 1 listing (librdir_enum_dir) or a style 2 walk (librdir_enum_dir2) of dir; 0, or
// the negative result of the post with errp, when given, holding why (the account's refusal,
// -8, or "cmder_post_msg3 failed").
int librdir_enum_dir(librdir_ctx* ctx, const char* dir, pl_errp* errp = nullptr);
int librdir_enum_dir2(librdir_ctx* ctx, const char* dir, pl_errp* errp = nullptr);
// Whole chunks into buf (len bytes): style 1 answers "F" or "D" and chunks of that stream, style
// 2 chunks of its stream. The byte count, or 0 when nothing came within the read time-out.
int64_t librdir_read_item_list(librdir_ctx* ctx, char* buf, size_t len);
int64_t librdir_read_item_list1(librdir_ctx* ctx, char* buf, size_t len);
int64_t librdir_read_item_list2(librdir_ctx* ctx, char* buf, size_t len);
// Stops the walk (at its next entry), waits until the job's thread is idle, ends it and frees
// everything of the job. 0; NULL is ignored.
int librdir_close(librdir_ctx* ctx);
