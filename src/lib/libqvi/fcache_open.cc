// The write cache's open: the base (the level below the cache layer, or a device the cache opens
// itself from a project's raw_file), the cache path, the cache file with its header and table or
// a memory cache, and the project written beside a cache the URL option made. Every file the
// cache opens on a client's behalf goes through the opener's checks.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libbd_image/bd_image.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_file_full.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_var.h"
#include "libqvcli/client.h"
#include "libqvi/fcache.h"
#include "libqvi/internal/fcache_ctx.h"
#include "libqvi/internal/qvi_priv.h"

namespace qv::fcache {
namespace {

// The cache path of a cache text (not "memory"): expanded, or the default name; cleaned; joined
// to the project's directory or the default write-cache directory when relative.
bool cache_path(const libfcache_param* p, const std::string& proj_dir, std::string* out) {
  constexpr size_t kSize = 4096;
  std::string text(kSize, '\0');
  char* buf = text.data();
  if (p->cache[0] != '\0') {
    if (str_expand_pct_vars_buf(p->cache, buf, kSize) == nullptr) buf[0] = '\0';
  } else {
    LOGD(QVI_TAG, "cache_file= use default\n");
    const char* name = p->proj_url != nullptr ? p->base : p->path;
    if (fcache_default_name(name != nullptr ? name : "", buf, kSize) != 0) buf[0] = '\0';
  }
  (void)path_clean(buf);
  LOGD(QVI_TAG, "cache_file_2=[%s]\n", buf);
  if (buf[0] == '\0') {
    ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "empty cache path");
    return false;
  }
  if (path_is_absolute(buf)) {
    *out = buf;
    return true;
  }
  std::string dir;
  if (p->proj_url != nullptr) {
    dir = proj_dir;
  } else {
    std::string t(kSize, '\0');
    // An empty QV_CACHE counts as unset, so a relative name never lands in "/".
    if (qv_conf_get_cache_dir(t.data(), kSize) != 0) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "no write-cache directory");
      return false;
    }
    LOGD(QVI_TAG, "t_path=[%s]\n", t.c_str());
    dir = t.c_str();
  }
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string joined = dir + buf;
  if (joined.size() >= kSize) {
    ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "cache path too long");
    return false;
  }
  std::memcpy(buf, joined.c_str(), joined.size() + 1);
  (void)path_clean(buf);
  *out = buf;
  return true;
}

