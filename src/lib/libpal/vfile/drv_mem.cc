// The in-memory stream drivers: the string driver reads a caller's text in place (not copied; it
// must outlive the stream), and the memory writer collects written bytes in a growable buffer
// with a position that may be moved past the end (the gap reads as zero bytes).
#include <cerrno>
#include <cstring>

#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_flags.h"
#include "libpal/vfile/internal/qvfile_internal.h"

namespace {

struct str_rec {
  const char* text;
  uint64_t pos;
  uint64_t len;
};

str_rec* as_str(void* h) { return static_cast<str_rec*>(h); }

void* str_open(void* /*user*/, const char* name, uint32_t /*pf_flags*/) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* r = static_cast<str_rec*>(os_malloc0(sizeof(str_rec)));
  if (r == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  r->text = name;
  r->len = strlen(name);
  return r;
}

int str_close(void* h) {
  os_free(h);
  return 0;
}

int64_t str_size(void* h) { return static_cast<int64_t>(as_str(h)->len); }

// Shared by the string and command drivers: a position from 0, the position or the length plus
// off. A position before 0 is refused; one past the end reads nothing. Another whence leaves the
// position as it is.
int64_t text_seek(uint64_t* pos, uint64_t len, int64_t off, int whence) {
  int64_t base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(*pos);
      break;
    case 2:
      base = static_cast<int64_t>(len);
      break;
    default:
      return static_cast<int64_t>(*pos);
  }
  int64_t np;
  if (__builtin_add_overflow(base, off, &np) || np < 0) {
    (void)os_set_errno_verr(-2);
    return -1;
  }
  *pos = static_cast<uint64_t>(np);
  return np;
}

int64_t text_read(const char* text, uint64_t* pos, uint64_t len, void* buf, size_t n) {
  if (*pos >= len) return 0;
  const uint64_t left = len - *pos;
  const size_t m = n < left ? n : static_cast<size_t>(left);
  memcpy(buf, text + *pos, m);
  *pos += m;
  return static_cast<int64_t>(m);
}

int64_t str_seek(void* h, int64_t off, int whence) {
  return text_seek(&as_str(h)->pos, as_str(h)->len, off, whence);
}

int64_t str_read(void* h, void* buf, size_t n) {
  str_rec* r = as_str(h);
  return text_read(r->text, &r->pos, r->len, buf, n);
}

qvfile_mem* as_mem(void* h) { return static_cast<qvfile_mem*>(h); }

void* mem_open(void* /*user*/, const char* /*name*/, uint32_t pf_flags) {
  if ((pf_flags & (OS_PF_WO | OS_PF_RW | OS_PF_APPEND)) == 0) {
    (void)os_set_errno_verr(-38);
    return nullptr;
  }
  auto* m = static_cast<qvfile_mem*>(os_malloc0(sizeof(qvfile_mem)));
  if (m == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  m->buf = mem_buf_new(4096);
  if (m->buf == nullptr) {
    os_free(m);
    errno = ENOMEM;
    return nullptr;
  }
  if ((pf_flags & OS_PF_APPEND) != 0) m->pos = m->buf->len;
  return m;
}

int mem_close(void* h) {
  (void)mem_buf_free(as_mem(h)->buf);
  os_free(h);
  return 0;
}

int64_t mem_size(void* h) { return static_cast<int64_t>(as_mem(h)->buf->len); }

// As the text drivers seek, except that another whence is refused.
int64_t mem_seek(void* h, int64_t off, int whence) {
  qvfile_mem* m = as_mem(h);
  if (whence < 0 || whence > 2) {
    (void)os_set_errno_verr(-2);
    return -1;
  }
  return text_seek(&m->pos, m->buf->len, off, whence);
}

int64_t mem_write(void* h, const void* data, size_t n) {
  qvfile_mem* m = as_mem(h);
  mem_buf* b = m->buf;
  uint64_t need;
  if (n > INT64_MAX || __builtin_add_overflow(m->pos, static_cast<uint64_t>(n) + 1, &need) ||
      need > INT64_MAX) {
    errno = EFBIG;
    return -1;
  }
  if (mem_buf_realloc(b, need) != 0) {
    errno = ENOMEM;
    return -1;
  }
  if (m->pos > b->len) memset(b->data + b->len, 0, m->pos - b->len);
  memcpy(b->data + m->pos, data, n);
  m->pos += n;
  if (m->pos > b->len) b->len = m->pos;
  b->data[b->len] = 0;
  return static_cast<int64_t>(n);
}

int mem_flush(void* /*h*/) { return 0; }

}  // namespace

// Used by the command driver too.
int64_t qvfile_text_seek(uint64_t* pos, uint64_t len, int64_t off, int whence) {
  return text_seek(pos, len, off, whence);
}
int64_t qvfile_text_read(const char* text, uint64_t* pos, uint64_t len, void* buf, size_t n) {
  return text_read(text, pos, len, buf, n);
}

const qvfile_drv g_qvfile_str_drv = {
    .open = str_open,
    .close = str_close,
    .size = str_size,
    .seek = str_seek,
    .read = str_read,
};

const qvfile_drv g_qvfile_mem_drv = {
    .open = mem_open,
    .close = mem_close,
    .size = mem_size,
    .seek = mem_seek,
    .write = mem_write,
    .flush = mem_flush,
};
