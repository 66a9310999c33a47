// The system's buffered stream: a stdio-like handle with a mode string, a buffer in the same heap
// block (256 KiB unless changed), its own mutex, text-mode line-end handling, a UTF-8 byte-order
// mark check and a code-page field, over interchangeable stream drivers (OS files, strings,
// temporary files, memory, command output, descriptors; see "libpal/vfile/qvfile_drv.h"). The log
// file sink and the ini reader stand on it; `qv_stdin`, `qv_stdout` and `qv_stderr` wrap the
// standard handles for the whole life of the layer.
//
// Behaviour follows the POSIX stream calls unless stated here. Every public call checks the magic
// word and holds the stream's mutex for its whole run, so one stream may be shared by threads;
// a NULL stream or a wrong magic stops the process (hard assertion). Results: counts, bytes, 0 or
// -1 (errno carries the detail); read and write errors set the error flag, the end of the data
// sets the end flag.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "libpal/env/cond.h"

struct qvfile_drv;

// "VFIL": the magic word of an open stream; 0 after close.
inline constexpr uint32_t VFILE_MAGIC = 0x5646494C;

// Stream flags.
inline constexpr uint32_t QVF_NO_READ = 0x002;    // modes "w" and "a" without "+"
inline constexpr uint32_t QVF_NO_WRITE = 0x004;   // mode "r" without "+"
inline constexpr uint32_t QVF_APPEND = 0x008;     // mode "a"
inline constexpr uint32_t QVF_BINARY = 0x010;     // "b" in the mode; without it "\r" is skipped on input
inline constexpr uint32_t QVF_TEXT_OUT = 0x020;   // "\n" written as "\r\n" (no open mode sets it)
inline constexpr uint32_t QVF_EOF = 0x100;        // end of stream seen
inline constexpr uint32_t QVF_ERR = 0x200;        // read or write error
inline constexpr uint32_t QVF_VOL_SHARED = 0x800; // the volume belongs to the volume table

// Code page of UTF-8, the default of every stream.
inline constexpr uint32_t QVFILE_CP_UTF8 = 65001;
// Bytes of push-back room directly before the buffer.
inline constexpr size_t QVFILE_UNGET_ROOM = 8;

// One heap block: this header, QVFILE_UNGET_ROOM bytes of push-back room, then the buffer. The
// buffer is in one of three modes: idle (all pointers NULL), reading (read_pos/read_end set: the
// read-ahead not yet delivered is [read_pos, read_end)), or writing (write_* set: the pending
// bytes are [write_base, write_pos)).
struct qvfile_handle {
  uint32_t magic;
  uint32_t flags;
  const qvfile_drv* drv;
  uint8_t* read_pos;
  uint8_t* read_end;
  uint8_t* write_end;
  uint8_t* write_pos;
  uint8_t* write_base;
  uint8_t* buf;
  uint64_t buf_size;   // fixed at open time
  // Guards the buffer's pointers and the flags: the locked calls take it, the "_unlocked" steps
  // require it. The driver's opens and closes set the fields before and after the stream is
  // shared, so the fields themselves name no lock.
  pl_mutex* mutex;
  int32_t lbf_char;    // always -1: no line buffering
  uint32_t own_handle; // 1: closing the stream closes the driver handle
  uint32_t code_page;
  void* crypt_ctx;     // NULL unless a cipher is attached
  void* handle;        // the driver's object; NULL means none
  void* vol;           // the volume opened for this stream, or NULL
  void* spare;         // exchanged by qvreopen only
};

// The standard streams ("r", "w", "w"), wrappers that do not own their handles; NULL before
// qvfile_init and after qvfile_exit or after being closed.
extern qvfile_handle* qv_stdin;
extern qvfile_handle* qv_stdout;
extern qvfile_handle* qv_stderr;

// ---- Locking ----------------------------------------------------------------------------------

// Checks the stream ("f!=NULL", "f->magic==VFILE_MAGIC": hard assertion stops) and takes its
// mutex. QVUNLOCK releases it.
void QVLOCK(qvfile_handle* f) ACQUIRE(f->mutex);
void QVUNLOCK(qvfile_handle* f) RELEASE(f->mutex);

// ---- Opening and closing ------------------------------------------------------------------------
// Every open returns a new stream, or NULL with errno set; the caller releases it with qvclose.
// mode: "r", "w" or "a", then any of "b", "+", "t" (each at most once; "t" not after "b").
// share: 0, 0x10, 0x20, 0x30, 0x40 or 0x80 (PF share flags for the driver); another value fails
// with EINVAL.

