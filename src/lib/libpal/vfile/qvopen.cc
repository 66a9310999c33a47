// Opening and closing streams: by path or URL through the default driver and the volume layer,
// through an explicit driver, over a text, a temporary file, memory, a command's output or an
// existing handle; reopening on a new path; and the byte-order mark check of text streams.
#include <cerrno>
#include <cstring>
#include <utility>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_url.h"
#include "libpal/vfile/internal/qvfile_internal.h"

namespace {

// Keeps errno across clean-up calls on a failure path.
class errno_keep {
 public:
  errno_keep() : e_(errno) {}
  ~errno_keep() { errno = e_; }
  errno_keep(const errno_keep&) = delete;
  errno_keep& operator=(const errno_keep&) = delete;

 private:
  int e_;
};

// Wraps a freshly opened driver handle; on failure the handle is closed and the volume (when
// not a table volume) unmounted.
qvfile_handle* make_stream(const qvfile_drv* drv, void* h, uint32_t sflags, uint32_t cp,
                           void* vol, bool table_vol) {
  qvfile_handle* f = qvfile_new(sflags, qvfile_get_rw_bsize(), -1);
  if (f == nullptr) {
    errno_keep keep;
    if (drv->close != nullptr) (void)drv->close(h);
    if (vol != nullptr && !table_vol && drv->umount != nullptr) drv->umount(vol);
    return nullptr;
  }
  f->drv = drv;
  f->handle = h;
  f->code_page = cp;
  f->vol = vol;
  if (table_vol) f->flags |= QVF_VOL_SHARED;
  return f;
}

// The last steps of a driver open: the cipher from the URL, then the byte-order mark check of a
// readable text stream.
qvfile_handle* finish_open(qvfile_handle* f, const char* url) {
  if (url != nullptr && qvfile_crypt_from_url(f, url) < 0) {
    errno_keep keep;
    (void)qvclose(f);
    return nullptr;
  }
  if ((f->flags & (QVF_NO_READ | QVF_BINARY)) == 0 && f->drv->read != nullptr) {
    qvfile_skip_bom(f);
  }
  return f;
}

// Opens name with drv's open slot and mode; no volume layer, no URL handling.
qvfile_handle* open_plain(const qvfile_drv* drv, const char* name, const char* mode) {
  uint32_t pf = 0;
  uint32_t sf = 0;
  if (qvfile_parse_mode(mode, &pf, &sf) != 0) return nullptr;
  if (drv == nullptr || drv->open == nullptr) {
    errno = ENOSYS;
    return nullptr;
  }
  void* h = drv->open(drv->user, name, pf);
  if (h == nullptr) return nullptr;
  qvfile_handle* f = make_stream(drv, h, sf, QVFILE_CP_UTF8, nullptr, false);
  return f == nullptr ? nullptr : finish_open(f, nullptr);
}

// qvopen_drv and qvopen_drv_id: the path part, the "type" and "cp" query options, drv's open.
qvfile_handle* open_drv(const char* path, const char* mode, const qvfile_drv* drv, int share) {
  qvfile_check_api("qvopen_drv");
  uint32_t pf = 0;
  uint32_t sf = 0;
  if (qvfile_parse_mode(mode, &pf, &sf) != 0 || qvfile_parse_share(share, &pf) != 0) {
    return nullptr;
  }
  if (path == nullptr || drv->open == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char name[URL_BUF_SIZE];
  if (url_get_path(path, name, 4096) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  char type[4096];
  (void)url_get_query_val(path, "type", "", type, sizeof type);
  if (type[0] != '\0') {
    if (url_set_query_val(name, "type", type) != 0) {
      errno = EINVAL;
      return nullptr;
    }
    pf |= OS_PF_ARGS;
  }
  const int cp = url_get_query_int(path, "cp", static_cast<int>(QVFILE_CP_UTF8));
  void* h = drv->open(drv->user, name, pf);
  if (h == nullptr) return nullptr;
  qvfile_handle* f = make_stream(drv, h, sf, cp > 0 ? static_cast<uint32_t>(cp) : QVFILE_CP_UTF8,
                                 nullptr, false);
  return f == nullptr ? nullptr : finish_open(f, path);
}

}  // namespace

qvfile_handle* qvopen(const char* path, const char* mode, int share) {
  qvfile_check_api("qvopen");
  uint32_t pf = 0;
  uint32_t sf = 0;
  if (qvfile_parse_mode(mode, &pf, &sf) != 0 || qvfile_parse_share(share, &pf) != 0) {
    return nullptr;
  }
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char name[4096];
  if (url_get_path(path, name, sizeof name) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  const qvfile_drv* drv = qvfile_get_def_drv();
  void* vol = nullptr;
  void* h = nullptr;
  const int r = qvfile_vfs_open(name, pf, &drv, &vol, &h);
  if (r < 0) return nullptr;
  if (r == 0) {
    if (drv->open == nullptr) {
      errno = ENOSYS;
      return nullptr;
    }
    h = drv->open(drv->user, name, pf);
    if (h == nullptr) return nullptr;
  }
  qvfile_handle* f = make_stream(drv, h, sf, QVFILE_CP_UTF8, vol, path_has_vol_idx(name));
  return f == nullptr ? nullptr : finish_open(f, path);
}

qvfile_handle* qvopen_drv(const char* path, const char* mode, const qvfile_drv* drv) {
  if (drv == nullptr) return qvopen(path, mode, 0);
  return open_drv(path, mode, drv, 0);
}

qvfile_handle* qvopen_mode(const char* path, const char* mode) {
  return qvopen_drv(path, mode, nullptr);
}

qvfile_handle* qvopen_drv_id(int id, const char* path, const char* mode) {
  const qvfile_drv* drv = qvfile_get_drv(id);
  if (drv == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return open_drv(path, mode, drv, 0x20);
}

qvfile_handle* qvopen_str(const char* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return open_plain(&g_qvfile_str_drv, text, "r");
}

qvfile_handle* qvtmpfile() { return open_plain(&g_qvfile_tmp_drv, "", "w+"); }

qvfile_handle* qvopen_mem() { return open_plain(&g_qvfile_mem_drv, "", "w+"); }

qvfile_handle* qvpopen(const char* command, const char* mode) {
  if (command == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return open_plain(&g_qvfile_cmd_drv, command, mode);
}

qvfile_handle* qvfdopen_drv(void* handle, int drv_id, int owns, const char* mode) {
  const qvfile_drv* drv = qvfile_get_drv(drv_id);
  uint32_t pf = 0;
  uint32_t sf = 0;
  if (qvfile_parse_mode(mode, &pf, &sf) != 0 || qvfile_parse_share(0x20, &pf) != 0) {
    return nullptr;
  }
  if (drv == nullptr || handle == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  qvfile_handle* f = qvfile_new(sf, qvfile_get_rw_bsize(), -1);
  if (f == nullptr) return nullptr;
  f->drv = drv;
  f->handle = handle;
  f->own_handle = owns != 0 ? 1 : 0;
  return f;
}

qvfile_handle* qvfdopen(int fd, const char* mode) {
  if (fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  return qvfdopen_drv(reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1), QVFILE_DRV_FD, 1,
                      mode);
}

void qvfile_skip_bom(qvfile_handle* f) {
  qvfile_lock l(f);
  uint8_t b[3] = {0, 0, 0};
  const size_t n = qvread_unlocked(b, 3, f);
  // A stream that cannot seek (a pipe) gets the bytes back through the push-back room instead,
  // so the check never loses data.
  const bool seekable = f->handle != nullptr && f->drv->seek != nullptr &&
                        f->drv->seek(f->handle, 0, 1) >= 0;
  if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    if (seekable) (void)qvseek_unlocked(f, 3, 0);
    f->code_page = QVFILE_CP_UTF8;
    return;
  }
  if (seekable && qvseek_unlocked(f, 0, 0) == 0) return;
  f->flags &= ~QVF_EOF;
  if (f->read_pos == nullptr) (void)qvfile_toread(f);
  for (size_t i = n; i > 0; i--) (void)qvungetc_unlocked(b[i - 1], f);
}

qvfile_handle* qvreopen(const char* path, const char* mode, qvfile_handle* f) {
  {
    qvfile_lock l(f);
    (void)qvflush_unlocked(f);
  }
  qvfile_handle* nf = qvopen_mode(path, mode);
  if (nf == nullptr) {
    errno_keep keep;
    (void)qvclose(f);
    return nullptr;
  }
  const qvfile_drv* old_drv;
  uint32_t old_own;
  uint32_t old_vol_bit;
  {
    qvfile_lock l(f);
    qvfile_lock ln(nf);
    (void)qvflush_unlocked(f);
    old_drv = f->drv;
    old_own = f->own_handle;
    old_vol_bit = f->flags & QVF_VOL_SHARED;
    if (f->handle != nf->handle) std::swap(f->handle, nf->handle);
    std::swap(f->vol, nf->vol);
    std::swap(f->spare, nf->spare);
    f->flags = (nf->flags & ~0x001u) | (f->flags & 0x001u);
    f->drv = nf->drv;
    f->code_page = nf->code_page;
    f->own_handle = nf->own_handle;
    // Bytes the new stream's byte-order mark check pushed back move along with the handle.
    const int64_t unread = qvfile_unread(nf);
    if (unread > 0 && unread <= static_cast<int64_t>(QVFILE_UNGET_ROOM)) {
      memcpy(f->buf - unread, nf->read_pos, static_cast<size_t>(unread));
      f->read_pos = f->buf - unread;
      f->read_end = f->buf;
    }
    // The new stream now holds the old handle: it closes it through the old driver.
    nf->read_pos = nf->read_end = nullptr;
    nf->write_base = nf->write_pos = nf->write_end = nullptr;
    nf->drv = old_drv;
    nf->own_handle = old_own;
    nf->flags = (nf->flags & ~QVF_VOL_SHARED) | old_vol_bit;
  }
  if ((f->flags & QVF_NO_WRITE) == 0) {
    // Unlisted, the stream is still written out at its close.
    if (qvfile_list_add(f) != 0) LOGW("pal", "qvreopen: stream not listed for flushing\n");
  } else {
    qvfile_list_del(f);
  }
  (void)qvclose(nf);
  return f;
}

int qvclose(qvfile_handle* f) {
  PL_ASSERT_T("pal", f != nullptr, "f!=NULL");
  PL_ASSERT_T("pal", f->magic == VFILE_MAGIC, "f->magic==VFILE_MAGIC");
  // Unlisted first: a flush of all streams never waits for this stream's lock while holding the
  // list, and never sees it again.
  qvfile_list_del(f);
  int r = 0;
  bool flush_failed = false;
  bool close_failed = false;
  QVLOCK(f);
  if (f->handle != nullptr) {
    // Pending bytes are written out also for a stream that does not own its handle: what the
    // caller wrote reaches the handle.
    if (qvflush_unlocked(f) != 0) {
      flush_failed = true;
      r = -1;
    }
    if (f->own_handle != 0 && f->drv->close != nullptr && f->drv->close(f->handle) < 0) {
      close_failed = true;
      r = -1;
    }
    f->handle = nullptr;
  }
  if (f->vol != nullptr && (f->flags & QVF_VOL_SHARED) == 0 && f->drv->umount != nullptr) {
    f->drv->umount(f->vol);
  }
  f->vol = nullptr;
  QVUNLOCK(f);
  qvfile_crypt_release(f);
  qvfile_free(f);
  // Logged after the stream is gone: the log file itself is such a stream.
  if (flush_failed) LOGD("pal", "qvflush_unlock fail");
  if (close_failed) LOGD("pal", "close fail");
  return r;
}
