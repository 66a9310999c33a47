// The handle layer: every object a client opens through the service (a block device or disk
// image, an OS file, a directory) is a `vf_handle` kept in its connection's handle table; each
// kind has one operations table behind the vf_* calls. The client knows a handle only by an opaque random id ("fd" on the wire), which
// is looked up in the table of the connection that sends it: a value that this connection did
// not get from an open (another connection's id, a closed one, a forged one) names nothing and
// is answered with -4 "Invalid handle.", without anything being read through it.
//
// Every descriptor a handle holds is charged to the descriptor ledger (libqvsd/sd_fd_ledger.h)
// before it opens: to the connection, its logged-in user and the daemon, so that a user's opens
// end at its own limits with -106 and a text naming the key while other users and the main user
// go on opening. An OS-file or directory handle counts one; a block-device handle counts what its
// stack opens on the client's behalf, charged as the block layer's checks and confined opens of
// the connection see it (the most of: the devices of the stack, the nested paths it checks, the
// files it opens confined; at least one), so a set or a cache with its base counts each member,
// and beside them what its drivers declare their libraries hold (bd_caller.hold_fds).
// A handle gives its count back when it closes. Jobs and sessions that hold descriptors of their
// own take them through a vf_fd_hold.
//
// The table belongs to its connection's thread; the context's release closes what is left in it.
// Only the names of the open handles may be read from another thread (vf_for_each_name).
// Failures of an operation are recorded in the handle's own last-error record, which the request
// handlers copy into their replies with vf_vperror.
//
// Log lines go under the tag "sdsrv".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libpal/comm/verror.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_stat.h"

struct os_dir;
struct os_file;
struct os_file_attr;
struct os_file_info;
struct os_file_times_arg;
struct sd_fd_account;
struct sd_fd_conn;
struct srv_ctx;

// Descriptors held for a connection's client while the hold lives: a handle's, or those a job or
// a session opens beside the handles (a listing's directory, a delta transfer's files, a remote
// shell's pipes), counted in the connection's, its user's and the daemon's budgets as a handle
// is. Kept by the connection's thread (or by what a job shares between connections, under its
// own lock); the destructor gives back what was taken.
class vf_fd_hold {
 public:
  vf_fd_hold() = default;
  vf_fd_hold(const vf_fd_hold&) = delete;
  vf_fd_hold& operator=(const vf_fd_hold&) = delete;
  ~vf_fd_hold() { drop(); }
  // Takes n more descriptors for the connection of ctx and the user it is logged in as: 0, or
  // -106 with the budget's text in errp and nothing more taken. What one hold takes until it
  // drops is charged to the same connection and account (those of its first take).
  [[nodiscard]] int add(srv_ctx* ctx, uint64_t n, pl_errp* errp);
  // Gives back everything taken.
  void drop();
  uint64_t held() const { return n_; }

 private:
  std::shared_ptr<sd_fd_conn> conn_;
  sd_fd_account* acct_ = nullptr;
  uint64_t n_ = 0;
};

inline constexpr uint32_t VF_MAGIC = 0x55aa55aa;
inline constexpr uint32_t VF_KIND_BDEV = 1;
inline constexpr uint32_t VF_KIND_FILE = 2;
inline constexpr uint32_t VF_KIND_DIR = 3;

struct vf_handle {
  uint32_t magic;  // VF_MAGIC while the handle lives, 0 once closed
  uint32_t kind;   // VF_KIND_*
  pl_errp errp;    // the last failure of an operation on the handle
  void* object;    // the bd_dev (kind 1), os_file (kind 2) or os_dir (kind 3)
  uint64_t id;     // the identity the client sends back ("fd")
  // A directory handle's entry that was read but did not fit the last listing reply: the next
  // reply begins with it.
  std::unique_ptr<os_dirent> carry;
  // Whether the handle is a plain local file (not opened for direct I/O), which a read may fill
  // its reply from in place: -1 until the first read asks, then 0 or 1. A handle's open flags
  // never change while it lives.
  int8_t plain_file = -1;
  // The descriptors the handle holds, given back once its object is closed.
  vf_fd_hold fds;
};

