// The handle layer: per-connection handle tables keyed by opaque random ids, the opens, the
// closes and the operations on an open handle.
#include "libqvsd/sd_handle.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_drv.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/random.h"
#include "libqvsd/sd_fd_ledger.h"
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

int release(vf_handle* h);

struct handle_closer {
  void operator()(vf_handle* h) const { (void)release(h); }
};
using handle_ptr = std::unique_ptr<vf_handle, handle_closer>;

}  // namespace

// The owning thread reads the map without the lock (it is its only writer) and takes the lock
// to change it, so that a dump on another thread can walk it under the lock.
struct vf_table {
  using map = std::unordered_map<uint64_t, handle_ptr>;
  qv::mutex mu;
  map live GUARDED_BY(mu);
  // The connection's count in the descriptor ledger, shared with what its handles, jobs and
  // sessions hold (NULL without memory: the connection's own limit is then not kept).
  std::shared_ptr<sd_fd_conn> fds = sd_fd_conn_new();
};

int vf_fd_hold::add(srv_ctx* ctx, uint64_t n, pl_errp* errp) {
  if (n_ == 0) {
    if (ctx->files == nullptr) ctx->files = new (std::nothrow) vf_table();
    conn_ = ctx->files != nullptr ? ctx->files->fds : nullptr;
    acct_ = ctx->fd_acct;
  }
  const int r = sd_fd_charge(conn_.get(), acct_, n, errp);
  if (r == 0) n_ += n;
  return r;
}

void vf_fd_hold::drop() {
  sd_fd_release(conn_.get(), acct_, n_);
  n_ = 0;
  conn_.reset();
  acct_ = nullptr;
}

