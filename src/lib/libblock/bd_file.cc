// The "file" driver: local files and host devices through the OS file layer. It accepts every
// URL and is the layer's default driver; it keeps the position itself.
#include <cerrno>
#include <cstring>
#include <memory>

#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/file_chain.h"
#include "liblog/liblog.h"

namespace {

struct file_rec {
  os_file* file;
  os_file_info info;
  file_chain_io chain;
  int64_t written_end;
};

int64_t chain_pread(void* h, void* buf, size_t len, int64_t off) {
  return os_file_pread(static_cast<os_file*>(h), buf, len, off);
}
int64_t chain_pwrite(void* h, const void* buf, size_t len, int64_t off) {
  return os_file_pwrit(static_cast<os_file*>(h), buf, len, off);
}
void chain_vperror(void* h, pl_errp* errp) { (void)os_file_last_vperror(static_cast<os_file*>(h), errp); }

int file_probe(const char*, uint32_t, void*) { return 0; }

os_file* open_os(const bd_open_arg* arg, const char* path, uint32_t flags) {
  const bd_caller* c = arg->caller;
  if (c != nullptr && c->open_file != nullptr) {
    // The opener's own (confined) open decides everything, parents and retries included.
    return c->open_file(c->check_user, path, flags, &arg->dev->errp);
  }
  os_file* f = os_file_open(path, flags);
  if (f != nullptr) return f;
  LOGV(BD_TAG, "os_file_open [%s] error: %s\n", path, os_errno_str());
  if ((flags & 0xe) != 0) (void)os_mkdir_parent(path);
  f = os_file_open(path, flags | OS_PF_SHWRIT);
  if (f == nullptr) {
    const int eno = errno;
    LOGV(BD_TAG, "os_file_open [%s] SHWRIT error: %s\n", path, os_errno_msg(eno));
    ERRP_SET(&arg->dev->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
  }
  return f;
}

void* file_open(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  std::unique_ptr<char[]> path(new (std::nothrow) char[8192]);
  if (!path) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  if (url_get_path(url, path.get(), 8192) != 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "no path in the url");
    return nullptr;
  }
  os_file* f = open_os(arg, path.get(), arg->flags);
  if (f == nullptr) {
    if (dev->errp.code == 0) ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "open failed");
    return nullptr;
  }
  os_file_info info{};
  if (!os_file_get_info(f, &info)) {
    const int eno = errno;
    LOGD(BD_TAG, "OS_FILE_GET_INFO error: %s\n", os_errno_msg(eno));
    ERRP_SET(&dev->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
    (void)os_file_close(f);
    return nullptr;
  }
  (void)os_file_set_read_timeout(f, static_cast<uint32_t>(url_get_query_int(url, "read_timeout", 15)) * 1000u);
  (void)os_file_set_write_timeout(f, static_cast<uint32_t>(url_get_query_int(url, "write_timeout", 8)) * 1000u);
  auto* rec = static_cast<file_rec*>(os_malloc0(sizeof(file_rec)));
  if (rec == nullptr) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    (void)os_file_close(f);
    return nullptr;
  }
  rec->file = f;
  rec->info = info;
  rec->chain = file_chain_io{chain_pread, chain_pwrite, chain_vperror};
  if (dev->sector_size == 0) dev->sector_size = static_cast<int32_t>(info.sector_size);
  dev->size = info.size;
  dev->kind = info.type;
  dev->positioned = 1;
  return rec;
}

int file_close(void* priv) {
  auto* rec = static_cast<file_rec*>(priv);
  const int rc = os_file_close(rec->file) ? 0 : -1;
  os_free(rec);
  return rc;
}

int64_t os_failed(bd_dev* dev) {
  const int eno = errno;
  ERRP_SET(&dev->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
  return -1;
}

int64_t file_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  auto* rec = static_cast<file_rec*>(priv);
  const int64_t r = off == -1 ? os_file_read(rec->file, buf, len)
                              : os_file_pread(rec->file, buf, len, off);
  return r < 0 ? os_failed(dev) : r;
}

