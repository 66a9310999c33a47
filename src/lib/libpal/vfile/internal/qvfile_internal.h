// Steps of the stream layer shared by its source files. Every "_unlocked" step runs with the
// stream's mutex held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/vfile/qvfile.h"
#include "libpal/vfile/qvfile_drv.h"

// Holds a stream's lock for a scope (QVLOCK on entry, QVUNLOCK on exit).
class SCOPED_CAPABILITY qvfile_lock {
 public:
  explicit qvfile_lock(qvfile_handle* f) ACQUIRE(f->mutex) : f_(f) { QVLOCK(f); }
  ~qvfile_lock() RELEASE() { QVUNLOCK(f_); }
  qvfile_lock(const qvfile_lock&) = delete;
  qvfile_lock& operator=(const qvfile_lock&) = delete;

 private:
  qvfile_handle* f_;
};

// Mode string to PF open flags and stream flags; 0, or -1 (errno EINVAL).
int qvfile_parse_mode(const char* mode, uint32_t* pf_flags, uint32_t* sflags);
// Adds the PF share flags of share to *pf_flags; 0, or -1 (errno from status -2).
int qvfile_parse_share(int share, uint32_t* pf_flags);
// New stream block (magic set, own mutex, owns-handle 1, code page UTF-8) listed as writable
// unless sflags hold QVF_NO_WRITE; NULL when memory runs out.
qvfile_handle* qvfile_new(uint32_t sflags, uint64_t buf_size, int lbf_char);
// Unlists, releases the mutex, clears the magic and frees the block (no driver calls).
void qvfile_free(qvfile_handle* f);
// Adds / removes a stream in the list of writable streams; add gives 0, or -1 (ENOMEM).
int qvfile_list_add(qvfile_handle* f);
void qvfile_list_del(qvfile_handle* f);
// Flushes every listed stream, each under its own lock. 0, or -1 when one failed.
int qvfile_flush_all();
// The byte-order mark check of a readable text stream.
void qvfile_skip_bom(qvfile_handle* f);

// Starts reading: writes out pending data, sets an empty read buffer. -1 when the stream cannot
// read (error flag) or, with the read buffer set, when the end flag is set; else 0.
int qvfile_toread(qvfile_handle* f);
// Starts writing; 0, or -1 (error flag) for a stream that cannot write.
int qvfile_towrite(qvfile_handle* f);
// Reads n bytes into b (n - 1 straight, the last through the stream buffer); the bytes delivered
// into b (0 at the end or on error, which set their flags).
size_t qvfile_read_buf(qvfile_handle* f, uint8_t* b, size_t n);
// Writes the pending bytes, then data (may be NULL with len 0). true when all went out; else the
// write pointers are NULL, the error flag is set and *sent (when given) holds the bytes of data
// that went out.
bool qvfile_writv(qvfile_handle* f, const uint8_t* data, size_t len, size_t* sent);

int qvgetc_unlocked(qvfile_handle* f) REQUIRES(f->mutex);
size_t qvread_unlocked(void* buf, size_t total, qvfile_handle* f) REQUIRES(f->mutex);
size_t qvwrite_unlocked(const void* data, size_t total, qvfile_handle* f) REQUIRES(f->mutex);
int qvflush_unlocked(qvfile_handle* f) REQUIRES(f->mutex);
int qvseek_unlocked(qvfile_handle* f, int64_t off, int whence) REQUIRES(f->mutex);
int64_t qvtell_unlocked(qvfile_handle* f) REQUIRES(f->mutex);
int qvungetc_unlocked(int c, qvfile_handle* f) REQUIRES(f->mutex);

// The unread read-ahead of a stream in reading mode (0 otherwise).
inline int64_t qvfile_unread(const qvfile_handle* f) {
  return f->read_pos != nullptr ? f->read_end - f->read_pos : 0;
}
// The pending write bytes of a stream in writing mode (0 otherwise).
inline size_t qvfile_pending(const qvfile_handle* f) {
  return f->write_pos != nullptr ? static_cast<size_t>(f->write_pos - f->write_base) : 0;
}
// The push-back room's first byte.
inline uint8_t* qvfile_unget_start(qvfile_handle* f) { return f->buf - QVFILE_UNGET_ROOM; }

// Cipher hook calls (no-ops without an attached context). 0 or -1.
int qvfile_crypt_data(qvfile_handle* f, int dir, void* data, size_t len, int64_t pos);
void qvfile_crypt_release(qvfile_handle* f);
bool qvfile_crypt_on(const qvfile_handle* f);

// The built-in driver records.
extern const qvfile_drv g_qvfile_file_drv;
extern const qvfile_drv g_qvfile_str_drv;
extern const qvfile_drv g_qvfile_tmp_drv;
extern const qvfile_drv g_qvfile_mem_drv;
extern const qvfile_drv g_qvfile_cmd_drv;
extern const qvfile_drv g_qvfile_fd_drv;

// Text positions shared by the string and command drivers: seek (a position before 0 is refused
// with status -2 in errno; another whence keeps the position) and read.
int64_t qvfile_text_seek(uint64_t* pos, uint64_t len, int64_t off, int whence);
int64_t qvfile_text_read(const char* text, uint64_t* pos, uint64_t len, void* buf, size_t n);

// Clears a standard stream global that points at f.
void qvfile_forget_std(qvfile_handle* f);
// 1 once qvfile_init ran (until qvfile_exit).
bool qvfile_started();
