// The handle layer: per-connection handle tables keyed by opaque random ids, the opens, the
// closes and the operations on an open handle.
#include "libqvsd/sd_handle.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_drv.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/random.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

os_file* file_of(const vf_handle* h) {
  return static_cast<os_file*>(h->object);
}

// Fills errp with the status of the OS error eno (1 when there is none) and its text, under the
// operation's name.
void fill_os_error(pl_errp* errp, const char* op, int eno) {
  if (eno == 0) eno = 1;
  errp_set(errp, __FILE__, __LINE__, op, os_verr_get(eno), "%s", os_errno_msg(eno));
}

// Closes the object of a handle and releases the handle: 0, or the errno of a failed close.
int release(vf_handle* h) {
  int eno = 0;
  if (h->kind == VF_KIND_FILE && h->object != nullptr && !os_file_close(file_of(h))) {
    eno = errno != 0 ? errno : EIO;
    LOGE(TAG, "h=0x%zx close error\n", static_cast<size_t>(h->id));
  }
  if (h->kind == VF_KIND_DIR && h->object != nullptr) {
    (void)os_closedir(static_cast<os_dir*>(h->object));
  }
  h->magic = 0;
  h->object = nullptr;
  delete h;
  return eno;
}

struct handle_closer {
  void operator()(vf_handle* h) const { (void)release(h); }
};
using handle_ptr = std::unique_ptr<vf_handle, handle_closer>;

}  // namespace

// The owning thread reads the map without the lock (it is its only writer) and takes the lock
// to change it, so that a dump on another thread can walk it under the lock.
struct vf_table {
  std::mutex mu;
  std::unordered_map<uint64_t, handle_ptr> live;
};

namespace {

uint64_t new_id(const vf_table& t) {
  for (;;) {
    uint64_t id = 0;
    if (pl_random_fill(&id, sizeof id) != 0) id = os_clock_ns() ^ reinterpret_cast<uintptr_t>(&t);
    if (id != 0 && t.live.find(id) == t.live.end()) return id;
  }
}

// The local-file open with the last name not followed: the OS layer's flags carried over to the
// POSIX form of the same open, then the sparse mode that the main open form sets up.
os_file* open_local_nofollow(const char* path, uint32_t pf) {
  uint32_t o = OS_O_RDONLY;
  if (pf & OS_PF_RO)
    o = OS_O_RDONLY;
  else if (pf & OS_PF_WO)
    o = OS_O_WRONLY;
  else if (pf & OS_PF_RW)
    o = OS_O_RDWR;
  static constexpr struct {
    uint32_t pf, o;
  } kMap[] = {{OS_PF_CREAT, OS_O_CREAT}, {OS_PF_EXCL, OS_O_EXCL}, {OS_PF_APPEND, OS_O_APPEND},
              {OS_PF_TRUNC, OS_O_TRUNC}, {OS_PF_SYNC, OS_O_SYNC}, {OS_PF_DIRECT, OS_O_DIRECT}};
  for (const auto& m : kMap) {
    if (pf & m.pf) o |= m.o;
  }
  o |= OS_O_NONBLOCK | OS_O_LARGEFILE | OS_O_NOFOLLOW;
  const uint32_t mode = 0644 | (pf & OS_PF_NAME_NO_FMT);
  os_file* f = os_file_open_posix(path, o, mode);
  if (f == nullptr) return nullptr;
  if ((pf & OS_PF_SPARSE_W) && (pf & (OS_PF_WO | OS_PF_RW)) && os_file_sparse_support(f)) {
    const int64_t size = os_file_size(f);
    if (size < 0) {
      const qv::errno_saver keep;
      (void)os_file_close(f);
      return nullptr;
    }
    f->logical_end = size;
    f->sparse = 1;
  }
  return f;
}

// The open(2) flags of the OS layer's open flags for a local file.
int posix_flags(uint32_t pf) {
  int o = O_RDONLY;
  if (pf & OS_PF_RO)
    o = O_RDONLY;
  else if (pf & OS_PF_WO)
    o = O_WRONLY;
  else if (pf & OS_PF_RW)
    o = O_RDWR;
  static constexpr struct {
    uint32_t pf;
    int o;
  } kMap[] = {{OS_PF_CREAT, O_CREAT}, {OS_PF_EXCL, O_EXCL}, {OS_PF_APPEND, O_APPEND},
              {OS_PF_TRUNC, O_TRUNC}, {OS_PF_SYNC, O_SYNC}, {OS_PF_DIRECT, O_DIRECT}};
  for (const auto& m : kMap) {
    if (pf & m.pf) o |= m.o;
  }
  return o | O_NONBLOCK | O_LARGEFILE;
}

// Puts the open file into a new handle of the connection's table; the handle.
vf_handle* add_file(srv_ctx* ctx, handle_ptr h, os_file* f) {
  h->object = f;
  h->id = new_id(*ctx->files);
  vf_handle* raw = h.get();
  std::scoped_lock g(ctx->files->mu);
  ctx->files->live.emplace(raw->id, std::move(h));
  return raw;
}

bool is_local_file(const char* path, uint32_t pf) {
  char norm[4096];
  os_file_name_normalize(path, (pf & OS_PF_NAME_NO_FMT) != 0, norm);
  return norm[0] != 0 && os_file_choose_driver(norm) == &os_local_file_ops;
}

}  // namespace

