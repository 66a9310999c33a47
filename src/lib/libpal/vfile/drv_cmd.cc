// The command-output stream driver: runs a command through "/bin/sh" with its output captured
// (os_popen_output) and serves the whole output (its standard error when standard output stayed
// empty) as a read-only text. The command has ended when the open returns.
#include <cerrno>
#include <cstring>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/vfile/internal/qvfile_internal.h"

namespace {

struct cmd_rec {
  char* text;
  uint64_t pos;
  uint64_t len;
};

cmd_rec* as_cmd(void* h) { return static_cast<cmd_rec*>(h); }

void* cmd_open(void* /*user*/, const char* name, uint32_t /*pf_flags*/) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Both streams are drained together, so a command that writes much to its standard error
  // cannot stall while its standard output is read; its exit result is not part of the stream.
  char* out = nullptr;
  char* err = nullptr;
  const int rc = os_popen_output(name, 1, &out, &err);
  qv::heap_ptr<char> o(out), e(err);
  // Nothing to serve from a command that could not start, overran its time or whose output could
  // not be held: the open fails with that errno.
  if (rc == -1 && !o && !e) return nullptr;
  auto* r = static_cast<cmd_rec*>(os_calloc(1, sizeof(cmd_rec)));
  if (r == nullptr) return nullptr;
  r->text = o ? o.release() : e.release();
  if (r->text == nullptr) {
    r->text = os_strdup_empty();
    if (r->text == nullptr) {
      os_free(r);
      return nullptr;
    }
  }
  r->len = strlen(r->text);
  return r;
}

int cmd_close(void* h) {
  os_free(as_cmd(h)->text);
  os_free(h);
  return 0;
}

int64_t cmd_size(void* h) { return static_cast<int64_t>(as_cmd(h)->len); }

int64_t cmd_seek(void* h, int64_t off, int whence) {
  return qvfile_text_seek(&as_cmd(h)->pos, as_cmd(h)->len, off, whence);
}

int64_t cmd_read(void* h, void* buf, size_t n) {
  cmd_rec* r = as_cmd(h);
  return qvfile_text_read(r->text, &r->pos, r->len, buf, n);
}

}  // namespace

const qvfile_drv g_qvfile_cmd_drv = {
    .open = cmd_open,
    .close = cmd_close,
    .size = cmd_size,
    .seek = cmd_seek,
    .read = cmd_read,
};
