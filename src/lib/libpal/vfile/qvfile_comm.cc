// The parts of the stream layer every call shares: mode and share parsing, the stream block with
// its mutex, the standard streams (a freed stream stops being one), the list of writable streams
// that a flush of all streams walks, and the position and state calls.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verror.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_fd.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/vfile/internal/qvfile_internal.h"

qvfile_handle* qv_stdin = nullptr;
qvfile_handle* qv_stdout = nullptr;
qvfile_handle* qv_stderr = nullptr;

void qvfile_forget_std(qvfile_handle* f) {
  if (qv_stdin == f) qv_stdin = nullptr;
  if (qv_stdout == f) qv_stdout = nullptr;
  if (qv_stderr == f) qv_stderr = nullptr;
}

namespace {

// The writable streams, for qvflush(NULL). The mutex is held for a whole walk; a stream is
// unlisted before its close takes the stream's own lock, so a walk never meets a freed stream and
// the two locks are always taken in the order list, then stream.
qv::mutex g_list_mu;
std::vector<qvfile_handle*>* g_write_fp_array GUARDED_BY(g_list_mu) = nullptr;

std::vector<qvfile_handle*>& write_list() REQUIRES(g_list_mu) {
  // Never destroyed: streams may be closed by detached threads late in the process's exit.
  if (g_write_fp_array == nullptr) {
    g_write_fp_array = new std::vector<qvfile_handle*>();  // may throw: callers catch
    g_write_fp_array->reserve(8);
  }
  return *g_write_fp_array;
}

}  // namespace