vf_table* vf_table_new() { return new (std::nothrow) vf_table(); }

void vf_table_free(vf_table* t) {
  delete t;
}

void vf_for_each_name(const srv_ctx* ctx, void (*fn)(void* user, const char* name), void* user) {
  vf_table* t = ctx->files;
  if (t == nullptr) return;
  std::scoped_lock g(t->mu);
  for (const auto& [id, h] : t->live) fn(user, vf_get_handle_name(h.get()));
}

size_t vf_count(const srv_ctx* ctx) {
  return ctx->files != nullptr ? ctx->files->live.size() : 0;
}

vf_handle* vf_find(srv_ctx* ctx, uint64_t id) {
  if (id == 0 || ctx->files == nullptr) return nullptr;
  auto it = ctx->files->live.find(id);
  if (it == ctx->files->live.end()) {
    LOGE(TAG, "invalid_handle=%zx\n", static_cast<size_t>(id));
    return nullptr;
  }
  vf_handle* h = it->second.get();
  return h->magic == VF_MAGIC ? h : nullptr;
}

vf_handle* vf_find_file(srv_ctx* ctx, uint64_t id, pl_errp* errp) {
  vf_handle* h = vf_find(ctx, id);
  if (h == nullptr || h->kind != VF_KIND_FILE) {
    ERRP_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return nullptr;
  }
  return h;
}

vf_handle* vf_open(srv_ctx* ctx, const char* path, uint32_t pf, int nofollow, pl_errp* errp) {
  if ((pf & OS_PF_BDEV) && !url_is_plain_path(path)) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "Not supported: no block layer for [%s]", path);
    return nullptr;
  }
  return pl_border<vf_handle*>(nullptr, [&]() -> vf_handle* {
    if (ctx->files == nullptr) ctx->files = new vf_table();
    handle_ptr h(new vf_handle());
    h->magic = VF_MAGIC;
    h->kind = VF_KIND_FILE;
    // A stream name (a double-NUL list) goes through the main open form, which chooses the
    // stream driver; the last name of a plain local path is opened without following a link.
    const bool plain = (pf & OS_PF_NAME_ZZ_END) == 0;
    os_file* f = nofollow && plain && is_local_file(path, pf) ? open_local_nofollow(path, pf)
                                                              : os_file_open(path, pf);
    if (f == nullptr) {
      fill_os_error(errp, "vf_open", errno);
      h->magic = 0;
      return nullptr;
    }
    return add_file(ctx, std::move(h), f);
  });
}

os_file* vf_confined_file(srv_ctx* ctx, const char* path, const char* streams, size_t n,
                          uint32_t pf, pl_errp* errp) {
  return pl_border<os_file*>(nullptr, [&]() -> os_file* {
    char opened[4096];
    // An attribute is read and set through a descriptor open for reading; a stream opened to
    // write makes its file exist, as the stream driver does by name.
    const bool stream = n > 0;
    const bool writes = (pf & (OS_PF_WO | OS_PF_RW)) != 0;
    const int oflags = !stream ? posix_flags(pf) : O_RDONLY | O_NONBLOCK | (writes ? O_CREAT : 0);
    std::string list;
    if (stream) list.reserve(sizeof opened + n + 3);
    const int fd = sd_open_confined(ctx->conf, ctx->rights, ctx->cwd, path,
                                    sd_open_check_flags(pf), oflags, 0644, opened,
                                    sizeof opened, errp);
    if (fd < 0) return nullptr;
    os_file* f = nullptr;
    if (stream) {
      list = opened;
      list.push_back('\0');
      list.append(streams, n);
      list.append(2, '\0');
      f = os_file_open_stream_fd(fd, list.data(), pf);
    } else {
      f = os_file_from_fd(fd, opened, pf);
    }
    if (f == nullptr) fill_os_error(errp, "vf_open", errno);
    return f;
  });
}