int64_t file_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  auto* rec = static_cast<file_rec*>(priv);
  const int64_t r = off == -1 ? os_file_write(rec->file, buf, len)
                              : os_file_pwrit(rec->file, buf, len, off);
  if (r < 0) return os_failed(dev);
  // A write at the position ends where the position now is: the written end follows it.
  const int64_t end = off == -1 ? os_file_offset(rec->file) : off + r;
  if (end > rec->written_end) rec->written_end = end;
  return r;
}

int64_t file_size(bd_dev* dev, void* priv) {
  auto* rec = static_cast<file_rec*>(priv);
  // A file grows with writes: ask it; devices keep the size found at open.
  if (dev->kind == BD_KIND_FILE) {
    const int64_t s = os_file_size(rec->file);
    if (s >= 0) dev->size = s;
  }
  return dev->size;
}

int64_t file_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  auto* rec = static_cast<file_rec*>(priv);
  switch (code) {
    case BD_CTL_SYNC:
      return os_file_fsync(rec->file) ? 0 : os_failed(dev);
    case BD_CTL_SET_POS: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) break;
      return os_file_seek(rec->file, *v, SEEK_SET) < 0 ? os_failed(dev) : 0;
    }
    case BD_CTL_SEEK: {
      auto* a = arg_of<bd_seek_arg>(buf, len);
      if (a == nullptr) break;
      const int64_t p = os_file_seek(rec->file, a->offset, a->whence);
      if (p < 0) return os_failed(dev);
      a->result = p;
      return 0;
    }
    case BD_CTL_TRUNCATE: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) break;
      return os_file_ftruncate(rec->file, *v) ? 0 : os_failed(dev);
    }
    case BD_CTL_FINISH:
      return os_file_ftruncate(rec->file, rec->written_end) ? 0 : os_failed(dev);
    case BD_CTL_ZKIND: {
      auto* v = arg_of<uint32_t>(buf, len);
      if (v == nullptr) break;
      *v = 0;
      return 0;
    }
    case BD_CTL_CHAIN_READ:
    case BD_CTL_CHAIN_WRITE: {
      auto* a = arg_of<bd_chain_arg>(buf, len);
      if (a == nullptr) break;
      return code == BD_CTL_CHAIN_READ
                 ? file_chain_cpread_buf(rec->file, &rec->chain, a->list, a->lbs, a->buf,
                                         a->size, &dev->errp)
                 : file_chain_cpwrite_buf(rec->file, &rec->chain, a->list, a->lbs, a->buf,
                                          a->size, &dev->errp);
    }
    case BD_CTL_IDENT: {
      auto* v = arg_of<bd_ident>(buf, len);
      if (v == nullptr) break;
      if (bd_ident_of_file(rec->file, v) == 0) return 0;
      // A file the OS layer cannot stat (a virtual device) is known by its name.
      ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
      return -1;
    }
    case BD_CTL_FILE_INFO: {
      auto* fi = arg_of<os_file_info>(buf, len);
      if (fi == nullptr) break;
      *fi = rec->info;
      fi->offset = os_file_offset(rec->file);
      fi->size = file_size(dev, priv);
      fi->sector_size = static_cast<uint32_t>(dev->sector_size);
      return 0;
    }
    default:
      ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
      return -1;
  }
  ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "buffer too small for code %d", code);
  return -1;
}

}  // namespace

const bd_drv bd_file_drv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_FILE,
    .user = nullptr,
    .name = "file",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = BD_CAP_LOCAL_FILE | BD_CAP_EXTENDS,
    .probe = file_probe,
    .open = file_open,
    .close = file_close,
    .read = file_read,
    .bdrv_readz = nullptr,
    .write = file_write,
    .bdrv_writez = nullptr,
    .size = file_size,
    .ioctl = file_ioctl,
    .exit = nullptr,
};
