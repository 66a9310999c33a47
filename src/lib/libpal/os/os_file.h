// The OS file handle: one handle kind for local files, host devices, the standard streams, the
// special devices "null", "zero" and "random", extended-attribute streams and the block layer's
// virtual devices. A handle pairs a driver (an operation table of 20 slots) with the one word the
// driver uses to find its object (for local files and standard streams the descriptor plus one).
// The layer normalises the name, chooses the driver, offers four ways of opening, forwards every
// I/O call to the driver, and adds sparse writing (all-zero pieces become holes), delete-on-close
// and a numbered control call with fixed argument records.
//
// Result styles: driver slots and control calls return true (non-zero) on success; I/O returns a
// byte count or -1; opens return a handle or NULL; errno carries the detail. A handle is used by
// one thread at a time; the layer holds no locks.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_flags.h"
#include "libpal/os/os_stat.h"

struct pl_errp;

// ---- Driver operation table ------------------------------------------------------------------

// The 20 slots in their fixed order; any slot but name may be NULL (the layer checks).
struct os_file_ops {
  const char* name;  // "file", "stdin", "stdout", "stderr", "null", "zero", "random", "xattr"
  // Open slots: the driver handle, 0 on failure with errno set.
  uint64_t (*init)(const char* name, uint32_t pf_flags);
  uint64_t (*wopen)(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t attributes);
  uint64_t (*open_posix)(const char* name, int platform_flags, uint32_t mode);
  uint64_t (*open_stream)(const char* path, const char* type, const char* stream,
                          uint32_t pf_flags);
  bool (*exit)(uint64_t h);                            // releases the driver object
  int64_t (*read)(uint64_t h, void* buf, size_t len);  // 0 at the end, -1 on error
  int64_t (*writ)(uint64_t h, const void* buf, size_t len);
  int64_t (*pread)(uint64_t h, void* buf, size_t len, int64_t off);
  int64_t (*pwrit)(uint64_t h, const void* buf, size_t len, int64_t off);
  int64_t (*readv)(uint64_t h, const struct iovec* iov, int count);
  int64_t (*writv)(uint64_t h, const struct iovec* iov, int count);
  int64_t (*preadv)(uint64_t h, const struct iovec* iov, int count, int64_t off);
  int64_t (*pwritv)(uint64_t h, const struct iovec* iov, int count, int64_t off);
  bool (*sync)(uint64_t h);
  bool (*truncate)(uint64_t h, int64_t size);
  int64_t (*seek)(uint64_t h, int64_t off, int whence);  // whence 0 set, 1 current, 2 end
  int64_t (*offset)(uint64_t h);
  int64_t (*size)(uint64_t h);
  bool (*ioctl)(uint64_t h, int code, void* buf, size_t len);
};

// The open handle: one heap record per open, freed by os_file_close.
struct os_file {
  uint64_t h;  // driver handle; 0 never denotes an open object
  const os_file_ops* ops;
  char* path;           // the normalised name (for a stream name: the whole double-NUL list)
  int64_t logical_end;  // sparse mode: the size the file has at least after close
  uint8_t delete_on_close;
  uint8_t sparse;
  uint8_t written;  // a write through this handle changed bytes (a device is then flushed at close)
};

// The built-in tables in the order file, stdin, stdout, stderr, null, zero, random, then NULL.
// The "xattr" table is reached only through stream names.
extern const os_file_ops* const os_file_driver_list[];

// A probe hook: returns the driver table for a normalised name, or NULL to let the layer choose.
struct os_file_probe {
  const char* name;
  const os_file_ops* (*probe)(const char* name);
};
// Stores the record (not copied; it must outlive the process's use of the layer) in the first
// free of 4 hook slots; 0, or -1 when all are taken. Called at start-up only.
int os_file_add_probe(const os_file_probe* probe);

// ---- Control codes and argument records --------------------------------------------------------

enum os_file_ioctl_code : int {
  OS_FILE_GET_INFO = 0,            // os_file_info, its size
  OS_FILE_GET_ERROR_CLASS = 1,     // uint64_t word
  OS_FILE_GET_STAT = 2,            // os_stat_info, its size
  OS_FILE_GET_SPARSE_RANGES = 3,   // no built-in driver implements it
  OS_FILE_GET_SPARSE_SUPPORT = 4,  // none, 0: true when the driver can punch holes
  OS_FILE_PUNCH_HOLE = 5,          // os_file_punch_arg, 0
  OS_FILE_SET_TIMES = 6,           // os_file_times_arg, its size
  OS_FILE_LOCK_RANGE = 7,          // os_file_lock_arg, its size
  OS_FILE_SET_READ_TIMEOUT = 8,    // uint32_t milliseconds, 4
  OS_FILE_SET_WRITE_TIMEOUT = 9,   // uint32_t milliseconds, 4
  OS_FILE_SET_NAME = 10,           // os_file_name_arg, its size
  OS_FILE_SET_CODE11 = 11,         // reserved; refused by every built-in driver
  OS_FILE_SET_MODE = 12,           // the permission bits in place of the buffer pointer, 0
  OS_FILE_SET_OWNER = 13,          // os_file_owner_arg, its size
};