vf_handle* vf_open_confined(srv_ctx* ctx, const char* path, const char* streams, size_t n,
                            uint32_t pf, pl_errp* errp) {
  return pl_border<vf_handle*>(nullptr, [&]() -> vf_handle* {
    if (ctx->files == nullptr) ctx->files = new vf_table();
    handle_ptr h(new vf_handle());
    h->magic = VF_MAGIC;
    h->kind = VF_KIND_FILE;
    os_file* f = vf_confined_file(ctx, path, streams, n, pf, errp);
    if (f == nullptr) {
      h->magic = 0;
      return nullptr;
    }
    return add_file(ctx, std::move(h), f);
  });
}

namespace {

// Closes the connection's handle of the kind with the id (see vf_close_file).
int close_kind(srv_ctx* ctx, uint64_t id, uint32_t kind, char* name, size_t size, pl_errp* errp) {
  if (name != nullptr && size > 0) name[0] = 0;
  vf_handle* h = vf_find(ctx, id);
  if (h == nullptr || h->kind != kind) {
    ERRP_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return VERR_INVALID_HANDLE;
  }
  if (name != nullptr && size > 0) snprintf(name, size, "%s", vf_get_handle_name(h));
  vf_handle* owned = nullptr;
  {
    std::scoped_lock g(ctx->files->mu);
    auto it = ctx->files->live.find(id);
    owned = it->second.release();
    ctx->files->live.erase(it);
  }
  const int eno = release(owned);
  if (eno == 0) return 0;
  fill_os_error(errp, "vf_close", eno);
  return errp->code != 0 ? errp->code : -1;
}

}  // namespace

int vf_close_file(srv_ctx* ctx, uint64_t id, char* name, size_t size, pl_errp* errp) {
  return close_kind(ctx, id, VF_KIND_FILE, name, size, errp);
}

int vf_close_dir(srv_ctx* ctx, uint64_t id, char* name, size_t size, pl_errp* errp) {
  return close_kind(ctx, id, VF_KIND_DIR, name, size, errp);
}

vf_handle* vf_opendir(srv_ctx* ctx, const char* path, const char* pattern, uint32_t flags,
                      pl_errp* errp) {
  return pl_border<vf_handle*>(nullptr, [&]() -> vf_handle* {
    if (ctx->files == nullptr) ctx->files = new vf_table();
    char opened[4096];
    os_dir* d = nullptr;
    errno = 0;
    if (sd_rights_confined(ctx->rights)) {
      const int fd = sd_open_confined(ctx->conf, ctx->rights, ctx->cwd, path, SD_CHK_READ,
                                      O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, opened,
                                      sizeof opened, errp);
      if (fd < 0) return nullptr;
      d = os_opendir_fd(fd, opened, pattern, flags);
    } else {
      if (!sd_check_path(ctx->conf, ctx->rights, ctx->cwd, path, SD_CHK_READ, opened,
                         sizeof opened, errp)) {
        return nullptr;
      }
      d = os_opendir2(opened, pattern, flags);
    }
    if (d == nullptr) {
      fill_os_error(errp, "vf_opendir", errno);
      return nullptr;
    }
    // The directory is closed again when no handle can be made for it; once the handle holds
    // it, the handle's release closes it.
    struct dir_guard {
      os_dir* d;
      ~dir_guard() {
        if (d != nullptr) (void)os_closedir(d);
      }
    } guard{d};
    handle_ptr h(new vf_handle());
    h->magic = VF_MAGIC;
    h->kind = VF_KIND_DIR;
    h->object = d;
    guard.d = nullptr;
    h->id = new_id(*ctx->files);
    vf_handle* raw = h.get();
    std::scoped_lock g(ctx->files->mu);
    ctx->files->live.emplace(raw->id, std::move(h));
    return raw;
  });
}

