// The read-ahead reader of the file jobs: small sequential requests are served from one large
// read of the object, so that jobs with small blocks still read it in big pieces; a request of
// half the buffer or more is read straight into the caller's memory after what the buffer
// holds of it. A request elsewhere than where the buffered data continues drops the buffer.
// Reads never reach the limit.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/tframe/file_hash.h"

struct file_reader {
  uint32_t size;     // buffer size
  uint8_t* buf;
  uint32_t pos;      // next unread byte
  uint32_t fill;     // valid bytes; 0 = empty
  int64_t limit;     // object size; 0 = none
  int64_t buf_off;   // object offset of buf[0]
  void* user;
  file_hash_pread_fn pread;  // never NULL here
};

// New reader (size 0 = 2 MiB); NULL when the record or its buffer cannot be had.
file_reader* file_reader_new(uint32_t size, int64_t limit, void* user, file_hash_pread_fn pread);
// NULL ignored.
void file_reader_free(file_reader* r);
// Up to len bytes at off into buf: the bytes delivered (short only at the limit or the object's
// end), -1 when a read of the object fails.
[[nodiscard]] int64_t file_reader_read(file_reader* r, void* buf, size_t len, int64_t off);
