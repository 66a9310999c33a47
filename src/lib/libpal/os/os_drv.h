// The built-in drivers behind os_file handles: "file" (local files and host devices over the
// POSIX calls), "stdin", "stdout" and "stderr" (the process's standard streams), "null", "zero"
// and "random" (the special devices), and "xattr" (one extended attribute of a path as a small
// file, read from memory and written whole). Each driver is one os_file_ops table; the slot
// contracts are those of os_file.h. Also here: the local driver's size and sector probes, the
// empty-file creator and the test whether a file system keeps sparse files.
//
// Driver handles: descriptor plus one for "file" and the standard streams; the constant 1 for
// "null", "zero" and "random"; a pointer to an os_xattr_file record for "xattr". The drivers hold
// no locks; a handle is used by one thread at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

struct mem_buf;

extern const os_file_ops os_local_file_ops;
extern os_file_ops os_stdin_file_ops;  // read and writ slots replaceable (os_file_set_std_fd_proc)
extern os_file_ops os_stdout_file_ops;
extern os_file_ops os_stderr_file_ops;
extern const os_file_ops os_null_file_ops;
extern const os_file_ops os_zero_file_ops;
extern const os_file_ops os_random_file_ops;
extern const os_file_ops os_xattr_file_ops;

// ---- "file" ------------------------------------------------------------------------------------
// Opens with the access (RO, else WO, else RW, none: read-only), CREAT (mode 0644), the exclusive
// bit, APPEND, TRUNC, SYNC and DIRECT; always non-blocking, large-file and close-on-exec.
uint64_t os_local_file_init(const char* name, uint32_t pf_flags);
// Disposition 1 on an existing non-directory: errno EEXIST, 0. Else os_local_file_init with the
// flags of os_wopen_flags.
uint64_t os_local_file_wopen(const char* name, uint32_t access, uint32_t share,
                             uint32_t disposition, uint32_t attributes);
// Exactly those platform flags (close-on-exec added) and mode.
uint64_t os_local_file_open_posix(const char* name, int platform_flags, uint32_t mode);
bool os_local_file_exit(uint64_t h);
int64_t os_local_file_read(uint64_t h, void* buf, size_t len);
int64_t os_local_file_writ(uint64_t h, const void* buf, size_t len);
int64_t os_local_file_pread(uint64_t h, void* buf, size_t len, int64_t off);
int64_t os_local_file_pwrit(uint64_t h, const void* buf, size_t len, int64_t off);
int64_t os_local_file_readv(uint64_t h, const struct iovec* iov, int count);
int64_t os_local_file_writv(uint64_t h, const struct iovec* iov, int count);
int64_t os_local_file_preadv(uint64_t h, const struct iovec* iov, int count, int64_t off);
int64_t os_local_file_pwritv(uint64_t h, const struct iovec* iov, int count, int64_t off);
bool os_local_file_sync(uint64_t h);
bool os_local_file_truncate(uint64_t h, int64_t size);
int64_t os_local_file_seek(uint64_t h, int64_t off, int whence);
int64_t os_local_file_offset(uint64_t h);
// Size of a file, block device (kernel size query) or, when stat gives 0, the size probe; -1
// when fstat fails ("fstat error: ").
int64_t os_local_file_size(uint64_t h);
bool os_local_file_ioctl(uint64_t h, int code, void* buf, size_t len);
// End of the last 4096-byte block that reads in full (positioned reads, doubling then halving);
// 0 for an endless device (the doubling stops before the offset would overflow).
int64_t os_local_file_size_probe(uint64_t h);
// The first of 512, 1024, 2048, 4096 bytes that a positioned read at offset 0 returns in full,
// else 0. Positioned reads consume nothing from FIFOs, sockets or serial lines.
uint32_t os_local_file_sector_probe(uint64_t h);

// ---- standard streams --------------------------------------------------------------------------
// 1, 2 or 3 (descriptors 0, 1, 2 plus one) whatever the name and flags.
uint64_t os_std_file_init_in(const char* name, uint32_t pf_flags);
uint64_t os_std_file_init_out(const char* name, uint32_t pf_flags);
uint64_t os_std_file_init_err(const char* name, uint32_t pf_flags);
bool os_std_file_exit(uint64_t h);  // true; closes nothing
int64_t os_std_file_read(uint64_t h, void* buf, size_t len);
int64_t os_std_file_writ(uint64_t h, const void* buf, size_t len);
int64_t os_std_file_pread(uint64_t h, void* buf, size_t len, int64_t off);
int64_t os_std_file_pwrit(uint64_t h, const void* buf, size_t len, int64_t off);
bool os_std_file_sync(uint64_t h);
bool os_std_file_truncate(uint64_t h, int64_t size);
int64_t os_std_file_seek(uint64_t h, int64_t off, int whence);
int64_t os_std_file_offset(uint64_t h);
int64_t os_std_file_size(uint64_t h);  // stat size of a regular file, else -1
bool os_std_file_ioctl(uint64_t h, int code, void* buf, size_t len);