// Kinds in os_file_info.type.
inline constexpr uint32_t OS_FILE_TYPE_DIR = 1;
inline constexpr uint32_t OS_FILE_TYPE_FILE = 2;  // regular file or attribute stream
inline constexpr uint32_t OS_FILE_TYPE_CHAR = 3;  // standard stream or special device
inline constexpr uint32_t OS_FILE_TYPE_BLOCK = 5;

struct os_file_info {
  uint32_t type;
  int64_t size;
  int64_t offset;
  uint32_t sector_size;
  char model[128];  // NUL-terminated
};

struct os_file_time_pair {
  int64_t sec;  // 0 leaves the time unchanged
  int64_t nsec;
};
struct os_file_times_arg {
  os_file_time_pair access;
  os_file_time_pair write;
  os_file_time_pair create;  // not applied on this platform
};

// Lock types: low 4 bits 1 shared, anything else exclusive; OS_FILE_LOCK_NOWAIT tries once;
// OS_FILE_UNLOCK releases.
inline constexpr int32_t OS_FILE_LOCK_SHARED = 1;
inline constexpr int32_t OS_FILE_LOCK_EXCLUSIVE = 2;
inline constexpr int32_t OS_FILE_UNLOCK = 3;
inline constexpr int32_t OS_FILE_LOCK_NOWAIT = 0x10;
struct os_file_lock_arg {
  int32_t type;
  int64_t offset;
  int64_t length;
};

struct os_file_punch_arg {
  uintptr_t reserved;  // ignored by the drivers
  int64_t offset;
  int64_t length;
};

struct os_file_name_arg {
  char* new_name;
  uint8_t replace;
};

struct os_file_owner_arg {
  uint32_t uid;
  uint32_t gid;
};

// ---- Opening --------------------------------------------------------------------------------
// Names are texts of up to 4096 bytes including the NUL. Each returns a new handle, or NULL with
// errno set.

// The main form. With NAME_ZZ_END the name is a double-NUL list (path, stream type, stream
// name): a path alone opens the path; type "X" opens that extended attribute of the path
// through the "xattr" driver; other types fail with status -37 in errno; an empty list with -2.
// SPARSE_W with WO or RW on a driver that can punch holes opens in sparse mode.
os_file* os_file_open(const char* name, uint32_t pf_flags);
// As os_file_open; on failure also fills errp (status code of errno, errno's text).
os_file* os_file_open2s(const char* name, uint32_t pf_flags, uint64_t reserved, pl_errp* errp);
// CreateFile-style arguments (security and template ignored); no stream names, no sparse mode.
os_file* os_file_wopen(const char* name, uint32_t access, uint32_t share, void* security,
                       uint32_t disposition, uint32_t flags_attrs, void* tmpl);
// The system's POSIX-style flags (`os_oflags`); bit 0x200000 of mode skips name cleaning.
os_file* os_file_open_posix(const char* name, uint32_t oflags, uint32_t mode);

// An attribute stream of the file open on the descriptor fd (taken over, closed on failure too):
// list is the double-NUL list (path, stream type, stream name) whose path only names the handle;
// the attribute is read and written through the descriptor, never by name. Type "X" only
// (another: status -37 in errno; a list without a type: -2). The handle, or NULL with errno set.
os_file* os_file_open_stream_fd(int fd, const char* list, uint32_t pf_flags);

// A local-file handle over the open descriptor fd, which it takes over (closed on failure too),
// saving name as its path; SPARSE_W with WO or RW in pf_flags sets up sparse mode as the main
// form does. The handle, or NULL with errno set.
os_file* os_file_from_fd(int fd, const char* name, uint32_t pf_flags);

// Name normalisation of every open form into out (4096 bytes): strict copy (too long: empty),
// path cleaning unless no_fmt, backslashes to slashes, "file://" and a long-path prefix after it
// dropped, "\\.\PhysicalMemory" to "/dev/pmem". Returns out.
char* os_file_name_normalize(const char* name, int no_fmt, char* out);
// The driver for a normalised name: a probe hook's table, else a built-in table named by the
// rest of a "/dev/" name (prefix case ignored, driver name exact), else "file".
const os_file_ops* os_file_choose_driver(const char* name);

// ---- I/O (forwarded to the driver slot of the same role)
// ----------------------------------------- A missing slot logs the failed check "ctx->ops-><slot>"
// and gives -1 or false.

[[nodiscard]] int64_t os_file_read(os_file* file, void* buf, size_t len);
[[nodiscard]] int64_t os_file_write(os_file* file, const void* buf, size_t len);
[[nodiscard]] int64_t os_file_pread(os_file* file, void* buf, size_t len, int64_t off);
// In sparse mode all-zero 64 KiB pieces become holes; offset -1 is refused there.
[[nodiscard]] int64_t os_file_pwrit(os_file* file, const void* buf, size_t len, int64_t off);
// The sparse write behind os_file_pwrit: the buffer in 64 KiB pieces; each run of data pieces is
// written with one pwrit at its offset, each run of all-zero pieces punched with one
// OS_FILE_PUNCH_HOLE. The sum of the written and punched lengths (a short write ends the call
// there); -1 at the first failure (earlier runs stay written).
[[nodiscard]] int64_t os_file_sparse_pwrit(os_file* file,
                                           int64_t (*pwrit)(uint64_t, const void*, size_t, int64_t),
                                           uint64_t h, const void* buf, size_t len, int64_t off);
