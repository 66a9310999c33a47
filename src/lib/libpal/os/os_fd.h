// Portable descriptors: small integer numbers for os_file handles, with 0, 1 and 2 for the
// standard streams, and a replaceable operation table through which every descriptor call goes.
// Two locked slot tables hold the handles: the main table of every open descriptor, and a second
// one of the descriptors opened while a non-default table was installed, so that removing that
// table closes exactly those. The layer lives from pl_file_init to pl_file_exit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

// The descriptor layer's operations. open receives the arguments after the flags as a va_list;
// the standard handles opened by pl_file_init come with none, so open must not read one then.
struct pl_file_ops {
  os_file* (*open)(const char* name, uint32_t flags, va_list ap);
  int (*close)(os_file* file);  // 0 or -1
  int64_t (*read)(os_file* file, void* buf, size_t len);
  int64_t (*write)(os_file* file, const void* buf, size_t len);
  int64_t (*pread)(os_file* file, void* buf, size_t len, int64_t off);
  int64_t (*pwrite)(os_file* file, const void* buf, size_t len, int64_t off);
  int64_t (*seek)(os_file* file, int64_t off, int whence);
};

// The start-up standard handles ("/dev/stdin", "/dev/stdout", "/dev/stderr").
extern os_file* g_pl_stdin;
extern os_file* g_pl_stdout;
extern os_file* g_pl_stderr;

// Installs the default table (unless another is installed), opens the three standard handles
// and enters them as descriptors 0, 1 and 2. A failed open is a hard assertion stop. A second call
// while the layer runs returns 0 at once. 0, or -1 when the tables cannot be made.
[[nodiscard]] int pl_file_init();
// Closes every descriptor of the main table through the current close and frees both tables. 0.
int pl_file_exit();
// Installs table as current; NULL closes every descriptor of the second table (the start-up
// standard handles stay open), removes each from the main table and reinstalls the default.
void pl_file_set_ops(const pl_file_ops* table);

// Descriptors 0, 1 and 2 drive the buffered standard streams of the same number (qv_stdin,
// qv_stdout, qv_stderr): a handle entered there becomes the stream's driver, and a stream whose
// descriptor is emptied goes back to its start-up standard handle. The stream is flushed first.

// Opens through the current table (the arguments after flags passed on) and enters the handle
// into the lowest free descriptor; -1 when the open or the entry fails.
int pl_open(const char* name, uint32_t flags, ...);
// Empties the slot and closes the handle unless it is one of the start-up standard handles.
// 0 or the close result; -1 with status -4 in errno for an empty descriptor.
int pl_close(int fd);
// Through the current table; an empty descriptor gives -1 with status -4 in errno.
int64_t pl_read(int fd, void* buf, size_t len);
int64_t pl_write(int fd, const void* buf, size_t len);
int64_t pl_pread(int fd, void* buf, size_t len, int64_t off);
int64_t pl_pwrite(int fd, const void* buf, size_t len, int64_t off);
int64_t pl_seek(int fd, int64_t off, int whence);
// Moves the handle of old_fd to new_fd (old_fd emptied); new_fd's previous handle is closed unless
// it is the start-up standard handle of that number. new_fd, or -1 (status -4) when either is
// not open.
int pl_dup2(int old_fd, int new_fd);
// The handle of a descriptor, or NULL with status -4 in errno.
os_file* pl_fd_get(int fd);
// The descriptor of a handle, or -1.
int pl_fd_find(os_file* file);
// 1 when file is the start-up standard handle of number 0, 1 or 2, else 0.
int pl_is_std_handle(int number, os_file* file);

// Not available on descriptors: log "no imp!" and give -1.
int pl_stat(const char* path, void* st);
int pl_lstat(const char* path, void* st);
// The platform's access test.
int pl_access(const char* path, int mode);
// The file-system operations on paths (0, or -1 with errno).
int pl_unlink(const char* path);
int pl_remove(const char* path);
int pl_rename(const char* old_path, const char* new_path);
int pl_link(const char* old_path, const char* new_path);
int pl_symlink(const char* target, const char* link_path);
int pl_mkdir(const char* path, uint32_t mode);
int pl_rmdir(const char* path);

// Gives the start-up standard handles back their driver handles and the standard read and writ
// procedures (undoes os_file_set_std_fd_proc).
void os_file_reset_std_fd_proc();
