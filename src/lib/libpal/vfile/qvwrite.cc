// The writing side of the stream layer: starting a write, the buffered copy, and the write-out
// of the pending bytes followed by new data (raw, or with "\n" turned into "\r\n" for text
// output), continued over partial driver writes until everything is out or the driver fails.
#include <cerrno>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/vfile/internal/qvfile_internal.h"

int qvfile_towrite(qvfile_handle* f) {
  if ((f->flags & QVF_NO_WRITE) != 0) {
    f->flags |= QVF_ERR;
    errno = EBADF;
    return -1;
  }
  // Read-ahead the caller has not consumed is given back to the driver first, so the new bytes
  // land at the logical position and not after the read-ahead.
  const int64_t unread = qvfile_unread(f);
  if (unread > 0 && f->handle != nullptr && f->drv->seek != nullptr) {
    (void)f->drv->seek(f->handle, -unread, 1);
  }
  f->read_pos = f->read_end = nullptr;
  f->write_base = f->write_pos = f->buf;
  f->write_end = f->buf + f->buf_size;
  return 0;
}

namespace {

// One driver write, enciphered through a scratch copy when a cipher is attached (the caller's
// bytes are never changed). The driver's result.
int64_t raw_write(qvfile_handle* f, const uint8_t* p, size_t n) {
  if (!qvfile_crypt_on(f)) return f->drv->write(f->handle, p, n);
  uint8_t scratch[16384];
  const size_t m = n < sizeof scratch ? n : sizeof scratch;
  memcpy(scratch, p, m);
  const int64_t pos = f->drv->seek != nullptr ? f->drv->seek(f->handle, 0, 1) : 0;
  if (qvfile_crypt_data(f, 1, scratch, m, pos) != 0) return -1;
  return f->drv->write(f->handle, scratch, m);
}

// Writes all n bytes; false at the first failure with *done the bytes that went out.
bool raw_write_all(qvfile_handle* f, const uint8_t* p, size_t n, size_t* done) {
  *done = 0;
  while (*done < n) {
    int64_t r = raw_write(f, p + *done, n - *done);
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    if (r > static_cast<int64_t>(n - *done)) r = static_cast<int64_t>(n - *done);
    *done += static_cast<size_t>(r);
  }
  return true;
}

// Text output: every "\n" not preceded by "\r" goes out as "\r\n", in chunks of at most 8191
// bytes. *prev carries the last input byte across pieces. *done counts the input bytes whose
// chunk went out whole.
bool text_write_all(qvfile_handle* f, const uint8_t* p, size_t n, uint8_t* prev, size_t* done) {
  *done = 0;
  uint8_t area[8192];
  size_t i = 0;
  while (i < n) {
    size_t out = 0;
    const size_t start = i;
    while (i < n && out < sizeof area - 2) {
      const uint8_t c = p[i++];
      if (c == '\n' && *prev != '\r') area[out++] = '\r';
      area[out++] = c;
      *prev = c;
    }
    size_t sent = 0;
    if (!raw_write_all(f, area, out, &sent)) return false;
    *done += i - start;
  }
  return true;
}

}  // namespace

bool qvfile_writv(qvfile_handle* f, const uint8_t* data, size_t len, size_t* sent) {
  if (sent != nullptr) *sent = 0;
  const size_t pending = qvfile_pending(f);
  bool ok = f->handle != nullptr && f->drv->write != nullptr;
  if (!ok) errno = EBADF;
  const bool text = (f->flags & QVF_TEXT_OUT) != 0;
  uint8_t prev = 0;
  size_t done = 0;
  if (ok && pending > 0) {
    ok = text ? text_write_all(f, f->write_base, pending, &prev, &done)
              : raw_write_all(f, f->write_base, pending, &done);
  }
  if (ok && len > 0) {
    ok = text ? text_write_all(f, data, len, &prev, &done) : raw_write_all(f, data, len, &done);
    if (sent != nullptr) *sent = done;
  }
  if (!ok) {
    f->write_base = f->write_pos = f->write_end = nullptr;
    f->flags |= QVF_ERR;
    return false;
  }
  if (sent != nullptr) *sent = len;
  f->read_pos = f->read_end = nullptr;
  f->write_base = f->write_pos = f->buf;
  f->write_end = f->buf + f->buf_size;
  return true;
}

size_t qvwrite_unlocked(const void* data, size_t total, qvfile_handle* f) {
  if (total == 0) return 0;
  if (f->write_pos == nullptr && qvfile_towrite(f) < 0) return 0;
  if (total <= static_cast<size_t>(f->write_end - f->write_pos)) {
    memcpy(f->write_pos, data, total);
    f->write_pos += total;
    return total;
  }
  size_t sent = 0;
  (void)qvfile_writv(f, static_cast<const uint8_t*>(data), total, &sent);
  return sent;
}

int64_t qvwrite(const void* data, size_t size, size_t count, qvfile_handle* f) {
  qvfile_lock l(f);
  if (size == 0 || count == 0) return 0;
  if (data == nullptr || count > SIZE_MAX / size) {
    errno = EINVAL;
    return 0;
  }
  const size_t total = size * count;
  const size_t w = qvwrite_unlocked(data, total, f);
  if (w == total) return static_cast<int64_t>(count);
  return static_cast<int64_t>(w / size);
}

int qvputc(int c, qvfile_handle* f) {
  qvfile_lock l(f);
  const uint8_t b = static_cast<uint8_t>(c);
  return qvwrite_unlocked(&b, 1, f) == 1 ? b : -1;
}

int qvputs(const char* text, qvfile_handle* f) {
  qvfile_lock l(f);
  if (text == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const size_t n = strlen(text);
  if (qvwrite_unlocked(text, n, f) != n) return -1;
  if (n > 0 && text[n - 1] == '\n') return 0;
  const uint8_t nl = '\n';
  return qvwrite_unlocked(&nl, 1, f) == 1 ? nl : -1;
}

int qvputchar(int c) { return qvputc(c, qv_stdout); }

int qvputs_stdout(const char* text) { return qvputs(text, qv_stdout); }

int qvvprintf(qvfile_handle* f, const char* fmt, va_list ap) {
  char* text = nullptr;
  const int n = os_vasprintf(&text, fmt, ap);
  if (n < 0) return n;
  int r = n;
  {
    qvfile_lock l(f);
    if (qvwrite_unlocked(text, static_cast<size_t>(n), f) != static_cast<size_t>(n)) r = -1;
  }
  os_free(text);
  return r;
}

int qvprintf(qvfile_handle* f, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = qvvprintf(f, fmt, ap);
  va_end(ap);
  return r;
}

int qvprintf_stdout(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = qvvprintf(qv_stdout, fmt, ap);
  va_end(ap);
  return r;
}