// The handle table of one connection (opaque).
struct vf_table;

// A new empty table, or NULL without memory (a context without one gets it at its first open).
vf_table* vf_table_new();
// Frees the table of a connection: closes every handle still in it. NULL is ignored.
void vf_table_free(vf_table* t);
// Calls fn(user, name) for each open handle of the connection under the table's own lock: the
// one call another thread may make on a live connection's table (a context in the pool has its
// table from creation). fn must not call back into the handle layer.
void vf_for_each_name(const srv_ctx* ctx, void (*fn)(void* user, const char* name), void* user);
// Starts the block layer once (libblock_init); from then on BDEV opens go through it. 0.
int vf_init();
bool vf_block_ready();

// Handles in the connection's table.
size_t vf_count(const srv_ctx* ctx);

// The live handle of this connection with the id, or NULL (0, a closed, another connection's or
// an unknown id).
vf_handle* vf_find(srv_ctx* ctx, uint64_t id);
// vf_find for the file operations (OS files and block devices): NULL also for a directory
// handle; errp (when given) then gets -4 "Invalid handle.".
vf_handle* vf_find_file(srv_ctx* ctx, uint64_t id, pl_errp* errp);

// Opens path (already checked and resolved by the caller) with the OS layer's open flags and
// adds the handle to the connection's table: the new handle, or NULL with the reason in errp.
// With nofollow the last name of a local path is not followed when it is a symbolic link (the
// caller's check resolved the path and must open exactly that). With the block-device flag
// (BDEV) and the block layer started (vf_init) the path opens through it (bd_open2s, with the
// connection's checks for what the open names on its own); before, a URL asked for with it
// answers -37 and a local path opens as an OS file.
vf_handle* vf_open(srv_ctx* ctx, const char* path, uint32_t pf_flags, int nofollow, pl_errp* errp);

// The open variants of a file: os_file_open_posix with the system's POSIX-style flags
// (`os_oflags`) and a creation mode, and os_file_wopen with CreateFile-style arguments. path is
// the client's text for a user with rules (opened through the one confined open, the check
// flags from what the flags may change, set-user-id and set-group-id bits dropped from the
// creation mode), else the path its handler checked. The new handle in the connection's table,
// or NULL with the reason in errp.
vf_handle* vf_open2(srv_ctx* ctx, const char* path, uint32_t oflags, uint32_t mode, pl_errp* errp);
vf_handle* vf_wopen(srv_ctx* ctx, const char* path, uint32_t access, uint32_t share,
                    uint32_t disposition, uint32_t flags_attrs, pl_errp* errp);

// The open of every path a user with rules names (sd_rights_confined): the one confined open
// (sd_open_confined, with the check flags and the local open of the OS layer's open flags) and
// a local-file handle over what it opened, named by its real path, added to the connection's
// table. With streams (the stream part of a double-NUL list, n bytes: type, NUL, name; n 0 for
// none) the stream's attribute name passes the one name check (sd_check_stream_name) first, the
// file is opened confined for reading (created when the flags write) and the handle is that
// attribute stream, reached through the file's descriptor. With BDEV and the block layer
// started, a block-device handle whose local path the "file" driver opens through
// vf_confined_file; a URL or saved-session path is refused as the rules refuse it. The new
// handle, or NULL with the refusal or the OS status in errp.
vf_handle* vf_open_confined(srv_ctx* ctx, const char* path, const char* streams, size_t n,
                            uint32_t pf_flags, pl_errp* errp);
// The same open as an OS file in no table (the caller closes it with os_file_close): the open of
// local paths to hand the block layer's "file" driver for a user with rules (bd_caller.open_file).
os_file* vf_confined_file(srv_ctx* ctx, const char* path, const char* streams, size_t n,
                          uint32_t pf_flags, pl_errp* errp);

// Opens the directory the client names for listing with the name pattern and listing flags of
// os_opendir2 (no content hashing for a user with rules), and adds the handle to the
// connection's table: the new directory handle, or NULL with the refusal or the OS status and
// text in errp. The path is checked here for reading: through the one confined open for a user
// with rules, by sd_check_path for any other.
vf_handle* vf_opendir(srv_ctx* ctx, const char* path, const char* pattern, uint32_t flags,
                      pl_errp* errp);