[[nodiscard]] int64_t os_file_readv(os_file* file, const struct iovec* iov, int count);
[[nodiscard]] int64_t os_file_writv(os_file* file, const struct iovec* iov, int count);
[[nodiscard]] int64_t os_file_preadv(os_file* file, const struct iovec* iov, int count,
                                     int64_t off);
[[nodiscard]] int64_t os_file_pwritv(os_file* file, const struct iovec* iov, int count,
                                     int64_t off);
bool os_file_fsync(os_file* file);
[[nodiscard]] int os_file_fsync_status(os_file* file);  // 0 or -1
// In sparse mode the new size also becomes the logical end.
bool os_file_ftruncate(os_file* file, int64_t size);
[[nodiscard]] int64_t os_file_seek(os_file* file, int64_t off, int whence);
[[nodiscard]] int64_t os_file_offset(os_file* file);
[[nodiscard]] int64_t os_file_size(os_file* file);
// NULL handle: false.
bool os_file_ioctl(os_file* file, int code, void* buf, size_t len);
// Sparse mode: grows a file shorter than the logical end to it (never cuts one that is longer:
// another handle wrote there) and syncs first. Calls the driver's exit slot; with
// delete-on-close removes the saved path, or for a stream handle only its attribute (through
// the file's descriptor when the stream was opened on one, os_file_open_stream_fd). Frees the
// handle (not when the driver has no exit slot). The exit slot's result; a failure logs
// "close [%s] error: ". NULL: false.
bool os_file_close(os_file* file);
int os_file_close_status(os_file* file);  // 0 or -1

// ---- Control wrappers (one os_file_ioctl each) --------------------------------------------------

bool os_file_get_info(os_file* file, os_file_info* info);
[[nodiscard]] int os_file_get_info_status(os_file* file, os_file_info* info);  // 0 or -1
// The info record's sector size (0 when the call fails).
uint32_t os_file_sector_size(os_file* file);
bool os_file_fstat(os_file* file, os_stat_info* st);
bool os_file_get_sparse_ranges(os_file* file, void* buf);
bool os_file_sparse_support(os_file* file);
bool os_file_punch_hole(os_file* file, uintptr_t reserved, int64_t off, int64_t len);
bool os_file_futime(os_file* file, const os_file_times_arg* times);
bool os_file_flock(os_file* file, int32_t type, int64_t off, int64_t len);
// Milliseconds clamped to 1000..600000 with a warning ("timeout=%ds fix=%ds error: too short\n"
// or "... too long\n").
bool os_file_set_read_timeout(os_file* file, uint32_t ms);
// The clamp, then code (OS_FILE_SET_READ_TIMEOUT or OS_FILE_SET_WRITE_TIMEOUT) with the value.
bool os_file_read_write_timeout(os_file* file, int code, uint32_t ms);
bool os_file_set_write_timeout(os_file* file, uint32_t ms);
bool os_file_set_name(os_file* file, const char* new_name, int replace);
bool os_file_ioctl_code11(os_file* file);
bool os_file_fchmod(os_file* file, uint32_t mode);
bool os_file_fchown(os_file* file, uint32_t uid, uint32_t gid);

// ---- Other operations
// -----------------------------------------------------------------------------

// Sets the delete-on-close flag; 1.
int os_file_set_delete_on_close(os_file* file, int flag);
// The saved path (owned by the handle).
const char* os_file_get_name(os_file* file);
// True for a handle opened on a stream name (the "xattr" driver): its saved path is the whole
// name list, the file's path first.
bool os_file_is_stream(const os_file* f);
// The driver handle minus one (a descriptor for local and standard-stream handles); -1 when the
// handle word is 0 or file is NULL.
int64_t os_file_fd(os_file* file);
// Status code of the calling thread's errno; the handle is not consulted.
int os_file_last_verr(os_file* file);
// Fills errp with that status code and errno's text; returns the code.
int os_file_last_vperror(os_file* file, pl_errp* errp);
// Error class: 0 for code 0; 1 an I/O error, 2 a missing device or file, 3 another. system 1
// reads Windows codes, any other POSIX errno values.
int os_errno_2_class(int system, int code);
// 0 for a double-NUL list holding only a path, 1 type "S", 2 "A", 3 "X"; -1 empty or another.
int os_file_zz_type(const char* list);
// For "stdin", "stdout" and "stderr" handles only: replaces the handle's driver handle and, when
// given, the read and writ slots of that driver's table (process-wide). 1; other handles log
// "error: only support stdin|stdout|stderr" and give 0.
int os_file_set_std_fd_proc(os_file* file, uint64_t h, int64_t (*read)(uint64_t, void*, size_t),
                            int64_t (*writ)(uint64_t, const void*, size_t));
