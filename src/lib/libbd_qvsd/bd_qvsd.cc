// The "qvsd" driver: every slot is one or a few client calls on the device's own connection. Its
// record declares that hashing, byte counting, pattern writes and chained I/O run on the serving
// instance (BD_CAP_REMOTE_JOBS): the block layer sends their codes down, with absolute offsets.
// It also declares that it takes any bytes (BD_CAP_BYTE_UNITS): a write that the remote sectors
// do not cover whole goes to the server as it is, whose own sector layer reads, patches and
// writes them back in the order of every writer there, local ones and other remote ones alike.
// The device names its storage as the server does, with the server's kernel (BD_CTL_IDENT).
#include "libbd_qvsd/bd_qvsd.h"

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libblock/bd.h"
#include "libblock/bd_order.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/string/str_url.h"
#include "libqvsd_cli/sd_client.h"

namespace {

constexpr const char* kTag = "block2";

struct bd_qvsd_priv {
  qvsd_cli_ctx* conn;
  qvsd_cli_file* file;
  os_file_info info;  // as read at open: the type and model stay these
  bd_ident ident;     // the storage as the server names it (named set), read at open
  bool named;
  bool writable;      // opened for writing: its close must be confirmed by the server
};

bd_qvsd_priv* priv_of(void* p) { return static_cast<bd_qvsd_priv*>(p); }

// The URL as log lines show it.
struct shown_url {
  explicit shown_url(const char* url) { url_safe_fmt(url, text); }
  char text[URL_BUF_SIZE];
};

int bdrv_qvsd_probe(const char* url, uint32_t, void*) {
  if (url == nullptr) return -1;
  return strncasecmp(url, "qvp://", 6) == 0 || strncasecmp(url, "qvps://", 7) == 0 ? 0 : -1;
}

// The identity of the storage the server opened (st, as its order names it, with the mark it
// gives the very file or disk). A storage has one name on a host whatever serves it. Where the
// server runs on this very kernel (it answers this kernel's boot id, from whatever network
// namespace), its answer is the name a local open gives: device and inode numbers are the
// kernel's, so a local open of the same file or device orders with it and a failed RAID member
// stays failed whichever route names it; served_here marks a server that is this very process. A
// storage of another kernel is named by a digest of that kernel's id and the answer, which every
// server of that kernel and every start of one give alike, and no other kernel gives (a machine
// cloned from that one has another boot id); that kernel is its namer, so two of its storages
// are told apart, but not one of them from a name this kernel gives (the same file may be
// reached both ways). A server that answers no kernel is named with the host and port of its
// URL, which its restarts keep, never with its own id, which they do not. False where the
// server named nothing (a server before the answer, a storage it cannot name): the layer then
// names the device by its URL.
bool storage_ident(const qvsd_cli_ctx* conn, int named, const qvsd_cli_storage& st, bd_ident* out) {
  if (named != 1 || st.kind > BD_IDENT_NAME) return false;
  const bool here = conn->srv_id[0] != '\0' && strcmp(conn->srv_id, bd_self_id()) == 0;
  const char* kernel = bd_kernel_id();
  const bool this_kernel =
      conn->boot_id[0] != '\0' && kernel[0] != '\0' && strcmp(conn->boot_id, kernel) == 0;
  const bd_ident answer{st.kind, st.a, st.b, st.mark};
  if (here || this_kernel) {
    *out = answer;
    out->namer = st.kind == BD_IDENT_FILE || st.kind == BD_IDENT_BDEV ? BD_NAMER_HERE : 0;
    out->served_here = here;
    return true;
  }
  if (st.kind == BD_IDENT_NONE) {
    *out = bd_ident{BD_IDENT_NONE, 0, 0};
    return true;
  }
  *out = bd_ident_served(conn->boot_id, conn->host, static_cast<unsigned>(conn->port), answer);
  return true;
}

void* bdrv_qvsd_open(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  auto* hook = static_cast<net_abort_hook*>(arg->arg);
  qvsd_cli_ctx* conn = qvsd_cli_connect(url, hook, &dev->errp);
  if (conn == nullptr) {
    LOGD(kTag, "qvsd_cli_connect [%s] failed\n", shown_url(url).text);
    return nullptr;
  }
  std::unique_ptr<char[]> path(new (std::nothrow) char[4096]);
  // A URL without a path (the layer's query may have brought a bare "/") names no disk.
  if (!path || url_get_path(url, path.get(), 4096) != 0 || strcmp(path.get(), "/") == 0) {
    LOGD(kTag, "url_get_path [%s] failed\n", shown_url(url).text);
    if (path) {
      ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "no path in the url");
    } else {
      ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    }
    (void)qvsd_cli_exit(conn);
    return nullptr;
  }
  qvsd_cli_file* file = qvsd_cli_open(conn, path.get(), arg->flags);
  if (file == nullptr) {
    LOGD(kTag, "qvsd_cli_open [%s] oflag=0x%x error: %s\n", shown_url(url).text, arg->flags,
         qvsd_cli_get_last_error(conn));
    (void)qvsd_cli_exit(conn);
    return nullptr;
  }
  os_file_info info{};
  qvsd_cli_storage st{};
  const int named = qvsd_cli_finfo_storage(file, &info, &st);
  if (named < 0) {
    LOGD(kTag, "qvsd_cli_ioctl get_info error: %s\n", qvsd_cli_get_last_error(conn));
    (void)qvsd_cli_close(file);
    (void)qvsd_cli_exit(conn);
    return nullptr;
  }
  auto* p = static_cast<bd_qvsd_priv*>(os_malloc0(sizeof(bd_qvsd_priv)));
  if (p == nullptr) {
    ERRP_SET(&dev->errp, VERR_NO_MEMORY, nullptr);
    (void)qvsd_cli_close(file);
    (void)qvsd_cli_exit(conn);
    return nullptr;
  }
  p->conn = conn;
  p->file = file;
  p->info = info;
  p->info.model[sizeof(p->info.model) - 1] = '\0';
  p->named = storage_ident(conn, named, st, &p->ident);
  p->writable = (arg->flags & (OS_PF_WO | OS_PF_RW)) != 0;
  dev->size = info.size;
  dev->kind = info.type;
  // Set only when the URL's "sector_size" left it open (0).
  if (dev->sector_size == 0) dev->sector_size = static_cast<int32_t>(info.sector_size);
  dev->positioned = 1;
  return p;
}