// Charges and makes a file cache's table for the header in c->head (and a writable cache's
// one-block buffer) before the table is read or the file is made: the header, which may come
// from outside, names their size. 0, or -1 with the refusal in the record.
int take_table(libfcache_ctx* c) {
  c->count = fcache_block_count(c->head);
  if (c->count == 0 && c->head.size != 0) {
    ERRP_SET(c->errp, VERR_NO_MEMORY, "malloc blen=%llu alloc failed",
             static_cast<unsigned long long>(c->head.size));
    return -1;
  }
  // The buffer holds one block of the base, which is never longer than the base.
  const uint64_t buf = c->read_only ? 0 : std::min<uint64_t>(c->head.block_size, c->head.size);
  if (c->table_hold.grow(c->count * 8 + buf, c->errp) != 0) return -1;
  c->table.resize(c->count, 0);
  if (!c->read_only) {
    c->buf.reset(new (std::nothrow) uint8_t[buf]);
    if (!c->buf) {
      ERRP_SET(c->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
  }
  return 0;
}

// Reads an existing cache file's header and table: the table is read into its own place and
// turned into file places there.
int load_file(libfcache_ctx* c, int64_t file_size) {
  uint8_t h[FCACHE_HEAD_SIZE];
  const int64_t r = os_file_pread_full(c->file, h, sizeof h, 0);
  if (r < 0) {
    set_os_error(c->errp, errno, "read", c->name.c_str());
    return -1;
  }
  if (fcache_head_parse(h, static_cast<size_t>(r), c->name.c_str(), c->head.size, &c->head,
                        c->errp) != 0) {
    return -1;
  }
  LOGD(QVI_TAG, "endian=%d\n", c->head.order);
  // The table lies in the file: a header cannot make the open hold a table the file has no
  // bytes for (its block size, with the base's size, names the table's length).
  const uint64_t count = fcache_block_count(c->head);
  if (count != 0 && static_cast<uint64_t>(file_size) - FCACHE_HEAD_SIZE < count * 8) {
    ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->name.c_str());
    return -1;
  }
  if (take_table(c) != 0) return -1;
  const int64_t t =
      os_file_pread_full(c->file, c->table.data(), c->count * 8, FCACHE_HEAD_SIZE);
  if (t < 0) {
    set_os_error(c->errp, errno, "read", c->name.c_str());
    return -1;
  }
  uint64_t cached = 0;
  if (fcache_table_places(c->head, c->table.data(), c->count, static_cast<uint64_t>(t),
                          static_cast<uint64_t>(file_size), c->name.c_str(), &cached,
                          c->errp) != 0) {
    return -1;
  }
  // The check that no two blocks share bytes sorts a copy of the places: charged while it lives.
  {
    mem_hold copy(c->account);
    if (copy.grow(cached * 8, c->errp) != 0) return -1;
    if (fcache_table_apart(c->head, c->table.data(), c->count, cached, c->name.c_str(),
                           c->errp) != 0) {
      return -1;
    }
  }
  c->file_end = static_cast<uint64_t>(file_size);
  return 0;
}

// Opens the cache file (or finds it missing) and gives the handle its header and table.
int open_cache_file(libfcache_ctx* c, const libfcache_param* p, const std::string& path) {
  c->name = path;
  LOGD(QVI_TAG, "cache_file_real=[%s]\n", path.c_str());
  if (os_is_dir(path.c_str()) == 1) {
    LOGE(QVI_TAG, "cache_file=[%s] is_dir\n", path.c_str());
    ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "cache_file=[%s] is a directory", path.c_str());
    return -1;
  }
  const bool writable = (p->flags & (OS_PF_WO | OS_PF_RW)) != 0;
  os_stat_info st{};
  const bool exists = os_stat(path.c_str(), &st) == 0;
  uint32_t of = 0;
  if (writable) {
    of = OS_PF_RW | (exists ? 0u : static_cast<uint32_t>(OS_PF_CREAT));
  } else {
    c->read_only = 1;
    if (!exists) return take_table(c);  // nothing cached yet: every read goes to the base
    of = OS_PF_RO | OS_PF_SHWRIT;
  }
  // A new cache's table is charged before its file is made.
  if (!exists && take_table(c) != 0) return -1;
  // The path is checked (write for what is created, read for what is opened) before any
  // directory above it is made.
  if (!exists && p->opener != nullptr && p->opener->has_caller &&
      p->opener->caller.path_check != nullptr &&
      p->opener->caller.path_check(p->opener->caller.check_user, path.c_str(), of, 1, p->errp) !=
          0) {
    return -1;
  }
  if (!exists) (void)os_mkdir_parent(path.c_str());
  c->file = bd_image_file_open(const_cast<bd_image_opener*>(p->opener), path.c_str(), of, p->errp);
  if (c->file == nullptr) {
    const int eno = errno;
    LOGE(QVI_TAG, "os_file_open url=%s oflag=0x%x error: %s\n", path.c_str(), of,
         os_errno_msg(eno));
    ERRP_SET(p->errp, os_verr_get(eno), "open %s failed [%s]", path.c_str(), os_errno_msg(eno));
    return -1;
  }
  // One writer at a time: a second would write a fresh header and table over the first's and
  // take the same places for its blocks. The lock belongs to this open file description, so it
  // holds against other handles of this process too and goes with the close; read-only opens
  // take none and read alongside the writer.
  if (writable &&
      !os_file_flock(c->file, OS_FILE_LOCK_EXCLUSIVE | OS_FILE_LOCK_NOWAIT, 0, 0)) {
    const int eno = errno;
    if (eno == EAGAIN || eno == EACCES) {
      ERRP_SET(p->errp, VERR_SHARING_VIOLATION,
               "the cache file [%s] is open for writing by another handle", path.c_str());
    } else {
      set_os_error(p->errp, eno, "lock", path.c_str());
    }
    return -1;
  }
  const int64_t fsize = os_file_size(c->file);
  if (fsize < 0) {
    set_os_error(p->errp, errno, "size of", path.c_str());
    return -1;
  }
  if (fsize == 0) {
    c->is_new = 1;
    return exists ? take_table(c) : 0;
  }
  return load_file(c, fsize);
}

// Whether a URL's query names a volume cipher (a non-empty "alg"); a text without "?" has no
// query unless it is a query itself.
bool names_cipher(const char* text, bool is_query) {
  if (!is_query && std::strchr(text, '?') == nullptr) return false;
  char alg[64];
  url_get_query_val(text, "alg", "", alg, sizeof alg);
  return alg[0] != '\0';
}

// The project URL's query without the options the project's device takes for itself (its
// layers' and its open flags: bd_url_del_stack_keys), appended to the base's URL. 0, or -1 when
// it does not fit.
int append_project_query(char* url, const char* query) {
  if (query[0] == '\0') return 0;
  qvi_url q;
  if (!q.set((std::string("?") + query).c_str()) || bd_url_del_stack_keys(q.get(), nullptr) != 0) {
    return -1;
  }
  return q.get()[0] == '?' ? url_append_query(url, q.get() + 1) : 0;
}

