// The FIFO pair of the named-pipe shell.
#include "libpal/os/os_name_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"

namespace {

constexpr mode_t kFifoMode = 0600;

// True when st is a FIFO of the process's own user with exactly the pair's mode.
bool is_own_fifo(const struct stat& st) {
  return S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == kFifoMode;
}

// Leaves a FIFO of ours with mode 0600 at path: anything else there is removed first, and the
// mode is set after creation so that the file-creation mask has no say.
void make_fifo(const char* path) {
  struct stat st {};
  if (lstat(path, &st) == 0) {
    if (is_own_fifo(st)) return;
    (void)unlink(path);
  }
  if (mkfifo(path, kFifoMode) != 0 && errno != EEXIST) return;
  (void)fchmodat(AT_FDCWD, path, kFifoMode, AT_SYMLINK_NOFOLLOW);
}

// Opens path with flags (never through a link) and checks that it is our own FIFO; -1 with errno
// (EPERM for a wrong file) otherwise.
int open_fifo(const char* path, int flags) {
  qv::unique_fd fd(open(path, flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!is_own_fifo(st)) {
    errno = EPERM;
    return -1;
  }
  return fd.release();
}

// A new text "%s/%s_%d" of the directory, name and idx, or NULL.
char* fifo_path(const char* name, int idx) {
  const int n = snprintf(nullptr, 0, "%s/%s_%d", os_name_pipe_dir, name, idx);
  if (n < 0) return nullptr;
  auto* p = static_cast<char*>(os_malloc(static_cast<size_t>(n) + 1));
  if (p != nullptr) (void)snprintf(p, static_cast<size_t>(n) + 1, "%s/%s_%d", os_name_pipe_dir, name, idx);
  return p;
}

}  // namespace

os_name_pipe_srv* os_name_pipe_srv_open(const char* name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  qv::heap_ptr<os_name_pipe_srv> s(
      static_cast<os_name_pipe_srv*>(os_calloc(1, sizeof(os_name_pipe_srv))));
  if (!s) return nullptr;
  qv::heap_ptr<char> req(fifo_path(name, 0));
  qv::heap_ptr<char> rsp(fifo_path(name, 1));
  if (!req || !rsp) return nullptr;
  make_fifo(req.get());
  make_fifo(rsp.get());
  s->req_path = req.release();
  s->rsp_path = rsp.release();
  s->rfd = -1;
  s->wfd = -1;
  return s.release();
}

int os_name_pipe_srv_wait_connect(os_name_pipe_srv* s) {
  if (s == nullptr) return -1;
  qv::unique_fd rfd(open_fifo(s->req_path, O_RDONLY));
  if (!rfd) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "open [%s] error: ", s->req_path);
    return -1;
  }
  const int wfd = open_fifo(s->rsp_path, O_WRONLY);
  if (wfd < 0) {
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "open [%s] error: ", s->rsp_path);
    return -1;
  }
  s->rfd = rfd.release();
  s->wfd = wfd;
  return 0;
}

bool os_name_pipe_srv_is_connected(os_name_pipe_srv* s) {
  if (s == nullptr) return false;
  if (s->rfd < 0) (void)os_name_pipe_srv_wait_connect(s);
  return s->rfd >= 0;
}

int os_name_pipe_srv_ready() {
  return 0;
}

ssize_t os_name_pipe_srv_read(os_name_pipe_srv* s, void* buf, size_t len) {
  return s != nullptr ? read(s->rfd, buf, len) : -1;
}

ssize_t os_name_pipe_srv_write(os_name_pipe_srv* s, const void* data, size_t len) {
  return s != nullptr ? write(s->wfd, data, len) : -1;
}

int os_name_pipe_srv_disconnect(os_name_pipe_srv*) {
  return -1;
}

void os_name_pipe_srv_close(os_name_pipe_srv* s) {
  if (s == nullptr) return;
  os_free(s->req_path);
  os_free(s->rsp_path);
  if (s->rfd >= 0) (void)close(s->rfd);
  if (s->wfd >= 0) (void)close(s->wfd);
  os_free(s);
}

os_name_pipe_cli* os_name_pipe_cli_open(const char* name) {
  if (name == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  qv::heap_ptr<char> req(fifo_path(name, 0));
  qv::heap_ptr<char> rsp(fifo_path(name, 1));
  qv::heap_ptr<os_name_pipe_cli> c(
      static_cast<os_name_pipe_cli*>(os_calloc(1, sizeof(os_name_pipe_cli))));
  if (!req || !rsp || !c) return nullptr;
  // Without a reader the non-blocking open fails at once instead of waiting for a server that
  // may never come; once open, writes block as usual.
  qv::unique_fd wfd(open_fifo(req.get(), O_WRONLY | O_NONBLOCK));
  if (!wfd || fcntl(wfd.get(), F_SETFL, O_WRONLY) != 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "pal", "open [%s] error: ", req.get());
    return nullptr;
  }
  const int rfd = open_fifo(rsp.get(), O_RDONLY);
  if (rfd < 0) {
    LOG_AT(LV_DBG | LOG_F_ERRNO, "pal", "open [%s] error: ", rsp.get());
    return nullptr;
  }
  c->wfd = wfd.release();
  c->rfd = rfd;
  return c.release();
}

ssize_t os_name_pipe_cli_read(os_name_pipe_cli* c, void* buf, size_t len) {
  return c != nullptr ? read(c->rfd, buf, len) : -1;
}

ssize_t os_name_pipe_cli_write(os_name_pipe_cli* c, const void* data, size_t len) {
  return c != nullptr ? write(c->wfd, data, len) : -1;
}

void os_name_pipe_cli_close(os_name_pipe_cli* c) {
  if (c == nullptr) return;
  if (c->wfd >= 0) (void)close(c->wfd);
  if (c->rfd >= 0) (void)close(c->rfd);
  os_free(c);
}