// The server's close of its handle is where what it acknowledged meets its storage (it flushes a
// device it wrote): its failure is the device's close's. A writable device whose connection is
// gone cannot have its close confirmed, and says so; a read-only one has nothing to confirm, and
// a close that finds its connection gone (before or in its request) is no failure of it.
int bdrv_qvsd_close(void* priv) {
  bd_qvsd_priv* p = priv_of(priv);
  if (p == nullptr) return 0;
  const bool unconfirmed = p->writable && !qvsd_cli_connected(p->conn);
  int rc = qvsd_cli_close(p->file);
  if (rc != 0 && !p->writable && !qvsd_cli_connected(p->conn)) rc = 0;
  if (rc == 0 && unconfirmed) {
    ERRP_SET(p->conn->errp, VERR_NET_NOT_CONNECTED,
             "the connection to the serving instance is gone: its close of what it acknowledged "
             "is not confirmed");
    rc = -1;
  }
  (void)qvsd_cli_exit(p->conn);
  os_free(p);
  return rc;
}

// The client calls take any negative offset as "at the kept position": only the layer's -1 may
// mean that, so any other negative offset is refused before it reaches them.
bool bad_offset(bd_dev* dev, int64_t off) {
  if (off >= -1) return false;
  ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "offset=%lld is not a device offset",
           static_cast<long long>(off));
  return true;
}

int64_t bdrv_qvsd_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  if (bad_offset(dev, off)) return -1;
  return qvsd_cli_pread(priv_of(priv)->file, buf, static_cast<int64_t>(len), off);
}

int64_t bdrv_qvsd_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  if (bad_offset(dev, off)) return -1;
  return qvsd_cli_pwrite(priv_of(priv)->file, buf, static_cast<int64_t>(len), off);
}