os_dir* vf_get_dir_handle2(srv_ctx* ctx, uint64_t id) {
  vf_handle* h = vf_find(ctx, id);
  if (h == nullptr || h->kind != VF_KIND_DIR) {
    ERRP_SET(&ctx->errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return nullptr;
  }
  return static_cast<os_dir*>(h->object);
}

namespace {

// Runs an OS-file operation on a live file handle; a negative result records the OS error in the
// handle under the operation's name.
template <class R, class F>
R on_file(vf_handle* h, const char* op, F&& call) {
  if (h == nullptr || h->magic != VF_MAGIC) return -1;
  if (h->kind != VF_KIND_FILE) {
    ERRP_SET(&h->errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return -1;
  }
  errno = 0;
  const R r = call(file_of(h));
  if (r < 0) fill_os_error(&h->errp, op, errno);
  return r;
}

}  // namespace

int64_t vf_read(vf_handle* h, void* buf, size_t len) {
  return on_file<int64_t>(h, "vf_read", [&](os_file* f) { return os_file_read(f, buf, len); });
}

int64_t vf_pread(vf_handle* h, void* buf, size_t len, int64_t offset) {
  return on_file<int64_t>(h, "vf_pread",
                          [&](os_file* f) { return os_file_pread(f, buf, len, offset); });
}

int64_t vf_write(vf_handle* h, const void* buf, size_t len) {
  return on_file<int64_t>(h, "vf_write", [&](os_file* f) { return os_file_write(f, buf, len); });
}

int64_t vf_pwrite(vf_handle* h, const void* buf, size_t len, int64_t offset) {
  return on_file<int64_t>(h, "vf_pwrite",
                          [&](os_file* f) { return os_file_pwrit(f, buf, len, offset); });
}

int64_t vf_seek(vf_handle* h, int64_t offset, int whence) {
  if (h != nullptr && (whence < 0 || whence > 2)) {
    ERRP_SET(&h->errp, VERR_INVALID_PARAMETER, "Unsupported seek mode=%d", whence);
    return -1;
  }
  return on_file<int64_t>(h, "vf_seek",
                          [&](os_file* f) { return os_file_seek(f, offset, whence); });
}

int vf_ftruncate(vf_handle* h, int64_t size) {
  return on_file<int>(h, "vf_ftruncate",
                      [&](os_file* f) { return os_file_ftruncate(f, size) ? 0 : -1; });
}

int vf_fsync(vf_handle* h) {
  return on_file<int>(h, "vf_fsync", [&](os_file* f) { return os_file_fsync(f) ? 0 : -1; });
}

int vf_fstat(vf_handle* h, os_stat_info* st) {
  return on_file<int>(h, "vf_fstat", [&](os_file* f) { return os_file_fstat(f, st) ? 0 : -1; });
}

int64_t vf_size(vf_handle* h) {
  return on_file<int64_t>(h, "vf_size", [&](os_file* f) { return os_file_size(f); });
}

int vf_flock(vf_handle* h, int32_t type, int64_t offset, int64_t length) {
  return on_file<int>(
      h, "vf_flock", [&](os_file* f) { return os_file_flock(f, type, offset, length) ? 0 : -1; });
}

int vf_finfo(vf_handle* h, os_file_info* info) {
  return on_file<int>(h, "vf_finfo", [&](os_file* f) { return os_file_get_info_status(f, info); });
}

int vf_futime(vf_handle* h, const os_file_times_arg* times) {
  return on_file<int>(h, "vf_futime",
                      [&](os_file* f) { return os_file_futime(f, times) ? 0 : -1; });
}

int vf_set_file_fstat(vf_handle* h, const os_file_attr* attr) {
  return on_file<int>(h, "vf_set_file_fstat",
                      [&](os_file* f) { return os_set_file_fstat(f, attr) != 0 ? -1 : 0; });
}

namespace {

bool live_file(const vf_handle* h) {
  return h != nullptr && h->magic == VF_MAGIC && h->kind == VF_KIND_FILE;
}

int set_timeout(vf_handle* h, const char* op, int code, uint32_t ms) {
  if (!live_file(h)) {
    os_set_errno_verr(VERR_INVALID_HANDLE);
    return -1;
  }
  return on_file<int>(h, op,
                      [&](os_file* f) { return os_file_read_write_timeout(f, code, ms) ? 0 : -1; });
}

}  // namespace

int vf_set_read_timeout(vf_handle* h, uint32_t ms) {
  return set_timeout(h, "vf_set_read_timeout", OS_FILE_SET_READ_TIMEOUT, ms);
}

int vf_set_write_timeout(vf_handle* h, uint32_t ms) {
  return set_timeout(h, "vf_set_write_timeout", OS_FILE_SET_WRITE_TIMEOUT, ms);
}

int vf_last_errno(vf_handle* h) {
  return live_file(h) ? os_file_last_verr(file_of(h)) : -1;
}

const char* vf_get_fh_name(vf_handle* h) {
  return live_file(h) ? os_file_get_name(file_of(h)) : nullptr;
}

os_file* vf_get_os_handle2(srv_ctx* ctx, uint64_t id) {
  vf_handle* h = vf_find_file(ctx, id, &ctx->errp);
  return h != nullptr ? file_of(h) : nullptr;
}

int vf_vperror(const vf_handle* h, pl_errp* errp) {
  if (h == nullptr || h->magic != VF_MAGIC) {
    ERRP_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
  } else {
    errp_set_from(errp, &h->errp);
  }
  return 0;
}

const char* vf_get_handle_name(const vf_handle* h) {
  if (h == nullptr || h->magic != VF_MAGIC || h->object == nullptr) return "";
  const char* n = nullptr;
  if (h->kind == VF_KIND_FILE) n = os_file_get_name(file_of(h));
  if (h->kind == VF_KIND_DIR) n = os_dir_get_path(static_cast<os_dir*>(h->object));
  return n != nullptr ? n : "";
}