// ---- "null", "zero", "random" ------------------------------------------------------------------
uint64_t os_comm_file_init(const char* name, uint32_t pf_flags);  // 1
bool os_comm_file_exit(uint64_t h);
bool os_comm_file_sync(uint64_t h);
bool os_comm_file_truncate(uint64_t h, int64_t size);
int64_t os_comm_file_seek(uint64_t h, int64_t off, int whence);  // 0
int64_t os_comm_file_offset(uint64_t h);                         // 0
int64_t os_comm_file_size(uint64_t h);                           // 0
bool os_comm_file_ioctl(uint64_t h, int code, void* buf, size_t len);
int64_t os_null_file_writ(uint64_t h, const void* buf, size_t len);
int64_t os_null_file_pwrit(uint64_t h, const void* buf, size_t len, int64_t off);
int64_t os_zero_file_read(uint64_t h, void* buf, size_t len);
int64_t os_zero_file_pread(uint64_t h, void* buf, size_t len, int64_t off);
// Bytes from the kernel's random source.
int64_t os_random_file_read(uint64_t h, void* buf, size_t len);
int64_t os_random_file_pread(uint64_t h, void* buf, size_t len, int64_t off);

// ---- "xattr"
// -------------------------------------------------------------------------------------
struct os_xattr_file {
  char* path;
  char* name;  // attribute name
  uint64_t pos;
  mem_buf* value;  // present only when opened read-only
  int fd1;         // the file's descriptor plus one (0: none, the attribute is reached by path)
};
// RO: reads the attribute (not following a link) into memory. Otherwise makes sure the path
// exists as a plain file. The driver handle, or 0.
uint64_t os_xattr_file_open(const char* path, const char* type, const char* name,
                            uint32_t pf_flags);
// The same for the file open on the descriptor fd (taken over, closed on failure too): the
// attribute is read and written through the descriptor, never by name. path only names it.
uint64_t os_xattr_file_open_fd(int fd, const char* path, const char* name, uint32_t pf_flags);
bool os_xattr_file_exit(uint64_t h);
// Removes the handle's attribute: through the file's descriptor when the handle holds one, else
// by path without following a link. 0, or -1 with errno set.
int os_xattr_file_remove(uint64_t h);
int64_t os_xattr_file_read(uint64_t h, void* buf, size_t len);
int64_t os_xattr_file_pread(uint64_t h, void* buf, size_t len, int64_t off);  // moves position
// Sets the whole attribute to the buffer in one call: len when it is set, -1 when not.
int64_t os_xattr_file_writ(uint64_t h, const void* buf, size_t len);
// Offset 0 only ("Must be written from scratch and completed in one go.").
int64_t os_xattr_file_pwrit(uint64_t h, const void* buf, size_t len, int64_t off);
bool os_xattr_file_sync(uint64_t h);                              // false
bool os_xattr_file_truncate(uint64_t h, int64_t size);            // false
int64_t os_xattr_file_seek(uint64_t h, int64_t off, int whence);  // -1
int64_t os_xattr_file_offset(uint64_t h);
// The value's length; a handle opened for writing reports the attribute's current size on disk
// (0 when it has none yet).
int64_t os_xattr_file_size(uint64_t h);
bool os_xattr_file_ioctl(uint64_t h, int code, void* buf, size_t len);

// ---- stand-alone
// --------------------------------------------------------------------------------- Creates missing
// parent directories, then creates or truncates the file (mode 0644). 0 or -1.
int os_file_create_empty(const char* path);
// 1 when the file at path already holds fewer allocated blocks than its size needs, or when a
// fresh probe file beside it with one byte at 16384 is stored sparse; 0 when not; -1 when the
// probe cannot be made. The probe file (new random name, created exclusively, never through a
// link) is removed in every case.
int os_path_sparse_probe(const char* path);
// true when os_path_sparse_probe gives 1.
bool os_path_is_sparse_capable(const char* path);
