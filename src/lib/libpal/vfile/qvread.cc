// The reading side of the stream layer: starting a read, filling from the driver (large reads go
// straight into the caller's memory, only the last byte through the stream buffer), bytes, items,
// lines and push-back. In text mode (no "b" in the mode) "\r" bytes are skipped.
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/vfile/internal/qvfile_internal.h"

int qvfile_toread(qvfile_handle* f) {
  if (qvfile_pending(f) > 0 && !qvfile_writv(f, nullptr, 0, nullptr)) return -1;
  f->write_base = f->write_pos = f->write_end = nullptr;
  if ((f->flags & QVF_NO_READ) != 0) {
    f->flags |= QVF_ERR;
    errno = EBADF;
    return -1;
  }
  f->read_pos = f->read_end = f->buf + f->buf_size;
  return (f->flags & QVF_EOF) != 0 ? -1 : 0;
}

namespace {

// One driver read with the cipher applied; the driver's result.
int64_t drv_read(qvfile_handle* f, uint8_t* b, size_t n) {
  const bool crypt = qvfile_crypt_on(f);
  const int64_t pos = crypt ? f->drv->seek(f->handle, 0, 1) : 0;
  int64_t r = f->drv->read(f->handle, b, n);
  if (r > static_cast<int64_t>(n)) r = static_cast<int64_t>(n);
  if (r > 0 && crypt && qvfile_crypt_data(f, 0, b, static_cast<size_t>(r), pos) != 0) return -1;
  return r;
}

}  // namespace

size_t qvfile_read_buf(qvfile_handle* f, uint8_t* b, size_t n) {
  if (n == 0) return 0;
  if (f->handle == nullptr || f->drv->read == nullptr) {
    f->flags |= QVF_ERR;
    errno = EBADF;
    return 0;
  }
  const size_t direct = f->buf_size == 0 ? n : n - 1;
  size_t got = 0;
  if (direct > 0) {
    const int64_t r = drv_read(f, b, direct);
    if (r <= 0) {
      f->flags |= r == 0 ? QVF_EOF : QVF_ERR;
      return 0;
    }
    got = static_cast<size_t>(r);
    if (got < direct || f->buf_size == 0) return got;
  }
  const int64_t r = drv_read(f, f->buf, f->buf_size);
  if (r <= 0) {
    f->flags |= r == 0 ? QVF_EOF : QVF_ERR;
    return got;
  }
  b[n - 1] = f->buf[0];
  f->read_pos = f->buf + 1;
  f->read_end = f->buf + r;
  return n;
}

int qvgetc_unlocked(qvfile_handle* f) {
  if (f->read_pos == nullptr && qvfile_toread(f) < 0) return -1;
  for (;;) {
    int c;
    if (f->read_pos < f->read_end) {
      c = *f->read_pos++;
    } else {
      uint8_t b = 0;
      if (qvfile_read_buf(f, &b, 1) != 1) return -1;
      c = b;
    }
    if (c == '\r' && (f->flags & QVF_BINARY) == 0) continue;
    return c;
  }
}

size_t qvread_unlocked(void* buf, size_t total, qvfile_handle* f) {
  if (total == 0) return 0;
  auto* out = static_cast<uint8_t*>(buf);
  if ((f->flags & QVF_BINARY) == 0) {
    size_t i = 0;
    for (; i < total; i++) {
      const int c = qvgetc_unlocked(f);
      if (c < 0) break;
      out[i] = static_cast<uint8_t>(c);
    }
    return i;
  }
  if (f->read_pos == nullptr && qvfile_toread(f) < 0) return 0;
  size_t done = 0;
  const size_t avail = static_cast<size_t>(qvfile_unread(f));
  if (avail > 0) {
    done = avail < total ? avail : total;
    memcpy(out, f->read_pos, done);
    f->read_pos += done;
  }
  while (done < total) {
    const size_t r = qvfile_read_buf(f, out + done, total - done);
    if (r == 0) break;
    done += r;
    if ((f->flags & (QVF_EOF | QVF_ERR)) != 0) break;
  }
  return done;
}

