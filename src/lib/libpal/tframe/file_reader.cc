// The read-ahead reader of the file jobs.
#include "libpal/tframe/file_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "libpal/env/malloc.h"

file_reader* file_reader_new(uint32_t size, int64_t limit, void* user, file_hash_pread_fn pread) {
  if (size == 0) size = 2u << 20;
  auto* r = static_cast<file_reader*>(os_malloc0(sizeof(file_reader)));
  if (r == nullptr) return nullptr;
  r->buf = static_cast<uint8_t*>(os_malloc(size));
  if (r->buf == nullptr) {
    os_free(r);
    return nullptr;
  }
  r->size = size;
  r->limit = limit;
  r->user = user;
  r->pread = pread;
  return r;
}

void file_reader_free(file_reader* r) {
  if (r == nullptr) return;
  os_free(r->buf);
  os_free(r);
}

int64_t file_reader_read(file_reader* r, void* buf, size_t len, int64_t off) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t done = 0;
  if (r->fill > 0) {
    if (off == r->buf_off + r->pos) {
      const size_t k = std::min<size_t>(len, r->fill - r->pos);
      memcpy(out, r->buf + r->pos, k);
      r->pos += static_cast<uint32_t>(k);
      if (r->pos >= r->fill) r->fill = r->pos = 0;
      done = k;
      if (done == len) return static_cast<int64_t>(done);
    } else {
      r->fill = r->pos = 0;
    }
  }
  const int64_t at = off + static_cast<int64_t>(done);
  const size_t rest = len - done;
  int64_t room = std::numeric_limits<int64_t>::max();
  if (r->limit > 0) room = at >= r->limit ? 0 : r->limit - at;
  if (room == 0) return static_cast<int64_t>(done);
  // A request of half the buffer or more goes straight into the caller's memory: the larger
  // read-ahead would save less than the copy out of the buffer costs.
  if (rest >= r->size / 2) {
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(rest), room);
    const int64_t got = r->pread(r->user, out + done, static_cast<size_t>(n), at);
    return got < 0 ? -1 : static_cast<int64_t>(done) + got;
  }
  const int64_t want = std::min<int64_t>(r->size, room);
  const int64_t n = r->pread(r->user, r->buf, static_cast<size_t>(want), at);
  if (n < 0) return -1;
  const size_t k = std::min<size_t>(rest, static_cast<size_t>(n));
  memcpy(out + done, r->buf, k);
  if (static_cast<size_t>(n) > k) {
    r->buf_off = at;
    r->pos = static_cast<uint32_t>(k);
    r->fill = static_cast<uint32_t>(n);
  }
  return static_cast<int64_t>(done + k);
}