// The directory of the connection's directory handle with the id, or NULL with -4 "Invalid
// handle." in the connection's record.
os_dir* vf_get_dir_handle2(srv_ctx* ctx, uint64_t id);
// Closes the connection's directory handle with the id as vf_close_file closes a file handle:
// 0, or -4 (nothing closed) when the id is not a live directory handle of this connection.
int vf_close_dir(srv_ctx* ctx, uint64_t id, char* name, size_t size, pl_errp* errp);

// Closes the connection's file handle with the id and removes it from the table. The handle's
// name (at most size bytes) goes to name when given. 0; -4 (nothing closed) when the id is not a
// live file handle of this connection; or the status of a failed OS close, with its text in errp
// (the handle is released all the same).
int vf_close_file(srv_ctx* ctx, uint64_t id, char* name, size_t size, pl_errp* errp);

// Operations on a live file handle (from vf_find_file). Results as the OS layer's: counts or
// -1, new offsets or -1, 0 or -1; a failure leaves the OS status and text in the handle's record.
// A live handle of another kind fails with -1 and -4 "Invalid handle." in its record; NULL or a
// closed handle fails with -1 and no record is written.
int64_t vf_read(vf_handle* h, void* buf, size_t len);
int64_t vf_pread(vf_handle* h, void* buf, size_t len, int64_t offset);
int64_t vf_write(vf_handle* h, const void* buf, size_t len);
int64_t vf_pwrite(vf_handle* h, const void* buf, size_t len, int64_t offset);
// Whether a write of len bytes at offset (-1: at the position) would be taken whole, asked before
// a request is written in pieces: 0, or -1 with the refusal in the handle's record (a block
// device's offset, alignment or write-cache bound; an OS file has no such rule).
int vf_write_check(vf_handle* h, size_t len, int64_t offset);
// whence 0 from the start, 1 from the current position, 2 from the end; another fails with -2.
int64_t vf_seek(vf_handle* h, int64_t offset, int whence);
int vf_ftruncate(vf_handle* h, int64_t size);
int vf_fsync(vf_handle* h);
int vf_fstat(vf_handle* h, os_stat_info* st);
int64_t vf_size(vf_handle* h);
// Byte-range lock: type as os_file_flock's (OS_FILE_UNLOCK releases). 0 or -1.
int vf_flock(vf_handle* h, int32_t type, int64_t offset, int64_t length);
// The OS file's information record. 0 or -1.
int vf_finfo(vf_handle* h, os_file_info* info);
// Access and write times of the open file (the create pair is not applied). 0 or -1.
int vf_futime(vf_handle* h, const os_file_times_arg* times);
// Times, owner and permission bits of the open file. 0 or -1.
int vf_set_file_fstat(vf_handle* h, const os_file_attr* attr);
// The OS file's read or write time-out in ms (clamped by the OS layer). 0; -1 with errno set from
// -4 "Invalid handle." for a handle that is not a live file handle (nothing in any record).
int vf_set_read_timeout(vf_handle* h, uint32_t ms);
int vf_set_write_timeout(vf_handle* h, uint32_t ms);
// The status of the last OS error on the calling thread for a live file handle; -1 otherwise.
int vf_last_errno(vf_handle* h);
// The OS file's saved path, or NULL for a handle that is not a live file handle.
const char* vf_get_fh_name(vf_handle* h);
// The OS file of the connection's file handle with the id, or NULL with -4 "Invalid handle." in
// the connection's record.
os_file* vf_get_os_handle2(srv_ctx* ctx, uint64_t id);

// Copies the handle's record into errp; NULL handle: -4 "Invalid handle.". 0.
int vf_vperror(const vf_handle* h, pl_errp* errp);
// The handle's name for log lines (the OS file's saved path, the directory's path), never NULL;
// "" for NULL.
const char* vf_get_handle_name(const vf_handle* h);