// One packed block: buf holds 2 * len bytes.
int64_t bdrv_qvsd_readz(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len,
                        uint32_t* out) {
  if (bad_offset(dev, off)) return -1;
  if (len > INT32_MAX / 2) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "len=%zu too large", len);
    return -1;
  }
  int packed = 0;
  const int64_t r =
      qvsd_cli_preadz(priv_of(priv)->file, buf, static_cast<int>(len), &packed, off);
  if (r >= 0 && out != nullptr) *out = static_cast<uint32_t>(packed);
  return r;
}

int64_t bdrv_qvsd_writez(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len,
                         uint32_t zlen) {
  if (bad_offset(dev, off)) return -1;
  if (len > INT32_MAX || zlen > INT32_MAX) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "len=%zu too large", len);
    return -1;
  }
  return qvsd_cli_pwritez(priv_of(priv)->file, buf, static_cast<int>(len),
                          static_cast<int>(zlen), off);
}

int64_t bdrv_qvsd_size(bd_dev*, void* priv) { return qvsd_cli_size(priv_of(priv)->file); }

int64_t bad_buffer(bd_dev* dev) {
  ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "buffer too small");
  return -1;
}

int64_t bdrv_qvsd_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  bd_qvsd_priv* p = priv_of(priv);
  switch (code) {
    case BD_CTL_SYNC:
      return qvsd_cli_fsync(p->file) == 0 ? 0 : -1;
    case BD_CTL_SET_POS: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) return bad_buffer(dev);
      return qvsd_cli_seek(p->file, *v, 0) < 0 ? -1 : 0;
    }
    case BD_CTL_SEEK: {
      auto* a = arg_of<bd_seek_arg>(buf, len);
      if (a == nullptr) return bad_buffer(dev);
      a->result = qvsd_cli_seek(p->file, a->offset, a->whence);
      return a->result < 0 ? -1 : 0;
    }
    case BD_CTL_TRUNCATE: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) return bad_buffer(dev);
      if (qvsd_cli_ftruncate(p->file, *v) != 0) return -1;
      dev->size = *v;
      return 0;
    }
    case BD_CTL_FINISH:
      return 0;
    case BD_CTL_ZKIND: {
      auto* v = arg_of<uint32_t>(buf, len);
      if (v == nullptr) return bad_buffer(dev);
      *v = static_cast<uint32_t>(qvsd_cli_get_pack_type(p->file));
      return 0;
    }
    case BD_CTL_IS_FILE: {
      auto* v = arg_of<uint32_t>(buf, len);
      if (v == nullptr) return bad_buffer(dev);
      *v = qvsd_cli_log_path_supported(p->conn) != 0 ? 1 : 0;
      return 0;
    }
    case BD_CTL_FILE_INFO: {
      auto* fi = arg_of<os_file_info>(buf, len);
      if (fi == nullptr) return bad_buffer(dev);
      // One fresh record gives the server's current size and position; the type and model
      // stay those of the open. The sector size is the layer's to fill.
      os_file_info now{};
      if (qvsd_cli_finfo(p->file, &now) != 0) return -1;
      fi->type = p->info.type;
      fi->size = now.size;
      fi->offset = now.offset;
      memcpy(fi->model, p->info.model, sizeof(fi->model));
      return 0;
    }
    case BD_CTL_CHAIN_READ:
    case BD_CTL_CHAIN_WRITE: {
      auto* a = arg_of<bd_chain_arg>(buf, len);
      if (a == nullptr) return bad_buffer(dev);
      return code == BD_CTL_CHAIN_READ
                 ? qvsd_cli_chain_read(p->file, a->list, a->lbs, a->buf, a->size)
                 : qvsd_cli_chain_write(p->file, a->list, a->lbs, a->buf, a->size);
    }
    case BD_CTL_PWRITEX: {
      auto* a = arg_of<bd_pwritex_arg>(buf, len);
      if (a == nullptr) return bad_buffer(dev);
      return qvsd_cli_pwritex(p->file, a->fill, a->length, a->offset);
    }
    case BD_CTL_PWRITEX_INIT: {
      auto* a = arg_of<bd_pwritex_arg>(buf, len);
      if (a == nullptr || a->offset <= 0 || a->offset > UINT32_MAX) return bad_buffer(dev);
      return qvsd_cli_pwritex_init(p->file, a->fill, static_cast<uint32_t>(a->offset));
    }
    case BD_CTL_HASH_OPEN: {
      auto* a = arg_of<bd_hash_param>(buf, len);
      if (a == nullptr) return bad_buffer(dev);
      // The pool byte travels as a signed byte read as a number.
      return qvsd_cli_hash_init(p->file, a->flags, a->block_size,
                                static_cast<int8_t>(a->pool_mode),
                                static_cast<const char*>(a->remote));
    }
    case BD_CTL_COUNT_OPEN: {
      auto* a = arg_of<bd_count_param>(buf, len);
      if (a == nullptr || a->block_size > UINT32_MAX) return bad_buffer(dev);
      return qvsd_cli_bcount_init(p->file, 0, static_cast<uint32_t>(a->block_size),
                                  static_cast<int8_t>(a->pool_mode),
                                  static_cast<const char*>(a->remote));
    }
    case BD_CTL_HASH_CAL:
    case BD_CTL_COUNT_CAL: {
      auto* a = arg_of<bd_remote_cal>(buf, len);
      if (a == nullptr || a->length < 0 || a->length > UINT32_MAX || a->size > INT32_MAX)
        return bad_buffer(dev);
      const auto n = static_cast<uint32_t>(a->length);
      const int size = static_cast<int>(a->size);
      return code == BD_CTL_HASH_CAL ? qvsd_cli_hash_cal(p->file, a->offset, n, a->buf, size)
                              : qvsd_cli_bcount_cal(p->file, a->offset, n, a->buf, size);
    }
    case BD_CTL_HASH_FINAL: {
      auto* a = arg_of<bd_remote_cal>(buf, len);
      if (a == nullptr || a->size > INT32_MAX) return bad_buffer(dev);
      return qvsd_cli_hash_get(p->file, static_cast<uint32_t>(a->offset), a->buf,
                               static_cast<int>(a->size));
    }
    case BD_CTL_HASH_BLOCKS: {
      auto* a = arg_of<bd_remote_cal>(buf, len);
      if (a == nullptr || a->size > INT32_MAX) return bad_buffer(dev);
      return qvsd_cli_hash_get2(p->file, a->buf, static_cast<int>(a->size));
    }
    case BD_CTL_WRITE_CHECK:
      // The serving instance checks each write it receives; nothing more to check here.
      return 0;
    case BD_CTL_LIMITS:
      // Nor does it ask more of a request than the serving instance's own stack does.
      return 0;
    case BD_CTL_IDENT: {
      auto* v = arg_of<bd_ident>(buf, len);
      if (v == nullptr) return bad_buffer(dev);
      if (!p->named) return -1;
      *v = p->ident;
      return 0;
    }
    case BD_CTL_HASH_ALGS: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) return bad_buffer(dev);
      uint64_t mask = 0;
      if (qvsd_cli_hash_support_flags(p->file, &mask) != 0) return -1;
      *v = static_cast<int64_t>(mask);
      return 0;
    }
    default:
      ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
      LOGE(kTag, "invliad cmd_code=%d\n", code);
      return -1;
  }
}

void bdrv_qvsd_exit() { qvsd_cli_lib_exit(); }

const bd_drv kDrv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_QVSD,
    .user = nullptr,
    .name = "qvsd",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = BD_CAP_REMOTE_JOBS | BD_CAP_EXTENDS | BD_CAP_BYTE_UNITS,
    .probe = bdrv_qvsd_probe,
    .open = bdrv_qvsd_open,
    .close = bdrv_qvsd_close,
    .read = bdrv_qvsd_read,
    .bdrv_readz = bdrv_qvsd_readz,
    .write = bdrv_qvsd_write,
    .bdrv_writez = bdrv_qvsd_writez,
    .size = bdrv_qvsd_size,
    .ioctl = bdrv_qvsd_ioctl,
    .exit = bdrv_qvsd_exit,
};

}  // namespace

const bd_drv* bdrv_qvsd_register() {
  (void)qvsd_cli_init();
  return &kDrv;
}

int bd_qvsd_init(pl_errp* errp) {
  static bool done = false;
  if (done) return 0;
  (void)libblock_init();
  done = true;
  return bd_drv_register(bdrv_qvsd_register(), errp);
}
