// Pattern writes: a buffer of one byte value, or refilled with fresh random bytes per piece,
// written over a range through a positioned-write function; the buffer charged to its account
// while it is held.
#include <algorithm>
#include <cstring>

#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/mem_random.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/file_bcount.h"

namespace {

constexpr uint32_t kRandom = 256;

int64_t do_write(pwritex* w, void* handle, size_t len, int64_t off) {
  if (w->pwrite != nullptr) return w->pwrite(handle, w->buf, len, off);
  return os_file_pwrit(static_cast<os_file*>(handle), w->buf, len, off);
}

void write_failed(pwritex* w, void* handle) {
  if (w->pwrite == nullptr) {
    ERRP_SET(w->errp, os_verr_get(errno), "%s", os_errno_str());
  } else {
    PL_ASSERT_T("pal", w->vperror != nullptr, "ctx->vperror!=NULL");
    w->vperror(handle, w->errp);
  }
}

// Frees the buffer and gives back its charge.
void drop_buf(pwritex* w) {
  os_free(w->buf);
  w->buf = nullptr;
  w->buf_size = 0;
  w->mem.drop();
}

// Charges n more bytes of buffer. 0, or -1 with the refusal in errp.
int charge(pwritex* w, uint64_t n) { return w->mem.grow(n, w->errp) != 0 ? -1 : 0; }

}  // namespace

int pwritex_init(pwritex* w, void* handle, uint32_t fill, uint32_t buf_size) {
  PL_CHK_ASSERT("pal", w != nullptr && buf_size > 0, -1);
  drop_buf(w);
  if (charge(w, buf_size) != 0) return -1;
  w->buf = static_cast<uint8_t*>(os_malloc(buf_size));
  if (w->buf == nullptr) {
    drop_buf(w);
    ERRP_SET(w->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  w->handle = handle;
  w->fill = fill;
  w->buf_size = buf_size;
  if (fill < kRandom) memset(w->buf, static_cast<int>(fill), buf_size);
  return 0;
}

int64_t pwritex_exec(pwritex* w, int64_t len, int64_t off) {
  PL_CHK_ASSERT("pal", w != nullptr && w->buf != nullptr && len >= 0, -1);
  int64_t done = 0;
  while (done < len) {
    const size_t piece = static_cast<size_t>(std::min<int64_t>(w->buf_size, len - done));
    if (w->fill == kRandom) (void)memory_random_fill(w->buf, piece);
    const int64_t n = do_write(w, w->handle, piece, off + done);
    if (n < 0) {
      // Earlier pieces landed: their count is the answer, never a failure after a change.
      write_failed(w, w->handle);
      return done > 0 ? done : -1;
    }
    done += n;
    if (static_cast<size_t>(n) < w->buf_size) break;
  }
  return done;
}

int pwritex_fill(pwritex* w, uint32_t fill, uint32_t size) {
  PL_CHK_ASSERT("pal", w != nullptr, -1);
  if (w->buf == nullptr || w->buf_size < size) {
    // The growth is charged first, so a refusal leaves the buffer as it was.
    const uint64_t more = size - (w->buf != nullptr ? w->buf_size : 0);
    if (charge(w, more) != 0) return -1;
    auto* nb = static_cast<uint8_t*>(os_malloc0(size != 0 ? size : 1));
    if (nb == nullptr) {
      w->mem.shrink(more);
      ERRP_SET(w->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    os_free(w->buf);
    w->buf = nb;
    w->buf_size = size;
    w->fill = 0;  // a new buffer is all zeros
  }
  if (fill == kRandom) {
    (void)memory_random_fill(w->buf, size);
  } else if (fill < kRandom && fill != w->fill) {
    memset(w->buf, static_cast<int>(fill), w->buf_size);
  }
  w->fill = fill;
  return 0;
}

int64_t pwritex_write(pwritex* w, void* handle, uint32_t fill, uint32_t size, int64_t off) {
  if (pwritex_fill(w, fill, size) != 0) return -1;
  const int64_t n = do_write(w, handle, size, off);
  if (n < 0) write_failed(w, handle);
  return n;
}

int pwritex_destroy(pwritex* w) {
  if (w == nullptr) return 0;
  drop_buf(w);
  return 0;
}