namespace {

// The map as its owning thread reads it: without the lock, since no other thread writes it.
const vf_table::map& owner_view(const vf_table& t) NO_THREAD_SAFETY_ANALYSIS { return t.live; }

uint64_t new_id(const vf_table& t) {
  for (;;) {
    uint64_t id = 0;
    if (pl_random_fill(&id, sizeof id) != 0) id = os_clock_ns() ^ reinterpret_cast<uintptr_t>(&t);
    if (id != 0 && owner_view(t).find(id) == owner_view(t).end()) return id;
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

// A new handle of the kind for the connection (its table made when it has none), its first
// descriptor charged: NULL with the budget's refusal in errp. Inside the exception border.
handle_ptr new_handle(srv_ctx* ctx, uint32_t kind, pl_errp* errp) {
  if (ctx->files == nullptr) ctx->files = new vf_table();
  handle_ptr h(new vf_handle());
  h->magic = VF_MAGIC;
  h->kind = kind;
  if (h->fds.add(ctx, 1, errp) != 0) h.reset();
  return h;
}

// Puts the handle over what it opened into the connection's table; the handle. From here the
// handle's release closes the object.
vf_handle* add_handle(srv_ctx* ctx, handle_ptr h, void* object) {
  h->object = object;
  h->id = new_id(*ctx->files);
  vf_handle* raw = h.get();
  const qv::lock g(ctx->files->mu);
  ctx->files->live.emplace(raw->id, std::move(h));
  return raw;
}

// A file handle over what open made, its descriptor charged first: the handle, or NULL with the
// budget's refusal or the open's failure in errp.
vf_handle* make_file_handle(srv_ctx* ctx, pl_errp* errp, const std::function<os_file*()>& open) {
  return pl_border<vf_handle*>(nullptr, [&]() -> vf_handle* {
    handle_ptr h = new_handle(ctx, VF_KIND_FILE, errp);
    os_file* f = h ? open() : nullptr;
    return f != nullptr ? add_handle(ctx, std::move(h), f) : nullptr;
  });
}

bool is_local_file(const char* path, uint32_t pf) {
  char norm[4096];
  os_file_name_normalize(path, (pf & OS_PF_NAME_NO_FMT) != 0, norm);
  return norm[0] != 0 && os_file_choose_driver(norm) == &os_local_file_ops;
}

// Set once by vf_init: block-device opens go through the block layer from then on.
std::atomic<bool> g_block_ready{false};

// The connection a block-device open is made for, whether its user has path rules, and what its
// stack has opened so far as the connection's hooks see it: the devices (one top check each), the
// nested paths checked, the files opened confined, and the descriptors the drivers declare their
// libraries hold beyond those. The handle holds the most of the first three and the last, charged
// as they grow, before what is counted opens.
struct bd_opener {
  srv_ctx* ctx;
  bool confined;
  vf_fd_hold* fds;
  uint64_t devs = 0, nested = 0, files = 0, libs = 0;
};

// Charges the handle up to what its stack holds now: 0, or -106 with the budget's text in errp
// (the open that asked is refused).
int charge_stack(bd_opener* o, pl_errp* errp) {
  const uint64_t most = std::max({o->devs, o->nested, o->files}) + o->libs;
  if (most <= o->fds->held()) return 0;
  return o->fds->add(o->ctx, most - o->fds->held(), errp);
}

// Counts one more in *what and charges the handle for it when that raises what it holds.
int count_open(bd_opener* o, uint64_t* what, pl_errp* errp) {
  ++*what;
  return charge_stack(o, errp);
}

// What a driver's library holds beyond the driver's own opens (bd_caller.hold_fds).
int bd_hold_fds(void* user, uint64_t n, pl_errp* errp) {
  auto* o = static_cast<bd_opener*>(user);
  o->libs += n;
  return charge_stack(o, errp);
}

// The block layer's path check for a connection. The top path was checked by the open's
// handler; here its own "flags" option is held against the write right, and for a user with
// rules a URL or saved-session path is refused as the rules refuse it (the daemon never dials
// out or uses its own saved credentials for such a user). Paths a driver opens on the client's
// behalf pass the same check as the client's own.
int bd_path_check(void* user, const char* path, uint32_t flags, int nested, pl_errp* errp) {
  auto* o = static_cast<bd_opener*>(user);
  srv_ctx* ctx = o->ctx;
  if (count_open(o, nested ? &o->nested : &o->devs, errp) != 0) return -1;
  const bool url = !url_is_plain_path(path) || strncmp(path, "///", 3) == 0;
  const int chk = sd_open_check_flags(flags);
  if (nested || (o->confined && url)) {
    char out[4096];
    return sd_check_path(ctx->conf, ctx->rights, ctx->cwd, path, chk, out, sizeof out, errp) ? 0
                                                                                              : -1;
  }
  if ((chk & SD_CHK_WRITE) && !sd_check_write(ctx->conf, ctx->rights, errp)) return -1;
  return 0;
}

// The "file" driver's open of a local path for a user with rules: the one confined open.
os_file* bd_open_file(void* user, const char* path, uint32_t pf, pl_errp* errp) {
  auto* o = static_cast<bd_opener*>(user);
  if (count_open(o, &o->files, errp) != 0) return nullptr;
  return vf_confined_file(o->ctx, path, nullptr, 0, pf, errp);
}

// A block-device handle over bd_open2s, added to the connection's table.
vf_handle* open_bdev(srv_ctx* ctx, const char* path, uint32_t pf, bool confined, pl_errp* errp) {
  return pl_border<vf_handle*>(nullptr, [&]() -> vf_handle* {
    // Every handle counts at least one, taken before anything of the device opens.
    handle_ptr h = new_handle(ctx, VF_KIND_BDEV, errp);
    if (!h) return nullptr;
    bd_opener o{ctx, confined, &h->fds};
    const bd_caller c{nullptr, &o, bd_path_check, confined ? bd_open_file : nullptr,
                      ctx->cache_mem, bd_hold_fds};
    bd_dev* d = bd_open2s(path, pf, &c, &h->errp);
    if (d == nullptr) {
      errp_set_from(errp, &h->errp);
      return nullptr;
    }
    return add_handle(ctx, std::move(h), d);
  });
}

}  // namespace

vf_table* vf_table_new() { return new (std::nothrow) vf_table(); }

void vf_table_free(vf_table* t) {
  delete t;
}

void vf_for_each_name(const srv_ctx* ctx, void (*fn)(void* user, const char* name), void* user) {
  vf_table* t = ctx->files;
  if (t == nullptr) return;
  const qv::lock g(t->mu);
  for (const auto& [id, h] : t->live) fn(user, vf_get_handle_name(h.get()));
}

size_t vf_count(const srv_ctx* ctx) {
  return ctx->files != nullptr ? owner_view(*ctx->files).size() : 0;
}

vf_handle* vf_find(srv_ctx* ctx, uint64_t id) {
  if (id == 0 || ctx->files == nullptr) return nullptr;
  const auto it = owner_view(*ctx->files).find(id);
  if (it == owner_view(*ctx->files).end()) {
    LOGE(TAG, "invalid_handle=%zx\n", static_cast<size_t>(id));
    return nullptr;
  }
  vf_handle* h = it->second.get();
  return h->magic == VF_MAGIC ? h : nullptr;
}

vf_handle* vf_find_file(srv_ctx* ctx, uint64_t id, pl_errp* errp) {
  vf_handle* h = vf_find(ctx, id);
  if (h == nullptr || (h->kind != VF_KIND_FILE && h->kind != VF_KIND_BDEV)) {
    ERRP_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return nullptr;
  }
  return h;
}

vf_handle* vf_open(srv_ctx* ctx, const char* path, uint32_t pf, int nofollow, pl_errp* errp) {
  if (pf & OS_PF_BDEV) {
    if (g_block_ready.load()) return open_bdev(ctx, path, pf, false, errp);
    if (!url_is_plain_path(path)) {
      ERRP_SET(errp, VERR_NOT_SUPPORTED, "Not supported: no block layer for [%s]", path);
      return nullptr;
    }
  }
  return make_file_handle(ctx, errp, [&]() -> os_file* {
    // A stream name (a double-NUL list) goes through the main open form, which chooses the
    // stream driver; the last name of a plain local path is opened without following a link.
    const bool plain = (pf & OS_PF_NAME_ZZ_END) == 0;
    errno = 0;
    os_file* f = nofollow && plain && is_local_file(path, pf) ? open_local_nofollow(path, pf)
                                                              : os_file_open(path, pf);
    if (f == nullptr) fill_os_error(errp, "vf_open", errno);
    return f;
  });
}

os_file* vf_confined_file(srv_ctx* ctx, const char* path, const char* streams, size_t n,
                          uint32_t pf, pl_errp* errp) {
  return pl_border<os_file*>(nullptr, [&]() -> os_file* {
    char opened[4096];
    // An attribute is read and set through a descriptor open for reading; a stream opened to
    // write makes its file exist, as the stream driver does by name.
    const bool stream = n > 0;
    if (stream && sd_check_stream_name(ctx->rights, streams, n, errp) == 0) return nullptr;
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
  if ((pf & OS_PF_BDEV) && n == 0 && g_block_ready.load()) {
    return open_bdev(ctx, path, pf, true, errp);
  }
  return make_file_handle(
      ctx, errp, [&]() -> os_file* { return vf_confined_file(ctx, path, streams, n, pf, errp); });
}

namespace {

// The confined open with open(2) flags for the OS layer's flags pf: a local-file handle over it.
os_file* confined_posix(srv_ctx* ctx, const char* path, int oflags, unsigned mode, uint32_t pf,
                        pl_errp* errp) {
  char opened[4096];
  const int fd = sd_open_confined(ctx->conf, ctx->rights, ctx->cwd, path, sd_open_check_flags(pf),
                                  oflags, mode & 01777, opened, sizeof opened, errp);
  if (fd < 0) return nullptr;
  os_file* f = os_file_from_fd(fd, opened, pf);
  if (f == nullptr) fill_os_error(errp, "vf_open", errno);
  return f;
}

}  // namespace

vf_handle* vf_open2(srv_ctx* ctx, const char* path, uint32_t oflags, uint32_t mode,
                    pl_errp* errp) {
  return make_file_handle(ctx, errp, [&]() -> os_file* {
    if (sd_rights_confined(ctx->rights)) {
      return confined_posix(ctx, path, os_oflag2posix(oflags), mode, os_oflag2pf(oflags), errp);
    }
    errno = 0;
    os_file* f = os_file_open_posix(path, oflags, mode);
    if (f == nullptr) fill_os_error(errp, "vf_open2", errno);
    return f;
  });
}

vf_handle* vf_wopen(srv_ctx* ctx, const char* path, uint32_t access, uint32_t share,
                    uint32_t disposition, uint32_t flags_attrs, pl_errp* errp) {
  return make_file_handle(ctx, errp, [&]() -> os_file* {
    if (sd_rights_confined(ctx->rights)) {
      const uint32_t pf = os_wopen_flags(access, disposition);
      return confined_posix(ctx, path, posix_flags(pf), 0644, pf, errp);
    }
    errno = 0;
    os_file* f = os_file_wopen(path, access, share, nullptr, disposition, flags_attrs, nullptr);
    if (f == nullptr) fill_os_error(errp, "vf_wopen", errno);
    return f;
  });
}

namespace {

// Closes the connection's handle of the kind with the id (see vf_close_file).
int close_kind(srv_ctx* ctx, uint64_t id, uint32_t kind, char* name, size_t size, pl_errp* errp) {
  if (name != nullptr && size > 0) name[0] = 0;
  vf_handle* h = vf_find(ctx, id);
  const bool same = h != nullptr && (h->kind == kind ||
                                     (kind == VF_KIND_FILE && h->kind == VF_KIND_BDEV));
  if (!same) {
    ERRP_SET(errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return VERR_INVALID_HANDLE;
  }
  if (name != nullptr && size > 0) snprintf(name, size, "%s", vf_get_handle_name(h));
  vf_handle* owned = nullptr;
  {
    const qv::lock g(ctx->files->mu);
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
    handle_ptr h = new_handle(ctx, VF_KIND_DIR, errp);
    if (!h) return nullptr;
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
    return add_handle(ctx, std::move(h), d);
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

// ---- One operations table per kind ----
//
// Every operation on a live handle goes through its kind's table; a slot left empty answers -1
// with -4 "Invalid handle." in the handle's record (a directory handle given to a file
// operation), or, for a block device, -37 "Not supported".

struct vf_kind_ops {
  int64_t (*read)(vf_handle* h, void* buf, size_t len);
  int64_t (*pread)(vf_handle* h, void* buf, size_t len, int64_t off);
  int64_t (*write)(vf_handle* h, const void* buf, size_t len);
  int64_t (*pwrite)(vf_handle* h, const void* buf, size_t len, int64_t off);
  int64_t (*seek)(vf_handle* h, int64_t off, int whence);
  int (*ftruncate)(vf_handle* h, int64_t size);
  int (*fsync)(vf_handle* h);
  int (*fstat)(vf_handle* h, os_stat_info* st);
  int64_t (*size)(vf_handle* h);
  int (*flock)(vf_handle* h, int32_t type, int64_t off, int64_t len);
  int (*finfo)(vf_handle* h, os_file_info* info);
  int (*futime)(vf_handle* h, const os_file_times_arg* times);
  int (*set_fstat)(vf_handle* h, const os_file_attr* attr);
  int (*set_timeout)(vf_handle* h, int code, uint32_t ms);
  int (*last_errno)(vf_handle* h);
  const char* (*fh_name)(vf_handle* h);
  const char* (*name)(const vf_handle* h);
  int (*close)(vf_handle* h);  // 0, or the errno of a failed close
  bool not_supported;          // empty slots answer -37 rather than -4
};

// A negative OS result records the OS error under the operation's name.
template <class R>
R os_result(vf_handle* h, const char* op, R r) {
  if (r < 0) fill_os_error(&h->errp, op, errno);
  return r;
}

bd_dev* dev_of(const vf_handle* h) { return static_cast<bd_dev*>(h->object); }

// A failed block-device call hands the device's own record on.
template <class R>
R bd_result(vf_handle* h, R r) {
  if (r < 0) (void)bd_vperror(dev_of(h), &h->errp);
  return r;
}

constexpr vf_kind_ops kFileOps = {
    .read = [](vf_handle* h, void* b, size_t n) -> int64_t {
      return os_result(h, "vf_read", os_file_read(file_of(h), b, n));
    },
    .pread = [](vf_handle* h, void* b, size_t n, int64_t o) -> int64_t {
      return os_result(h, "vf_pread", os_file_pread(file_of(h), b, n, o));
    },
    .write = [](vf_handle* h, const void* b, size_t n) -> int64_t {
      return os_result(h, "vf_write", os_file_write(file_of(h), b, n));
    },
    .pwrite = [](vf_handle* h, const void* b, size_t n, int64_t o) -> int64_t {
      return os_result(h, "vf_pwrite", os_file_pwrit(file_of(h), b, n, o));
    },
    .seek = [](vf_handle* h, int64_t o, int w) -> int64_t {
      return os_result(h, "vf_seek", os_file_seek(file_of(h), o, w));
    },
    .ftruncate = [](vf_handle* h, int64_t s) -> int {
      return os_result(h, "vf_ftruncate", os_file_ftruncate(file_of(h), s) ? 0 : -1);
    },
    .fsync = [](vf_handle* h) -> int {
      return os_result(h, "vf_fsync", os_file_fsync(file_of(h)) ? 0 : -1);
    },
    .fstat = [](vf_handle* h, os_stat_info* st) -> int {
      return os_result(h, "vf_fstat", os_file_fstat(file_of(h), st) ? 0 : -1);
    },
    .size = [](vf_handle* h) -> int64_t {
      return os_result(h, "vf_size", os_file_size(file_of(h)));
    },
    .flock = [](vf_handle* h, int32_t t, int64_t o, int64_t n) -> int {
      return os_result(h, "vf_flock", os_file_flock(file_of(h), t, o, n) ? 0 : -1);
    },
    .finfo = [](vf_handle* h, os_file_info* i) -> int {
      return os_result(h, "vf_finfo", os_file_get_info_status(file_of(h), i));
    },
    .futime = [](vf_handle* h, const os_file_times_arg* t) -> int {
      return os_result(h, "vf_futime", os_file_futime(file_of(h), t) ? 0 : -1);
    },
    .set_fstat = [](vf_handle* h, const os_file_attr* a) -> int {
      return os_result(h, "vf_set_file_fstat", os_set_file_fstat(file_of(h), a) != 0 ? -1 : 0);
    },
    .set_timeout = [](vf_handle* h, int code, uint32_t ms) -> int {
      return os_result(h, "vf_set_timeout",
                       os_file_read_write_timeout(file_of(h), code, ms) ? 0 : -1);
    },
    .last_errno = [](vf_handle* h) -> int { return os_file_last_verr(file_of(h)); },
    .fh_name = [](vf_handle* h) -> const char* { return os_file_get_name(file_of(h)); },
    .name = [](const vf_handle* h) -> const char* { return os_file_get_name(file_of(h)); },
    .close = [](vf_handle* h) -> int {
      if (os_file_close(file_of(h))) return 0;
      return errno != 0 ? errno : EIO;
    },
    .not_supported = false,
};

constexpr vf_kind_ops kBdevOps = {
    .read = [](vf_handle* h, void* b, size_t n) -> int64_t {
      return bd_result(h, bd_read(dev_of(h), b, n));
    },
    .pread = [](vf_handle* h, void* b, size_t n, int64_t o) -> int64_t {
      return bd_result(h, bd_pread(dev_of(h), b, n, o));
    },
    .write = [](vf_handle* h, const void* b, size_t n) -> int64_t {
      return bd_result(h, bd_write(dev_of(h), b, n));
    },
    .pwrite = [](vf_handle* h, const void* b, size_t n, int64_t o) -> int64_t {
      return bd_result(h, bd_pwrite(dev_of(h), b, n, o));
    },
    .seek = [](vf_handle* h, int64_t o, int w) -> int64_t {
      if (w != 0) {
        ERRP_SET(&h->errp, VERR_INVALID_PARAMETER, "Unsupported bd_seek mode=%d", w);
        return -1;
      }
      return bd_result(h, bd_seek(dev_of(h), o) == 0 ? o : int64_t{-1});
    },
    .ftruncate = [](vf_handle* h, int64_t s) -> int {
      return bd_result(h, bd_truncate(dev_of(h), s));
    },
    .fsync = [](vf_handle* h) -> int { return bd_result(h, bd_sync(dev_of(h))); },
    .fstat = nullptr,
    .size = [](vf_handle* h) -> int64_t { return bd_result(h, bd_size(dev_of(h))); },
    .flock = nullptr,
    .finfo = [](vf_handle* h, os_file_info* i) -> int {
      return bd_result(h, bd_get_file_info2(dev_of(h), i));
    },
    .futime = nullptr,
    .set_fstat = nullptr,
    .set_timeout = [](vf_handle*, int, uint32_t) -> int { return 0; },
    .last_errno = [](vf_handle* h) -> int { return bd_last_errno(dev_of(h)); },
    .fh_name = nullptr,
    .name = [](const vf_handle* h) -> const char* {
      const char* url = nullptr;
      return bd_ioctl(dev_of(h), BD_CTL_URL, &url, sizeof(url)) == 0 ? url : "";
    },
    .close = [](vf_handle* h) -> int { return bd_close(dev_of(h)) == 0 ? 0 : EIO; },
    .not_supported = true,
};

constexpr vf_kind_ops kDirOps = {
    .name = [](const vf_handle* h) -> const char* {
      return os_dir_get_path(static_cast<os_dir*>(h->object));
    },
    .close = [](vf_handle* h) -> int {
      (void)os_closedir(static_cast<os_dir*>(h->object));
      return 0;
    },
    .not_supported = false,
};

const vf_kind_ops* ops_of(const vf_handle* h) {
  switch (h->kind) {
    case VF_KIND_BDEV: return &kBdevOps;
    case VF_KIND_DIR: return &kDirOps;
    default: return &kFileOps;
  }
}

// Runs the slot of a live handle's kind: -1 for NULL or a closed handle (no record written), -1
// with -4 (or -37 for a block device) for a slot the kind does not have.
template <class R, class Slot, class... A>
R call_op(vf_handle* h, Slot vf_kind_ops::*slot, A... args) {
  if (h == nullptr || h->magic != VF_MAGIC) return -1;
  const vf_kind_ops* o = ops_of(h);
  if (o->*slot == nullptr) {
    if (o->not_supported) {
      ERRP_SET(&h->errp, VERR_NOT_SUPPORTED, "Not supported");
    } else {
      ERRP_SET(&h->errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    }
    return -1;
  }
  errno = 0;
  return (o->*slot)(h, args...);
}

int release(vf_handle* h) {
  int eno = 0;
  if (h->object != nullptr && h->magic == VF_MAGIC) {
    eno = ops_of(h)->close(h);
    if (eno != 0) LOGE(TAG, "h=0x%zx close error\n", static_cast<size_t>(h->id));
  }
  h->magic = 0;
  h->object = nullptr;
  delete h;
  return eno;
}

}  // namespace

int64_t vf_read(vf_handle* h, void* buf, size_t len) {
  return call_op<int64_t>(h, &vf_kind_ops::read, buf, len);
}

int64_t vf_pread(vf_handle* h, void* buf, size_t len, int64_t offset) {
  return call_op<int64_t>(h, &vf_kind_ops::pread, buf, len, offset);
}

int64_t vf_write(vf_handle* h, const void* buf, size_t len) {
  return call_op<int64_t>(h, &vf_kind_ops::write, buf, len);
}

int64_t vf_pwrite(vf_handle* h, const void* buf, size_t len, int64_t offset) {
  return call_op<int64_t>(h, &vf_kind_ops::pwrite, buf, len, offset);
}

int vf_write_check(vf_handle* h, size_t len, int64_t offset) {
  if (h == nullptr || h->magic != VF_MAGIC) return -1;
  if (h->kind != VF_KIND_BDEV) return 0;
  return bd_result(h, bd_pwrite_check(dev_of(h), len, offset));
}

int64_t vf_seek(vf_handle* h, int64_t offset, int whence) {
  if (h != nullptr && h->magic == VF_MAGIC && h->kind == VF_KIND_FILE &&
      (whence < 0 || whence > 2)) {
    ERRP_SET(&h->errp, VERR_INVALID_PARAMETER, "Unsupported seek mode=%d", whence);
    return -1;
  }
  return call_op<int64_t>(h, &vf_kind_ops::seek, offset, whence);
}

int vf_ftruncate(vf_handle* h, int64_t size) {
  return call_op<int>(h, &vf_kind_ops::ftruncate, size);
}

int vf_fsync(vf_handle* h) { return call_op<int>(h, &vf_kind_ops::fsync); }

int vf_fstat(vf_handle* h, os_stat_info* st) { return call_op<int>(h, &vf_kind_ops::fstat, st); }

int64_t vf_size(vf_handle* h) { return call_op<int64_t>(h, &vf_kind_ops::size); }

int vf_flock(vf_handle* h, int32_t type, int64_t offset, int64_t length) {
  return call_op<int>(h, &vf_kind_ops::flock, type, offset, length);
}

int vf_finfo(vf_handle* h, os_file_info* info) {
  return call_op<int>(h, &vf_kind_ops::finfo, info);
}

int vf_futime(vf_handle* h, const os_file_times_arg* times) {
  return call_op<int>(h, &vf_kind_ops::futime, times);
}

int vf_set_file_fstat(vf_handle* h, const os_file_attr* attr) {
  return call_op<int>(h, &vf_kind_ops::set_fstat, attr);
}

namespace {

bool live_file(const vf_handle* h) {
  return h != nullptr && h->magic == VF_MAGIC && h->kind == VF_KIND_FILE;
}

int set_timeout(vf_handle* h, int code, uint32_t ms) {
  if (h == nullptr || h->magic != VF_MAGIC || ops_of(h)->set_timeout == nullptr) {
    os_set_errno_verr(VERR_INVALID_HANDLE);
    return -1;
  }
  return call_op<int>(h, &vf_kind_ops::set_timeout, code, ms);
}

}  // namespace

int vf_set_read_timeout(vf_handle* h, uint32_t ms) {
  return set_timeout(h, OS_FILE_SET_READ_TIMEOUT, ms);
}

int vf_set_write_timeout(vf_handle* h, uint32_t ms) {
  return set_timeout(h, OS_FILE_SET_WRITE_TIMEOUT, ms);
}

int vf_last_errno(vf_handle* h) {
  if (h == nullptr || h->magic != VF_MAGIC || ops_of(h)->last_errno == nullptr) return -1;
  return ops_of(h)->last_errno(h);
}

const char* vf_get_fh_name(vf_handle* h) {
  if (h == nullptr || h->magic != VF_MAGIC) return nullptr;
  const vf_kind_ops* o = ops_of(h);
  if (o->fh_name == nullptr) {
    if (o->not_supported) ERRP_SET(&h->errp, VERR_NOT_SUPPORTED, "Not supported");
    return nullptr;
  }
  return o->fh_name(h);
}

os_file* vf_get_os_handle2(srv_ctx* ctx, uint64_t id) {
  vf_handle* h = vf_find(ctx, id);
  if (!live_file(h)) {
    ERRP_SET(&ctx->errp, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return nullptr;
  }
  return file_of(h);
}

int vf_init() {
  bool expected = false;
  if (!g_block_ready.compare_exchange_strong(expected, true)) return 0;
  LOGV(TAG, "conf=[%s]\n", "mdev_static=1");
  return libblock_init();
}

bool vf_block_ready() { return g_block_ready.load(); }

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
  const char* n = ops_of(h)->name(h);
  return n != nullptr ? n : "";
}