// 1-3 of a cache that opens its own base (a project's raw_file): the base URL without the
// options that belong to the outer device (those of its stack's layers, the open flags); the
// base opened read-only, its size and sector size. 0, or -1 with the record filled.
// A volume key is deciphered exactly once. One on the project's URL (or on a device URL that
// carries the cache) is the outer device's: the base keeps the ciphertext, and so does the
// cache. One that a project's raw_file names is the base's own: the base deciphers, the cache
// holds the plain volume. Both at once are refused: a second key would decipher the volume
// twice, and the same key in both places would leave the cache's form depending on the URL.
int open_base(libfcache_ctx* c, const libfcache_param* p, const bd_caller* caller, bool confined,
              std::string* proj_dir_out, int64_t* size, int64_t* sector) {
  std::string& proj_dir = *proj_dir_out;
  qvi_url url;
  if (!url.ok()) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  if (p->proj_url != nullptr) {
    if (!qv::qvi_project_dir(p->proj_url, &proj_dir)) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "no project path in the url");
      return -1;
    }
    std::string base = p->base;
    if (!url_or_abs_path(p->base)) base = proj_dir + base;
    // The base and the query may carry a volume key or a password: shown masked.
    qvi_url shown_base;
    qvi_url shown_query;
    if (shown_base.ok() && shown_query.ok()) {
      LOGD(QVI_TAG, "raw_file=[%s] param=[%s]\n", url_safe_fmt(p->base, shown_base.get()),
           url_safe_line(p->proj_query, shown_query.get()));
    }
    const bool raw_keyed = names_cipher(p->base, false);
    if (raw_keyed && names_cipher(p->proj_query, true)) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER,
               "the project's raw_file names a volume key and so does its URL: give the key in "
               "one place");
      return -1;
    }
    if (!url.set(base.c_str())) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "base url too long");
      return -1;
    }
    if (bd_url_del_stack_keys(url.get(), raw_keyed ? "cipher" : nullptr) != 0 ||
        append_project_query(url.get(), p->proj_query) != 0) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "base url too long");
      return -1;
    }
    // For a user with path rules a project names only what lies beneath its own directory.
    if (confined && !qv::qvi_beneath(proj_dir, base)) {
      qvi_url shown_base;
      ERRP_SET(p->errp, VERR_ACCESS_DENIED, "raw_file [%s] lies outside the project's directory",
               shown_base.ok() ? url_safe_fmt(p->base, shown_base.get()) : "");
      return -1;
    }
  } else {
    if (!url.set(p->base) || bd_url_del_stack_keys(url.get(), nullptr) != 0) {
      ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "base url too long");
      return -1;
    }
  }
  // Off the stack, like every text this open keeps while the base opens: the base may be a
  // project of its own.
  qvi_url shown;
  if (!shown.ok()) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  LOGD(QVI_TAG, "url=[%s]\n", url_safe_fmt(url.get(), shown.get()));

  // 3: the base, read-only whatever the device's flags.
  const uint32_t bflags = (p->flags & ~OS_PF_ACCESS_BITS) | OS_PF_RO;
  if (caller != nullptr && caller->path_check != nullptr &&
      caller->path_check(caller->check_user, url.get(), OS_PF_RO, 1, p->errp) != 0) {
    return -1;
  }
  c->base.dev = bd_open2s(url.get(), bflags, caller, p->errp);
  if (c->base.dev == nullptr) {
    LOGE(QVI_TAG, "bd_open2s url=%s oflag=0x%x error: %s\n", shown.get(), bflags,
         errp_get_msg(p->errp));
    return -1;
  }
  const int64_t bsize = bd_size(c->base.dev);
  const int64_t bsec = bd_sector_size(c->base.dev);
  if (bsize < 0 || bsec <= 0) {
    bd_vperror(c->base.dev, p->errp);
    return -1;
  }
  *size = bsize;
  *sector = bsec;
  return 0;
}

// A memory cache's block table (charged) and its place among the ledger's reclaimers; the room
// under its bound that an existing cache file's blocks take. 0, or -1 with the refusal in errp.
int take_blocks(libfcache_ctx* c, pl_errp* errp) REQUIRES(c->mu) {
  if (!c->memory) {
    // What an existing cache file holds counts towards its bound.
    for (uint64_t place : c->table) c->used += place != 0 ? c->head.block_size : 0;
    return 0;
  }
  c->count = fcache_block_count(c->head);
  if (c->count == 0 && c->head.size != 0) {
    ERRP_SET(errp, VERR_NO_MEMORY, "malloc blen=%llu alloc failed",
             static_cast<unsigned long long>(c->head.size));
    return -1;
  }
  const uint64_t table = c->count * (sizeof(std::unique_ptr<uint8_t[]>) + 1);
  if (c->table_hold.grow(table, errp) != 0) return -1;
  c->blocks.resize(c->count);
  c->read_in.resize(c->count, 0);
  // Its read-in blocks give way to whatever charge of the ledger needs their room.
  if (c->wcache_read) join_ledger(c);
  return 0;
}

