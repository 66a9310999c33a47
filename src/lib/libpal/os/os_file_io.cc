// Forwarding of the I/O calls of OS file handles to their driver slots, and sparse writing:
// all-zero 64 KiB pieces become punched holes; a hole past the end grows the file at once, since
// a hole does not extend a file by itself, and the handle remembers the size the file must have
// when it is closed (its logical end).
#include <cerrno>
#include <limits>

#include "liblog/liblog.h"
#include "libpal/env/pl_owner.h"
#include "libpal/basic/pl_check.h"
#include "libpal/memory/memory.h"
#include "libpal/os/os_file.h"

// A NULL handle or an empty slot is a failed soft check naming the slot.
#define CHECK_SLOT(slot, fail)     \
  PL_CHK_ASSERT("pal", ctx, fail); \
  PL_CHK_ASSERT("pal", ctx->ops->slot, fail)

namespace {

constexpr size_t kSparsePiece = 65536;

// Raises the logical end of a sparse handle to end.
void raise_end(os_file* ctx, int64_t end) {
  if (ctx->sparse && end > ctx->logical_end) ctx->logical_end = end;
}

// After a sequential write on a sparse handle: the end of what was written is the new offset.
void raise_end_at_offset(os_file* ctx) {
  if (!ctx->sparse || ctx->ops->offset == nullptr) return;
  const qv::errno_saver keep;
  raise_end(ctx, ctx->ops->offset(ctx->h));
}

// A hole punched past the end does not extend the file: the file is grown to end now (never
// cut), so that the size a write was acknowledged with holds even when the process dies before
// the close. false with errno set.
bool extend_to(os_file* ctx, int64_t end) {
  if (ctx->ops->size == nullptr || ctx->ops->truncate == nullptr) return true;
  const int64_t size = ctx->ops->size(ctx->h);
  if (size < 0) return false;
  return size >= end || ctx->ops->truncate(ctx->h, end);
}

}  // namespace

int64_t os_file_read(os_file* ctx, void* buf, size_t len) {
  CHECK_SLOT(read, -1);
  return ctx->ops->read(ctx->h, buf, len);
}

int64_t os_file_write(os_file* ctx, const void* buf, size_t len) {
  CHECK_SLOT(writ, -1);
  if (ctx->sparse) LOGE("pal", "sparse_mode, maybe bug!");
  const int64_t r = ctx->ops->writ(ctx->h, buf, len);
  if (r > 0) {
    ctx->written = 1;
    raise_end_at_offset(ctx);
  }
  return r;
}

int64_t os_file_pread(os_file* ctx, void* buf, size_t len, int64_t off) {
  CHECK_SLOT(pread, -1);
  return ctx->ops->pread(ctx->h, buf, len, off);
}

int64_t os_file_sparse_pwrit(os_file* ctx, int64_t (*pwrit)(uint64_t, const void*, size_t, int64_t),
                             uint64_t h, const void* buf, size_t len, int64_t off) {
  PL_CHK_ASSERT("pal", ctx && pwrit && buf, -1);
  // Offsets come from clients: a range past the largest file offset is refused before any
  // arithmetic on it.
  if (off < 0 || len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - off)) {
    errno = EINVAL;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  int64_t total = 0;
  size_t pos = 0;
  while (pos < len) {
    const size_t first = len - pos < kSparsePiece ? len - pos : kSparsePiece;
    const bool zero = mem_is_filled(p + pos, 0, first) != 0;
    size_t run = first;
    while (pos + run < len) {
      const size_t next = len - pos - run < kSparsePiece ? len - pos - run : kSparsePiece;
      if ((mem_is_filled(p + pos + run, 0, next) != 0) != zero) break;
      run += next;
    }
    const int64_t at = off + static_cast<int64_t>(pos);
    if (zero) {
      if (!os_file_punch_hole(ctx, 0, at, static_cast<int64_t>(run))) return -1;
      if (!extend_to(ctx, at + static_cast<int64_t>(run))) return -1;
      total += static_cast<int64_t>(run);
    } else {
      const int64_t r = pwrit(h, p + pos, run, at);
      if (r < 0) return -1;
      total += r;
      // A short write ends the call: what follows would not be contiguous with it.
      if (static_cast<size_t>(r) < run) return total;
    }
    pos += run;
  }
  return total;
}

int64_t os_file_pwrit(os_file* ctx, const void* buf, size_t len, int64_t off) {
  CHECK_SLOT(pwrit, -1);
  if (!ctx->sparse) {
    const int64_t r = ctx->ops->pwrit(ctx->h, buf, len, off);
    if (r > 0) ctx->written = 1;
    return r;
  }
  if (off == -1) {
    LOGE("pal", "sparse off=-1 not support!");
    return -1;
  }
  const int64_t r = os_file_sparse_pwrit(ctx, ctx->ops->pwrit, ctx->h, buf, len, off);
  if (r > 0) {
    ctx->written = 1;
    raise_end(ctx, off + r);
  }
  return r;
}

int64_t os_file_readv(os_file* ctx, const struct iovec* iov, int count) {
  CHECK_SLOT(readv, -1);
  return ctx->ops->readv(ctx->h, iov, count);
}

int64_t os_file_writv(os_file* ctx, const struct iovec* iov, int count) {
  CHECK_SLOT(writv, -1);
  if (ctx->sparse) LOGE("pal", "sparse_mode, maybe bug!");
  const int64_t r = ctx->ops->writv(ctx->h, iov, count);
  if (r > 0) {
    ctx->written = 1;
    raise_end_at_offset(ctx);
  }
  return r;
}

int64_t os_file_preadv(os_file* ctx, const struct iovec* iov, int count, int64_t off) {
  CHECK_SLOT(preadv, -1);
  return ctx->ops->preadv(ctx->h, iov, count, off);
}

int64_t os_file_pwritv(os_file* ctx, const struct iovec* iov, int count, int64_t off) {
  CHECK_SLOT(pwritv, -1);
  if (ctx->sparse) LOGE("pal", "sparse_mode, maybe bug!");
  const int64_t r = ctx->ops->pwritv(ctx->h, iov, count, off);
  if (r > 0) {
    ctx->written = 1;
    raise_end(ctx, off + r);
  }
  return r;
}

bool os_file_fsync(os_file* ctx) {
  CHECK_SLOT(sync, false);
  return ctx->ops->sync(ctx->h);
}

int os_file_fsync_status(os_file* ctx) {
  return os_file_fsync(ctx) ? 0 : -1;
}

bool os_file_ftruncate(os_file* ctx, int64_t size) {
  CHECK_SLOT(truncate, false);
  const bool ok = ctx->ops->truncate(ctx->h, size);
  // The new size is what the file keeps at close, also when it shrinks.
  if (ok && ctx->sparse) ctx->logical_end = size;
  return ok;
}

int64_t os_file_seek(os_file* ctx, int64_t off, int whence) {
  CHECK_SLOT(seek, -1);
  return ctx->ops->seek(ctx->h, off, whence);
}

int64_t os_file_offset(os_file* ctx) {
  CHECK_SLOT(offset, -1);
  return ctx->ops->offset(ctx->h);
}

int64_t os_file_size(os_file* ctx) {
  CHECK_SLOT(size, -1);
  return ctx->ops->size(ctx->h);
}