// Opens the path part of a path or URL through the default driver (or a volume).
qvfile_handle* qvopen(const char* path, const char* mode, int share);
// Opens through drv (NULL: as qvopen with share 0); the URL's query option "type" is passed to
// the driver in the name's query with the PF flag ARGS, "cp" gives the code page (decimal).
qvfile_handle* qvopen_drv(const char* path, const char* mode, const qvfile_drv* drv);
qvfile_handle* qvopen_mode(const char* path, const char* mode);
// Through the driver registered under id (qvfile_get_drv), share 0x20.
qvfile_handle* qvopen_drv_id(int id, const char* path, const char* mode);
// Reads the caller's text (not copied: it must outlive the stream), mode "r".
qvfile_handle* qvopen_str(const char* text);
// An anonymous read-write temporary file, mode "w+".
qvfile_handle* qvtmpfile();
// A growable memory writer, mode "w+" (no read slot).
qvfile_handle* qvopen_mem();
// The output of a command run through "/bin/sh" (its standard error when standard output is
// empty), as a read-only text.
qvfile_handle* qvpopen(const char* command, const char* mode);
// Wraps an existing driver handle of driver drv_id; owns non-zero makes qvclose close it.
qvfile_handle* qvfdopen_drv(void* handle, int drv_id, int owns, const char* mode);
// Wraps an OS descriptor (owned: qvclose closes it).
qvfile_handle* qvfdopen(int fd, const char* mode);
// Reopens stream f on path with mode, keeping the same stream object; on failure f is closed
// and NULL returned.
qvfile_handle* qvreopen(const char* path, const char* mode, qvfile_handle* f);
// Writes out pending data, closes the driver handle when owned, unmounts an own volume and frees
// the stream (also when something failed). 0, or -1 when the write-out or the close failed.
int qvclose(qvfile_handle* f);

// ---- Reading ------------------------------------------------------------------------------------

// Whole items read (size * count bytes requested; an overflow reads nothing, EINVAL).
size_t qvread(void* buf, size_t size, size_t count, qvfile_handle* f);
// The next byte 0..255, or -1 at the end or on error; in text mode "\r" bytes are skipped.
int qvgetc(qvfile_handle* f);
int qvgetchar();
// Pushes one byte back (at most QVFILE_UNGET_ROOM in a row); the byte, or -1 (also for -1).
int qvungetc(int c, qvfile_handle* f);
// A line of at most size - 1 bytes with its "\n" ("\r\n" becomes "\n", a final lone "\r" is
// dropped), NUL-terminated; buf, or NULL at the end with nothing read, on error, or for size 0.
char* qvgets(char* buf, int size, qvfile_handle* f);
char* qvgets_stdin(char* buf, int size);
// qvgets; a code page other than UTF-8 cannot be converted on this platform (NULL, logged).
char* qvgets_to_utf8(char* buf, int size, qvfile_handle* f);
// Reads through the next "\n" (kept) into *line (heap, os_realloc; *cap its capacity), NUL-
// terminated. The byte count, or -1 when nothing was read or growing failed.
int64_t qvgetline(char** line, size_t* cap, qvfile_handle* f);

// ---- Writing ------------------------------------------------------------------------------------

// Items written: count when all size * count bytes went into the buffer or the driver, else the
// bytes written divided by size; size 0 gives 0 (-1 when the write failed).
int64_t qvwrite(const void* data, size_t size, size_t count, qvfile_handle* f);
// The byte written (0..255), or -1.
int qvputc(int c, qvfile_handle* f);
// Writes text and a "\n" unless it ends with one; -1 on a short write, else 0 or the result of
// writing the "\n".
int qvputs(const char* text, qvfile_handle* f);
int qvputchar(int c);
int qvputs_stdout(const char* text);
// The formatted length, the negative formatting result, or -1 when the write fell short.
int qvprintf(qvfile_handle* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int qvprintf_stdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int qvvprintf(qvfile_handle* f, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Writes out the write buffer and gives unread read-ahead back to the driver (a seek back); NULL
// flushes every writable stream. 0, or -1. The driver's own flush (fsync) is not called.
int qvflush(qvfile_handle* f);

// ---- Position and state -------------------------------------------------------------------------

// whence 0 set, 1 current, 2 end; clears the end flag. 0, or -1.
int qvseek(qvfile_handle* f, int64_t off, int whence);
int qvseek_set(qvfile_handle* f, int64_t off);
// Seeks to 0 and clears the error flag.
void qvrewind(qvfile_handle* f);
// The logical position (pending writes written out, unread read-ahead subtracted), or -1.
int64_t qvtell(qvfile_handle* f);
// qvtell into *pos; 0 or -1.
int qvgetpos(qvfile_handle* f, int64_t* pos);
// The driver's size of the handle; -1 without handle or size slot.
int64_t qvsize(qvfile_handle* f);
// 1 when the end / error flag is set, else 0.
int qveof(qvfile_handle* f);
int qverror(qvfile_handle* f);
// Clears both flags.
void qvclearerr(qvfile_handle* f);
// The OS descriptor of an OS-file or descriptor stream, -1 for other drivers or without handle.
int qvfileno(qvfile_handle* f);
// The descriptor-layer number of an OS-file stream's handle, -1 when it has none.
int qvfile_pl_fd(qvfile_handle* f);