size_t qvread(void* buf, size_t size, size_t count, qvfile_handle* f) {
  qvfile_lock l(f);
  if (size == 0 || count == 0) return 0;
  if (buf == nullptr || count > SIZE_MAX / size) {
    errno = EINVAL;
    return 0;
  }
  return qvread_unlocked(buf, size * count, f) / size;
}

int qvgetc(qvfile_handle* f) {
  qvfile_lock l(f);
  return qvgetc_unlocked(f);
}

int qvgetchar() { return qvgetc(qv_stdin); }

int qvungetc_unlocked(int c, qvfile_handle* f) {
  if (c == -1) return -1;
  if (f->read_pos == nullptr) {
    (void)qvfile_toread(f);
    if (f->read_pos == nullptr) return -1;
  }
  if (f->read_pos <= qvfile_unget_start(f)) return -1;
  *--f->read_pos = static_cast<uint8_t>(c);
  f->flags &= ~QVF_EOF;
  return static_cast<uint8_t>(c);
}

int qvungetc(int c, qvfile_handle* f) {
  qvfile_lock l(f);
  return qvungetc_unlocked(c, f);
}

char* qvgets(char* buf, int size, qvfile_handle* f) {
  qvfile_lock l(f);
  if (size <= 0 || buf == nullptr) return nullptr;
  if (size == 1) {
    buf[0] = '\0';
    return buf;
  }
  const uint32_t err_before = f->flags & QVF_ERR;
  if (f->read_pos == nullptr && qvfile_toread(f) < 0) return nullptr;
  const size_t limit = static_cast<size_t>(size) - 1;
  size_t n = 0;
  // Bytes already buffered: up to and including the first "\n".
  size_t avail = static_cast<size_t>(qvfile_unread(f));
  if (avail > limit) avail = limit;
  bool have_nl = false;
  if (avail > 0) {
    const void* nl = memchr(f->read_pos, '\n', avail);
    if (nl != nullptr) {
      avail = static_cast<size_t>(static_cast<const uint8_t*>(nl) - f->read_pos) + 1;
      have_nl = true;
    }
    memcpy(buf, f->read_pos, avail);
    f->read_pos += avail;
    n = avail;
  }
  if (!have_nl) {
    while (n < limit) {
      const int c = qvgetc_unlocked(f);
      if (c < 0) {
        // A read error in this call loses the line, as with fgets.
        if ((f->flags & QVF_ERR) != 0 && err_before == 0) return nullptr;
        if (n == 0) return nullptr;
        break;
      }
      buf[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
  }
  buf[n] = '\0';
  if (n >= 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n') {
    buf[n - 2] = '\n';
    buf[n - 1] = '\0';
  } else if (n >= 1 && buf[n - 1] == '\r') {
    buf[n - 1] = '\0';
  }
  return buf;
}

char* qvgets_stdin(char* buf, int size) { return qvgets(buf, size, qv_stdin); }

char* qvgets_to_utf8(char* buf, int size, qvfile_handle* f) {
  if (qvgets(buf, size, f) == nullptr) return nullptr;
  uint32_t cp;
  {
    qvfile_lock l(f);
    cp = f->code_page;
  }
  if (cp == QVFILE_CP_UTF8) return buf;
  // Character-set conversion is not available on this platform.
  LOGE("pal", "str_iconv_to_utf8 failed");
  return nullptr;
}

int64_t qvgetline(char** line, size_t* cap, qvfile_handle* f) {
  qvfile_lock l(f);
  if (line == nullptr || cap == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (*line == nullptr) *cap = 0;
  size_t i = 0;
  for (;;) {
    const int c = qvgetc_unlocked(f);
    if (c < 0) break;
    while (*cap <= i + 1) {
      const size_t grow = *cap / 4 + 64;
      if (*cap > SIZE_MAX - grow) {
        errno = ENOMEM;
        return -1;
      }
      auto* p = static_cast<char*>(os_realloc(*line, *cap + grow));
      if (p == nullptr) {
        errno = ENOMEM;
        return -1;
      }
      *line = p;
      *cap += grow;
    }
    (*line)[i++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (i == 0) {
    if (*line != nullptr && *cap > 0) (*line)[0] = '\0';
    return -1;
  }
  (*line)[i] = '\0';
  return static_cast<int64_t>(i);
}