int qvfile_parse_mode(const char* mode, uint32_t* pf_flags, uint32_t* sflags) {
  if (mode == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint32_t pf = 0;
  uint32_t sf = 0;
  switch (mode[0]) {
    case 'r':
      pf = OS_PF_RO;
      sf = QVF_NO_WRITE;
      break;
    case 'w':
      pf = OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC;
      sf = QVF_NO_READ;
      break;
    case 'a':
      pf = OS_PF_WO | OS_PF_CREAT | OS_PF_APPEND;
      sf = QVF_NO_READ | QVF_APPEND;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  bool seen_b = false;
  bool seen_plus = false;
  for (const char* p = mode + 1; *p != '\0'; p++) {
    if (*p == 'b' && !seen_b) {
      seen_b = true;
      sf |= QVF_BINARY;
    } else if (*p == '+' && !seen_plus) {
      seen_plus = true;
      pf = (pf & ~(OS_PF_RO | OS_PF_WO)) | OS_PF_RW;
      sf &= ~(QVF_NO_READ | QVF_NO_WRITE);
    } else if (*p == 't' && !seen_b) {
      // Text is the default; the letter changes nothing.
    } else {
      break;
    }
  }
  *pf_flags = pf;
  *sflags = sf;
  return 0;
}

int qvfile_parse_share(int share, uint32_t* pf_flags) {
  const bool read_only = (*pf_flags & (OS_PF_WO | OS_PF_RW)) == 0;
  constexpr uint32_t kAll = OS_PF_SHREAD | OS_PF_SHWRIT | OS_PF_SHDEL;
  switch (share) {
    case 0:
      *pf_flags |= read_only ? kAll : OS_PF_SHREAD;
      return 0;
    case 0x10:
      return 0;
    case 0x20:
      *pf_flags |= OS_PF_SHREAD;
      return 0;
    case 0x30:
      *pf_flags |= OS_PF_SHWRIT;
      return 0;
    case 0x40:
      *pf_flags |= kAll;
      return 0;
    case 0x80:
      if (read_only) *pf_flags |= OS_PF_SHREAD;
      return 0;
    default:
      (void)os_set_errno_verr(-2);
      return -1;
  }
}

qvfile_handle* qvfile_new(uint32_t sflags, uint64_t buf_size, int lbf_char) {
  constexpr size_t kHead = sizeof(qvfile_handle) + QVFILE_UNGET_ROOM;
  if (buf_size > SIZE_MAX - kHead) {
    errno = ENOMEM;
    return nullptr;
  }
  auto* f = static_cast<qvfile_handle*>(os_malloc0(kHead + buf_size));
  if (f == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  f->mutex = mutex_malloc();
  if (f->mutex == nullptr) {
    os_free(f);
    errno = ENOMEM;
    return nullptr;
  }
  f->magic = VFILE_MAGIC;
  f->flags = sflags;
  f->buf = reinterpret_cast<uint8_t*>(f + 1) + QVFILE_UNGET_ROOM;
  f->buf_size = buf_size;
  f->own_handle = 1;
  f->lbf_char = lbf_char;
  f->code_page = QVFILE_CP_UTF8;
  if ((sflags & QVF_NO_WRITE) == 0 && qvfile_list_add(f) != 0) {
    mutex_free(f->mutex);
    os_free(f);
    errno = ENOMEM;
    return nullptr;
  }
  return f;
}

void qvfile_free(qvfile_handle* f) {
  qvfile_list_del(f);
  mutex_free(f->mutex);
  f->mutex = nullptr;
  f->magic = 0;
  qvfile_forget_std(f);
  os_free(f);
}

int qvfile_list_add(qvfile_handle* f) {
  const qv::lock lk(g_list_mu);
  return pl_border(-1, [&] {
    g_list_mu.assert_held();
    auto& v = write_list();
    for (qvfile_handle* p : v) {
      if (p == f) return 0;
    }
    v.push_back(f);
    return 0;
  });
}

void qvfile_list_del(qvfile_handle* f) {
  const qv::lock lk(g_list_mu);
  if (g_write_fp_array != nullptr) std::erase(*g_write_fp_array, f);
}

int qvfile_flush_all() {
  const qv::lock lk(g_list_mu);
  int r = 0;
  if (g_write_fp_array == nullptr) return 0;
  for (qvfile_handle* f : *g_write_fp_array) {
    qvfile_lock l(f);
    if (qvflush_unlocked(f) != 0) r = -1;
  }
  return r;
}

// A lock that fails is logged and the caller goes on, which the annotations cannot spell.
void QVLOCK(qvfile_handle* f) NO_THREAD_SAFETY_ANALYSIS {
  PL_ASSERT_T("pal", f != nullptr, "f!=NULL");
  PL_ASSERT_T("pal", f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
  if (!mutex_lock(f->mutex)) LOGE("pal", "mutex_lock failed\n");
}

void QVUNLOCK(qvfile_handle* f) NO_THREAD_SAFETY_ANALYSIS {
  (void)mutex_unlock(f->mutex);
}

// ---- Position -------------------------------------------------------------------------------------

int qvflush_unlocked(qvfile_handle* f) {
  if (qvfile_pending(f) > 0 && !qvfile_writv(f, nullptr, 0, nullptr)) return -1;
  const int64_t unread = qvfile_unread(f);
  if (unread > 0 && f->handle != nullptr && f->drv->seek != nullptr) {
    (void)f->drv->seek(f->handle, -unread, 1);
  }
  f->read_pos = f->read_end = nullptr;
  f->write_base = f->write_pos = f->write_end = nullptr;
  return 0;
}

int qvseek_unlocked(qvfile_handle* f, int64_t off, int whence) {
  if (whence < 0 || whence > 2) {
    errno = EINVAL;
    return -1;
  }
  if (whence == 1) {
    const int64_t unread = qvfile_unread(f);
    if (off < INT64_MIN + unread) {
      errno = EINVAL;
      return -1;
    }
    off -= unread;
  }
  if (qvfile_pending(f) > 0 && !qvfile_writv(f, nullptr, 0, nullptr)) return -1;
  if (f->handle == nullptr || f->drv->seek == nullptr) {
    errno = ESPIPE;
    return -1;
  }
  // A failed seek (a pipe) keeps the read-ahead, so nothing read from the driver is lost.
  if (f->drv->seek(f->handle, off, whence) < 0) return -1;
  f->read_pos = f->read_end = nullptr;
  f->write_base = f->write_pos = f->write_end = nullptr;
  f->flags &= ~QVF_EOF;
  return 0;
}

int64_t qvtell_unlocked(qvfile_handle* f) {
  if (qvfile_pending(f) > 0 && !qvfile_writv(f, nullptr, 0, nullptr)) return -1;
  if (f->handle == nullptr || f->drv->seek == nullptr) {
    errno = ESPIPE;
    return -1;
  }
  int64_t pos = f->drv->seek(f->handle, 0, 1);
  if (pos < 0) return -1;
  pos -= qvfile_unread(f);
  if (pos < 0) {
    errno = EINVAL;
    return -1;
  }
  return pos;
}

int qvflush(qvfile_handle* f) {
  if (f == nullptr) return qvfile_flush_all();
  qvfile_lock l(f);
  return qvflush_unlocked(f);
}

int qvseek(qvfile_handle* f, int64_t off, int whence) {
  qvfile_lock l(f);
  return qvseek_unlocked(f, off, whence);
}

int qvseek_set(qvfile_handle* f, int64_t off) { return qvseek(f, off, 0); }

void qvrewind(qvfile_handle* f) {
  qvfile_lock l(f);
  (void)qvseek_unlocked(f, 0, 0);
  f->flags &= ~QVF_ERR;
}

int64_t qvtell(qvfile_handle* f) {
  qvfile_lock l(f);
  return qvtell_unlocked(f);
}

int qvgetpos(qvfile_handle* f, int64_t* pos) {
  const int64_t p = qvtell(f);
  if (p < 0) return -1;
  if (pos != nullptr) *pos = p;
  return 0;
}

int64_t qvsize(qvfile_handle* f) {
  qvfile_lock l(f);
  if (f->handle == nullptr || f->drv->size == nullptr) return -1;
  return f->drv->size(f->handle);
}

// ---- State --------------------------------------------------------------------------------------

int qveof(qvfile_handle* f) {
  qvfile_lock l(f);
  return (f->flags & QVF_EOF) != 0 ? 1 : 0;
}

int qverror(qvfile_handle* f) {
  qvfile_lock l(f);
  return (f->flags & QVF_ERR) != 0 ? 1 : 0;
}

void qvclearerr(qvfile_handle* f) {
  qvfile_lock l(f);
  f->flags &= ~(QVF_EOF | QVF_ERR);
}

int qvfileno(qvfile_handle* f) {
  qvfile_lock l(f);
  if (f->handle == nullptr) return -1;
  if (f->drv == &g_qvfile_file_drv) {
    return static_cast<int>(os_file_fd(static_cast<os_file*>(f->handle)));
  }
  if (f->drv == &g_qvfile_fd_drv) {
    return static_cast<int>(reinterpret_cast<intptr_t>(f->handle) - 1);
  }
  return -1;
}

int qvfile_pl_fd(qvfile_handle* f) {
  qvfile_lock l(f);
  if (f->handle == nullptr || f->drv != &g_qvfile_file_drv) return -1;
  return pl_fd_find(static_cast<os_file*>(f->handle));
}