libfcache_ctx* open_imp(const libfcache_param* p) {
  LOGD(QVI_TAG, "==>\n");
  auto c = std::make_unique<libfcache_ctx>();
  c->errp = p->errp;
  c->wcache_read = p->wcache_read;
  const bd_caller* caller =
      p->opener != nullptr && p->opener->has_caller ? &p->opener->caller : nullptr;
  // The table and the blocks are held on the opener's behalf.
  c->account = bd_image_mem(p->opener);
  c->table_hold.set_account(c->account);
  const bool confined = caller != nullptr && caller->open_file != nullptr;

  std::string proj_dir;
  int64_t bsize = 0;
  int64_t bsec = 0;
  if (p->lower != nullptr) {
    // The cache layer: the base is the level below it, opened by the device's own open.
    c->base.dev = p->dev;
    c->base.node = *p->lower;
    bsize = c->base.node.drv->size(p->dev, c->base.node.priv);
    bsec = bd_sector_size_valid(p->dev->sector_size) ? p->dev->sector_size : 512;
    if (bsize < 0) return nullptr;
  } else if (open_base(c.get(), p, caller, confined, &proj_dir, &bsize, &bsec) != 0) {
    return nullptr;
  }
  // 4-7: the cache.
  LOGD(QVI_TAG, "cache_file=[%s]\n", p->cache);
  c->head = fcache_head{{'Q', 'V', 'I', '0'}, 1, 0, static_cast<uint32_t>(bsec),
                        FCACHE_BLOCK_SIZE, static_cast<uint64_t>(bsize), 0};
  if (std::strcmp(p->cache, "memory") == 0) {
    c->memory = 1;
    c->is_new = 1;
    c->name = "memory";
  } else {
    std::string path;
    if (!cache_path(p, proj_dir, &path)) return nullptr;
    if (confined && p->proj_url != nullptr && !qv::qvi_beneath(proj_dir, path)) {
      ERRP_SET(p->errp, VERR_ACCESS_DENIED,
               "cache_file [%s] lies outside the project's directory", path.c_str());
      return nullptr;
    }
    if (open_cache_file(c.get(), p, path) != 0) return nullptr;
    // 5: the project beside a cache the URL option made, so the state can be reopened; never
    // for a read-only open.
    if (p->proj_url == nullptr && !c->read_only) {
      qvi_url raw;
      const bool ok = raw.ok() && raw.set(p->path != nullptr ? p->path : p->base) &&
                      bd_url_del_stack_keys(raw.get(), nullptr) == 0;
      std::string proj = path;
      const size_t dot = proj.find_last_of('.');
      const size_t slash = proj.find_last_of('/');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        proj.resize(dot);
      }
      proj += ".qvi";
      const auto e = std::make_unique<pl_errp>();
      if (!ok ||
          qvi_write_project(proj.c_str(), raw.get(), path.c_str(), p->opener, e.get()) != 0) {
        LOGE(QVI_TAG, "qvi_create_wcache_proj error: %s\n", errp_get_msg(e.get()));
      }
    }
  }
  c->limit = fcache_bound(p->max_size);
  c->sectors_per_block = c->head.block_size / c->head.sector_size;
  {
    // Nothing else sees the handle before it joins the ledger, which it does holding its lock.
    libfcache_ctx* h = c.get();
    const qv::lock g(h->mu);
    if (take_blocks(h, p->errp) != 0) return nullptr;
  }
  LOGD(QVI_TAG, "cache_read=%d block_size=%d\n", c->wcache_read,
       static_cast<int>(c->head.block_size));
  return c.release();
}

}  // namespace
}  // namespace qv::fcache

libfcache_ctx* libfcache_open(const libfcache_param* p) {
  libfcache_ctx* c = pl_border<libfcache_ctx*>(nullptr, [&] { return qv::fcache::open_imp(p); });
  if (c == nullptr && p->errp != nullptr && p->errp->code == 0) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, nullptr);
  }
  return c;
}


uint64_t fcache_bound(uint64_t max_size) { return max_size != 0 ? max_size : FCACHE_UNBOUNDED; }

int fcache_default_name(const char* text, char* out, size_t size) {
  const uint32_t crc = hash_crc32(text, std::strlen(text), 0);
  const int n = std::snprintf(out, size, "%x.cache", crc);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}
