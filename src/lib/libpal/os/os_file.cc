// Opening and closing OS file handles: name normalisation, the choice of driver (probe hooks,
// the built-in "/dev/" names, the local file driver), stream names, sparse mode and
// delete-on-close.
#include "libpal/os/os_file.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/internal/os_file_internal.h"
#include "libpal/os/os_drv.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

const os_file_ops* const os_file_driver_list[] = {
    &os_local_file_ops, &os_stdin_file_ops, &os_stdout_file_ops, &os_stderr_file_ops,
    &os_null_file_ops,  &os_zero_file_ops,  &os_random_file_ops, nullptr,
};

namespace {

constexpr int kProbeSlots = 4;
const os_file_probe* g_probes[kProbeSlots];

constexpr size_t kNameSize = 4096;

// Backslashes become slashes; a leading "file:" with two separators is dropped, and so is a
// long-path prefix right after it.
void path_from_windows(char* s) {
  for (char* p = s; *p != '\0'; p++) {
    if (*p == '\\') *p = '/';
  }
  if (strncasecmp(s, "file://", 7) == 0) {
    size_t skip = 7;
    if (strncmp(s + skip, "/?/", 3) == 0) skip += 3;
    memmove(s, s + skip, strlen(s + skip) + 1);
  }
}

struct handle_deleter {
  void operator()(os_file* f) const {
    if (f == nullptr) return;
    os_free(f->path);
    os_free(f);
  }
};
using handle_owner = std::unique_ptr<os_file, handle_deleter>;

handle_owner new_handle() {
  return handle_owner(static_cast<os_file*>(os_malloc0(sizeof(os_file))));
}

// Driver open through the init slot with the handle's path saved; the handle or NULL.
os_file* finish_open(handle_owner f, const os_file_ops* ops, uint64_t h, const char* path) {
  if (h == 0) return nullptr;
  f->ops = ops;
  f->h = h;
  f->path = os_strdup(path);
  if (f->path == nullptr) {
    if (ops->exit != nullptr) (void)ops->exit(h);
    errno = ENOMEM;
    return nullptr;
  }
  return f.release();
}

// Splits a double-NUL list into at most three items; the number of items (0..3) and the size
// of the list up to the end of its last item's NUL. A list longer than three names or with an
// item longer than a path buffer is cut there.
int split_stream_list(const char* list, const char* items[3], size_t* used) {
  int n = 0;
  const char* p = list;
  while (n < 3 && *p != '\0') {
    const size_t len = strnlen(p, kNameSize);
    if (len >= kNameSize) break;
    items[n++] = p;
    p += len + 1;
  }
  *used = static_cast<size_t>(p - list);
  return n;
}

// A stream handle over the driver handle h (0: the open failed, errno set), saving the whole
// list (used bytes) as its path. The handle, or NULL with errno set.
os_file* finish_stream(handle_owner f, const os_file_ops* ops, uint64_t h, const char* list,
                       size_t used);

os_file* open_stream(handle_owner f, const char* list, const char* items[3], int n, size_t used,
                     uint32_t flags) {
  if (strcmp(items[1], "X") != 0) {
    os_set_errno_verr(VERR_NOT_SUPPORTED);
    return nullptr;
  }
  const os_file_ops* ops = &os_xattr_file_ops;
  const uint64_t h = ops->open_stream(items[0], "X", n > 2 ? items[2] : "", flags);
  return finish_stream(std::move(f), ops, h, list, used);
}

os_file* finish_stream(handle_owner f, const os_file_ops* ops, uint64_t h, const char* list,
                       size_t used) {
  if (h == 0) return nullptr;
  // The saved path is the whole list with its closing NUL.
  char* copy = static_cast<char*>(os_malloc(used + 1));
  if (copy == nullptr) {
    (void)ops->exit(h);
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(copy, list, used);
  copy[used] = '\0';
  f->ops = ops;
  f->h = h;
  f->path = copy;
  return f.release();
}

// What every open does first: a NULL name is an invalid parameter, else a fresh handle record.
// An empty owner with errno set on failure.
handle_owner begin_open(const char* name) {
  if (name == nullptr) {
    os_set_errno_verr(VERR_INVALID_PARAMETER);
    return nullptr;
  }
  handle_owner f = new_handle();
  if (!f) errno = ENOMEM;
  return f;
}

// Sparse mode for SPARSE_W with WO or RW on a driver that can punch holes: the file's size is
// where its logical end starts. The handle, or NULL (the handle closed) with errno set.
os_file* start_sparse(os_file* file, uint32_t flags) {
  if (file == nullptr) return nullptr;
  if ((flags & OS_PF_SPARSE_W) && (flags & (OS_PF_WO | OS_PF_RW)) && os_file_sparse_support(file)) {
    const int64_t size = os_file_size(file);
    if (size < 0) {
      const qv::errno_saver keep;
      (void)os_file_close(file);
      return nullptr;
    }
    file->logical_end = size;
    file->sparse = 1;
  }
  return file;
}

// A host block device keeps what its handles write in its own cache and writes that back at its
// last close only; another opener (a udev probe, a monitor) makes a close not the last, so a
// handle that wrote a device flushes it itself (with no other opener, the kernel would write the
// same cache back at this close).
// True when nothing needed flushing or the flush succeeded; false with errno set.
bool flush_written_device(os_file* ctx) {
  if (ctx->written == 0 || ctx->ops != &os_local_file_ops) return true;
  struct stat st {};
  if (fstat(static_cast<int>(os_file_fd(ctx)), &st) != 0 || !S_ISBLK(st.st_mode)) return true;
  return ctx->ops->sync(ctx->h);
}

}  // namespace

bool os_file_is_stream(const os_file* f) {
  return f != nullptr && f->ops == &os_xattr_file_ops;
}

int os_file_add_probe(const os_file_probe* probe) {
  for (const os_file_probe*& slot : g_probes) {
    if (slot == nullptr) {
      slot = probe;
      return 0;
    }
  }
  return -1;
}

char* os_file_name_normalize(const char* name, int no_fmt, char* out) {
  if (out == nullptr) return out;
  out[0] = '\0';
  if (name == nullptr) return out;
  if (strcmp(name, "\\\\.\\PhysicalMemory") == 0) {
    (void)str_safecopy(out, kNameSize, "/dev/pmem");
    return out;
  }
  if (str_safecopy(out, kNameSize, name) != 0) return out;  // emptied
  if (!no_fmt) path_clean(out);
  path_from_windows(out);
  return out;
}

const os_file_ops* os_file_choose_driver(const char* name) {
  for (const os_file_probe* p : g_probes) {
    if (p == nullptr) break;
    if (p->probe == nullptr) continue;
    const os_file_ops* ops = p->probe(name);
    if (ops != nullptr) return ops;
  }
  if (strncasecmp(name, "/dev/", 5) == 0 || strncasecmp(name, "\\dev\\", 5) == 0) {
    for (const os_file_ops* const* d = os_file_driver_list; *d != nullptr; d++) {
      if (strcmp(name + 5, (*d)->name) == 0) return *d;
    }
  }
  return &os_local_file_ops;
}

os_file* os_file_open(const char* name, uint32_t flags) {
  handle_owner f = begin_open(name);
  if (!f) return nullptr;
  if (flags & OS_PF_NAME_ZZ_END) {
    const char* items[3] = {};
    size_t used = 0;
    const int n = split_stream_list(name, items, &used);
    if (n == 0) {
      os_set_errno_verr(VERR_INVALID_PARAMETER);
      return nullptr;
    }
    if (n >= 2) return open_stream(std::move(f), name, items, n, used, flags);
    name = items[0];
  }
  char path[kNameSize];
  os_file_name_normalize(name, (flags & OS_PF_NAME_NO_FMT) != 0, path);
  const os_file_ops* ops = os_file_choose_driver(path);
  if (ops->init == nullptr) {
    errno = EOPNOTSUPP;
    return nullptr;
  }
  return start_sparse(finish_open(std::move(f), ops, ops->init(path, flags), path), flags);
}

os_file* os_file_open2s(const char* name, uint32_t flags, uint64_t, pl_errp* errp) {
  os_file* f = os_file_open(name, flags);
  if (f == nullptr) (void)os_file_last_vperror(nullptr, errp);
  return f;
}

os_file* os_file_wopen(const char* name, uint32_t access, uint32_t share, void*,
                       uint32_t disposition, uint32_t flags_attrs, void*) {
  handle_owner f = begin_open(name);
  if (!f) return nullptr;
  char path[kNameSize];
  os_file_name_normalize(name, 0, path);
  const os_file_ops* ops = os_file_choose_driver(path);
  uint64_t h = 0;
  if (ops->wopen != nullptr) {
    h = ops->wopen(path, access, share, disposition, flags_attrs);
  } else if (ops->init != nullptr) {
    h = ops->init(path, os_wopen_flags(access, disposition));
  } else {
    errno = EOPNOTSUPP;
  }
  return finish_open(std::move(f), ops, h, path);
}

os_file* os_file_open_posix(const char* name, uint32_t oflags, uint32_t mode) {
  handle_owner f = begin_open(name);
  if (!f) return nullptr;
  constexpr uint32_t kNoFmt = 0x200000;
  char path[kNameSize];
  os_file_name_normalize(name, (mode & kNoFmt) != 0, path);
  const os_file_ops* ops = os_file_choose_driver(path);
  uint64_t h = 0;
  if (ops->open_posix != nullptr) {
    h = ops->open_posix(path, os_oflag2posix(oflags), mode & ~kNoFmt);
  } else if (ops->init != nullptr) {
    h = ops->init(path, os_oflag2pf(oflags));
  } else {
    errno = EOPNOTSUPP;
  }
  return finish_open(std::move(f), ops, h, path);
}

os_file* os_file_open_stream_fd(int fd, const char* list, uint32_t pf_flags) {
  handle_owner f = begin_open(list);
  const char* items[3] = {};
  size_t used = 0;
  const int n = f ? split_stream_list(list, items, &used) : 0;
  if (!f || n < 2 || strcmp(items[1], "X") != 0) {
    if (f) os_set_errno_verr(n < 2 ? VERR_INVALID_PARAMETER : VERR_NOT_SUPPORTED);
    const qv::errno_saver keep;
    if (fd >= 0) close(fd);
    return nullptr;
  }
  const uint64_t h = os_xattr_file_open_fd(fd, items[0], n > 2 ? items[2] : "", pf_flags);
  return finish_stream(std::move(f), &os_xattr_file_ops, h, list, used);
}

os_file* os_file_from_fd(int fd, const char* name, uint32_t pf_flags) {
  if (fd < 0 || name == nullptr) {
    if (fd >= 0) close(fd);
    errno = EINVAL;
    return nullptr;
  }
  handle_owner f = new_handle();
  if (!f) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  return start_sparse(finish_open(std::move(f), &os_local_file_ops, static_cast<uint64_t>(fd) + 1,
                                  name),
                      pf_flags);
}

bool os_file_close(os_file* ctx) {
  if (ctx == nullptr) return false;
  PL_CHK_ASSERT("pal", ctx->ops->exit, false);
  const os_file_ops* ops = ctx->ops;
  if (ctx->sparse) {
    // A trailing hole does not extend the file by itself: the file is grown to the logical end
    // here. It is never cut: bytes past that end were put there by another handle or process
    // (this handle's own writes and truncations all move the logical end).
    if (ops->truncate != nullptr && ops->size != nullptr) {
      const int64_t size = ops->size(ctx->h);
      if (size >= 0 && size < ctx->logical_end) (void)ops->truncate(ctx->h, ctx->logical_end);
    }
    if (ops->sync != nullptr) (void)ops->sync(ctx->h);
  }
  const bool stream = os_file_is_stream(ctx);
  if (ctx->delete_on_close && stream) {
    // A stream handle removes only its attribute, never the file, and through its own record
    // while that is still open: the descriptor of the file when it was opened on one, so the
    // saved name is never looked up again.
    const qv::errno_saver keep;
    (void)os_xattr_file_remove(ctx->h);
  }
  const bool flushed = flush_written_device(ctx);
  const int flush_eno = errno;
  const bool ok = ops->exit(ctx->h) && flushed;
  const int eno = flushed ? errno : flush_eno;
  if (ctx->delete_on_close && !stream && ctx->path != nullptr) (void)os_remove(ctx->path);
  if (!ok) {
    errno = eno;
    LOG_AT(LV_ERR | LOG_F_ERRNO, "pal", "close [%s] error: ", ctx->path ? ctx->path : "");
  }
  os_free(ctx->path);
  os_free(ctx);
  errno = eno;
  return ok;
}

int os_file_close_status(os_file* file) {
  return os_file_close(file) ? 0 : -1;
}
