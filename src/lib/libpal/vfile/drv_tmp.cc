// The temporary-file stream driver: an anonymous file under "/tmp" that is removed at once and
// open read-write (close-on-exec), used through a standard FILE stream. The driver inserts the
// repositioning that the standard stream requires between a write and a following read (and the
// other way round).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "libpal/env/malloc.h"
#include "libpal/vfile/internal/qvfile_internal.h"

namespace {

enum last_op : int { kNone = 0, kRead = 1, kWrite = 2 };

struct tmp_rec {
  FILE* fp;
  int last;
};

tmp_rec* as_tmp(void* h) { return static_cast<tmp_rec*>(h); }

int tmp_fd() {
#ifdef O_TMPFILE
  const int fd = open("/tmp", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  char name[] = "/tmp/qvtmp_XXXXXX";
  const int fd2 = mkostemp(name, O_CLOEXEC);
  if (fd2 < 0) return -1;
  (void)unlink(name);
  return fd2;
}

void* tmp_open(void* /*user*/, const char* /*name*/, uint32_t /*pf_flags*/) {
  const int fd = tmp_fd();
  if (fd < 0) return nullptr;
  auto* r = static_cast<tmp_rec*>(os_malloc0(sizeof(tmp_rec)));
  FILE* fp = r != nullptr ? fdopen(fd, "w+") : nullptr;
  if (fp == nullptr) {
    const int e = r == nullptr ? ENOMEM : errno;
    (void)close(fd);
    os_free(r);
    errno = e;
    return nullptr;
  }
  r->fp = fp;
  return r;
}

// A change between reading and writing needs a repositioning of the standard stream.
void switch_to(tmp_rec* r, int op) {
  if (r->last != kNone && r->last != op) (void)fseeko(r->fp, 0, SEEK_CUR);
  r->last = op;
}

int tmp_close(void* h) {
  const int r = fclose(as_tmp(h)->fp);
  os_free(h);
  return r == 0 ? 0 : -1;
}

int64_t tmp_size(void* h) {
  tmp_rec* r = as_tmp(h);
  if (fflush(r->fp) != 0) return -1;
  struct stat st {};
  if (fstat(fileno(r->fp), &st) != 0) return -1;
  return st.st_size;
}

int64_t tmp_seek(void* h, int64_t off, int whence) {
  tmp_rec* r = as_tmp(h);
  if (fseeko(r->fp, off, whence) != 0) return -1;
  r->last = kNone;
  return ftello(r->fp);
}

int64_t tmp_read(void* h, void* buf, size_t n) {
  tmp_rec* r = as_tmp(h);
  switch_to(r, kRead);
  const size_t got = fread(buf, 1, n, r->fp);
  if (got == 0 && ferror(r->fp)) return -1;
  return static_cast<int64_t>(got);
}

int64_t tmp_write(void* h, const void* data, size_t n) {
  tmp_rec* r = as_tmp(h);
  switch_to(r, kWrite);
  const size_t put = fwrite(data, 1, n, r->fp);
  if (put == 0 && n > 0) return -1;
  return static_cast<int64_t>(put);
}

int tmp_flush(void* h) { return fflush(as_tmp(h)->fp) == 0 ? 0 : -1; }

}  // namespace

const qvfile_drv g_qvfile_tmp_drv = {
    .open = tmp_open,
    .close = tmp_close,
    .size = tmp_size,
    .seek = tmp_seek,
    .read = tmp_read,
    .write = tmp_write,
    .flush = tmp_flush,
};
