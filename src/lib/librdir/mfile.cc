// File-list jobs on their command thread.
#include "librdir/mfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <new>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tsv.h"
#include "libpal/tframe/cmder.h"
#include "librdir/internal/rdir_post.h"
#include "librdir/misc.h"

namespace {

constexpr const char* TAG = "rdir";
constexpr int kPostTimeoutMs = 1000;

const char* const kNames[] = {"",
                              "mfile_read_file_list",
                              "mfile_create_dir_list.",
                              "mfile_write_file_list",
                              "mfile_del_file_list",
                              "mfile_del_dir_files",
                              "mfile_del_dir_list",
                              "mfile_del_dir_dirs",
                              "mfile_init_sync_list",
                              "mfile_create_hardlink_list"};

// A strict copy: src cut to size - 1 bytes.
void copy_str(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

int os_status() { return os_verr_get(errno != 0 ? errno : EIO); }

// ---- Results ----

bool stopped(const libmfile_ctx* ctx) { return ctx->stop.load() != 0; }

// Queues one result item. While the client has not read, the thread waits here (never past a
// stop request): the queue's chunks, each counted with its overhead, never take more than its
// bound, however small the items.
void put(libmfile_ctx* ctx, const void* data, size_t len) {
  if (stopped(ctx)) return;
  ctx->queued.fetch_add(len);
  const auto stop = [](void* user) { return stopped(static_cast<libmfile_ctx*>(user)); };
  if (qbuf_write_wait(ctx->results, data, len, -1, stop, ctx) != 0) {
    ctx->queued.fetch_sub(len);
    if (!stopped(ctx)) LOGE(TAG, "qbuf_write_timeout failed\n");
  }
}

void put_text(libmfile_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put_text(libmfile_ctx* ctx, const char* fmt, ...) {
  char text[64];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n > 0) put(ctx, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : 0);
}

void put_end(libmfile_ctx* ctx) { put(ctx, "\n", 1); }

// ---- Paths ----

// A path built from the base and one escaped name: the path, and for an attribute name its NUL
// separated stream type and name; always ended by two NULs.
struct built {
  char p[LIBMFILE_PATH + 2];
  size_t len;  // bytes before the final NUL pair
  bool zz;     // an attribute name follows the path
  const char* stream() const { return p + strlen(p) + 1; }
};

// True when a "/" or "\" separated component of path is "..".
bool has_dotdot(const char* path) {
  const char* s = path;
  for (const char* p = path;; p++) {
    if (*p == '/' || *p == '\\' || *p == 0) {
      if (p - s == 2 && s[0] == '.' && s[1] == '.') return true;
      if (*p == 0) return false;
      s = p + 1;
    }
  }
}

// b = dir, "/" and the unescaped name (one leading separator of it dropped); an empty name gives
// dir with a trailing "/". 0, VERR_FILENAME_TOO_LONG for a result that is empty or does not fit,
// VERR_PERMISSION_DENIED for a ".." component.
int build(const char* dir, const char* ename, built* b) {
  b->p[0] = 0;
  b->len = 0;
  b->zz = false;
  char name[LIBMFILE_PATH + 2];
  size_t nlen = 1;
  if (ename != nullptr && ename[0] != 0) {
    (void)str_unescape_cstr_buf(ename, name, sizeof name, &nlen);
    if (nlen <= 1) return VERR_FILENAME_TOO_LONG;
  } else {
    name[0] = 0;
  }
  nlen -= 1;  // decoded bytes, NULs of an attribute name included
  const char* n = name;
  if (nlen > 0 && (n[0] == '/' || n[0] == '\\')) {
    n++;
    nlen--;
  }
  const size_t dlen = strlen(dir);
  const bool sep = dlen == 0 || (dir[dlen - 1] != '/' && dir[dlen - 1] != '\\');
  const size_t total = dlen + (sep ? 1 : 0) + nlen;
  if (total + 2 > LIBMFILE_PATH) return VERR_FILENAME_TOO_LONG;
  memcpy(b->p, dir, dlen);
  if (sep) b->p[dlen] = '/';
  memcpy(b->p + dlen + (sep ? 1 : 0), n, nlen);
  b->p[total] = 0;
  b->p[total + 1] = 0;
  b->len = total;
  b->zz = strlen(b->p) < total;
  if (has_dotdot(n)) return VERR_PERMISSION_DENIED;
  return 0;
}

// build() of a name of a list, whose attribute name (for a double-NUL name) must then pass the
// caller's check: 0, build()'s status, or the check's.
int build_name(libmfile_ctx* ctx, const char* ename, built* b) {
  const int st = build(ctx->base, ename, b);
  if (st != 0 || !b->zz || ctx->paths.stream == nullptr) return st;
  const size_t plen = strlen(b->p);
  pl_errp e{};
  if (ctx->paths.stream(ctx->paths.user, b->stream(), b->len - plen - 1, &e) == 0) return 0;
  return e.code != 0 ? e.code : VERR_PERMISSION_DENIED;
}

int fail_errp(pl_errp* errp) {
  const int eno = errno != 0 ? errno : EIO;
  ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_msg(eno));
  return -1;
}

// The job's own opens of a built path (no caller functions).
int plain_open(const char* path, int use, pl_errp* errp) {
  int fd = -1;
  switch (use) {
    case LIBMFILE_USE_WRITE:
      fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      break;
    case LIBMFILE_USE_DIR:
      fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      break;
    default:
      // A FIFO without a writer must not hold the job: opened without waiting, read as empty.
      fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) (void)fcntl(fd, F_SETFL, 0);
      break;
  }
  if (fd < 0) return fail_errp(errp);
  return fd;
}

int path_open(libmfile_ctx* ctx, const char* path, int use, pl_errp* errp) {
  errno = 0;
  if (ctx->paths.open != nullptr) return ctx->paths.open(ctx->paths.user, path, use, errp);
  return plain_open(path, use, errp);
}

// The built path opened as a file handle (an attribute stream for an attribute name).
os_file* open_file(libmfile_ctx* ctx, const built& b, bool write, pl_errp* errp) {
  const int use = write ? (b.zz ? LIBMFILE_USE_ATTR : LIBMFILE_USE_WRITE) : LIBMFILE_USE_READ;
  const int fd = path_open(ctx, b.p, use, errp);
  if (fd < 0) return nullptr;
  const uint32_t flags = write ? (OS_PF_WO | OS_PF_CREAT | OS_PF_TRUNC) : OS_PF_RO;
  errno = 0;
  os_file* f = b.zz ? os_file_open_stream_fd(fd, b.p, flags) : os_file_from_fd(fd, b.p, flags);
  if (f == nullptr) (void)fail_errp(errp);
  return f;
}

// A target owning its descriptor.
struct target {
  libmfile_target t{};
  size_t len = 0;  // bytes of t.path before its final NUL pair
  target() { t.fd = -1; }
  target(const target&) = delete;
  target& operator=(const target&) = delete;
  ~target() {
    if (t.fd >= 0) close(t.fd);
  }
};

// The built path made ready for a call on its last name; an attribute name is carried over
// behind the path. 0, or -1 with errp filled.
int name_of(libmfile_ctx* ctx, const built& b, target* out, pl_errp* errp) {
  libmfile_target& t = out->t;
  if (ctx->paths.name != nullptr) {
    errno = 0;
    if (ctx->paths.name(ctx->paths.user, b.p, &t, errp) != 0) return -1;
  } else {
    copy_str(t.path, sizeof t.path, b.p);
    copy_str(t.real, sizeof t.real, b.p);
  }
  size_t n = strlen(t.path);
  if (b.zz) {
    const size_t rest = b.len - strlen(b.p);  // NUL, type, NUL, name
    if (n + rest + 2 > sizeof t.path) {
      ERRP_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
      return -1;
    }
    memcpy(t.path + n, b.p + strlen(b.p), rest);
    n += rest;
  }
  if (n + 2 > sizeof t.path) {
    ERRP_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
    return -1;
  }
  t.path[n] = 0;
  t.path[n + 1] = 0;
  out->len = n;
  return 0;
}

// Every missing directory of path. With the caller's functions each directory is made as a
// name in its parent, so the walk stays where those functions allow it; failures are left to
// the calls that follow.
void mkdirs(libmfile_ctx* ctx, const char* path) {
  if (ctx->paths.name == nullptr) {
    (void)os_mkdirs(path);
    return;
  }
  built b{};
  const size_t n = strlen(path);
  if (n + 2 > sizeof b.p) return;
  for (size_t i = 1; i <= n; i++) {
    if (i < n && path[i] != '/') continue;
    memcpy(b.p, path, i);
    b.p[i] = 0;
    b.p[i + 1] = 0;
    b.len = i;
    pl_errp e{};
    target t;
    if (name_of(ctx, b, &t, &e) == 0) (void)os_mkdir2(t.t.path, 0777);
  }
}

// ---- Lists ----

// Splits the list at line feeds (empty lines kept); calls line(text) for each until it returns
// false or the job is stopped.
template <class Fn>
void each_line(libmfile_ctx* ctx, char* list, Fn line) {
  char* p = list;
  for (;;) {
    if (stopped(ctx)) return;
    char* nl = strchr(p, '\n');
    if (nl != nullptr) *nl = 0;
    if (!line(p)) return;
    if (nl == nullptr) return;
    p = nl + 1;
  }
}

// Command 1: one record per line.
void read_list(libmfile_ctx* ctx, char* list) {
  uint8_t* rec = ctx->buf;
  each_line(ctx, list, [&](char* line) {
    char* tab = strchr(line, '\t');
    if (tab == nullptr) {
      LOG_AT_FN("libmfile_read_list", LV_ERR, TAG, "invalid name_list\n");
      return false;
    }
    *tab = 0;
    const int64_t want = str_atoi(tab + 1);
    if (want < 0 || want > static_cast<int64_t>(ctx->max_mfile_size) - 4) {
      libmfile_read_set_err(rec, 1, VERR_INVALID_PARAMETER);
      put(ctx, rec, 8);
      return true;
    }
    built b{};
    const int st = build_name(ctx, line, &b);
    if (st != 0) {
      libmfile_read_set_err(rec, 1, st);
      put(ctx, rec, 8);
      return true;
    }
    pl_errp e{};
    os_file* f = open_file(ctx, b, false, &e);
    if (f == nullptr) {
      libmfile_read_set_err(rec, 1, e.code != 0 ? e.code : VERR_FILE_NOT_FOUND);
      put(ctx, rec, 8);
      return true;
    }
    int64_t got = 0;
    bool failed = false;
    while (got < want) {
      errno = 0;
      const int64_t n = os_file_read(f, rec + 4 + got, static_cast<size_t>(want - got));
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      got += n;
    }
    if (failed) {
      const int eno = errno != 0 ? errno : EIO;
      LOG_AT_FN("libmfile_read_list", LV_ERR, TAG, "o_read [%s] eno=%d error: %s\n", b.p, eno,
                strerror(eno));
      libmfile_read_set_err(rec, 0, os_verr_get(eno));
      (void)os_file_close(f);
      put(ctx, rec, 8);
      return true;
    }
    (void)os_file_close(f);
    if (libmfile_read_set_data_len_err(rec, static_cast<uint32_t>(got), 0, 0) != 0) {
      libmfile_read_set_err(rec, 0, VERR_INVALID_PARAMETER);
      got = 4;
    }
    put(ctx, rec, 4 + static_cast<size_t>(got));
    return true;
  });
}

// The attribute fields of commands 2 and 3 (after the name, and the link target for 3).
void fill_attr(os_file_attr* a, uint32_t type, uint32_t mode, uint32_t mode2, uint64_t ct,
               uint64_t wt, uint64_t at, uint32_t uid, uint32_t gid) {
  a->type = type;
  a->mode = mode;
  a->mode2 = mode2;
  a->ctime = static_cast<int64_t>(ct);
  a->mtime = static_cast<int64_t>(wt);
  a->atime = static_cast<int64_t>(at);
  a->uid = uid;
  a->gid = gid;
}

int attr_ok(libmfile_ctx* ctx, os_file_attr* a, pl_errp* e) {
  return ctx->paths.attr != nullptr ? ctx->paths.attr(ctx->paths.user, a, e) : 0;
}

// The parent directory of the built path, made when missing (only with the caller's functions:
// without them the OS call makes the parents itself).
void parents_of(libmfile_ctx* ctx, const built& b) {
  if (ctx->paths.name == nullptr) return;
  char dir[LIBMFILE_PATH];
  copy_str(dir, sizeof dir, b.p);
  char* slash = strrchr(dir, '/');
  if (slash == nullptr || slash == dir) return;
  *slash = 0;
  mkdirs(ctx, dir);
}

// Command 2: directories (and other objects) re-created from their attributes.
void create_dir_list(libmfile_ctx* ctx, char* list) {
  mkdirs(ctx, ctx->base);
  each_line(ctx, list, [&](char* line) {
    char* name = nullptr;
    uint32_t type = 0, mode = 0, mode2 = 0, uid = 0, gid = 0;
    uint64_t ct = 0, wt = 0, at = 0;
    const int n = str_scanf_sep_val(line, "\t", 0, "str|x32|x32|x32|x64|x64|x64|u32|u32", &name,
                                    &type, &mode, &mode2, &ct, &wt, &at, &uid, &gid);
    if (n != 9) {
      LOG_AT_FN("libmfile_create_dir", LV_ERR, TAG, "ret=%d error: ret!=9\n", n);
      return false;
    }
    os_file_attr a{};
    fill_attr(&a, type, mode, mode2, ct, wt, at, uid, gid);
    a.link_target = const_cast<char*>("");
    built b{};
    int st = build_name(ctx, name, &b);
    pl_errp e{};
    if (st == 0 && attr_ok(ctx, &a, &e) != 0) st = e.code;
    if (st == 0 && (a.type & OS_ST_LINK) != 0) st = VERR_PERMISSION_DENIED;  // no target here
    if (st == 0) {
      parents_of(ctx, b);
      target t;
      if (name_of(ctx, b, &t, &e) != 0) {
        st = e.code;
      } else {
        errno = 0;
        if (os_create_file_or_dir_zz(t.t.path, &a) != 0) {
          const int eno = errno != 0 ? errno : EIO;
          LOG_AT_FN("libmfile_create_dir", LV_ERR, TAG, "mkdirs %s eno=%d error: %s\n", b.p, eno,
                    strerror(eno));
          st = os_verr_get(eno);
        }
      }
    }
    put_text(ctx, "%d\t", st);
    return true;
  });
}

// Command 3: files written from base64 data, or objects re-created from their attributes.
void write_list(libmfile_ctx* ctx, char* list) {
  mkdirs(ctx, ctx->base);
  each_line(ctx, list, [&](char* line) {
    char *name = nullptr, *link = nullptr, *data = nullptr;
    uint32_t type = 0, mode = 0, mode2 = 0, uid = 0, gid = 0;
    uint64_t ct = 0, wt = 0, at = 0;
    const int n = str_scanf_sep_val(line, "\t", 0, "str|str|x32|x32|x32|x64|x64|x64|u32|u32|str",
                                    &name, &link, &type, &mode, &mode2, &ct, &wt, &at, &uid, &gid,
                                    &data);
    if (n != 11) {
      LOG_AT_FN("libmfile_write_list", LV_ERR, TAG, "ret=%d error: ret!=11\n", n);
      return false;
    }
    os_file_attr a{};
    fill_attr(&a, type, mode, mode2, ct, wt, at, uid, gid);
    int kind = 0;
    int64_t value = 0;
    built b{};
    pl_errp e{};
    const int st = build_name(ctx, name, &b);
    if (st != 0) {
      kind = 1;
      value = st;
    } else if (attr_ok(ctx, &a, &e) != 0) {
      kind = 1;
      value = e.code;
    } else if (data != nullptr && data[0] != 0) {
      const int dlen = str_base64_decode(data, ctx->buf, static_cast<size_t>(ctx->max_mfile_size));
      if (dlen <= 0) {
        LOG_AT_FN("libmfile_write_list", LV_ERR, TAG, "file_data base64 decode error\n");
        return false;
      }
      parents_of(ctx, b);
      os_file* f = open_file(ctx, b, true, &e);
      if (f == nullptr) {
        LOG_AT_FN("libmfile_create_write_file", LV_ERR, TAG, "o_open [%s] eno=%d error: %s\n", b.p,
                  e.code, errp_get_msg(&e));
        kind = 1;
        value = e.code;
      } else {
        int64_t done = 0;
        while (done < dlen) {
          errno = 0;
          const int64_t w = os_file_write(f, ctx->buf + done, static_cast<size_t>(dlen - done));
          if (w <= 0) break;
          done += w;
        }
        if (done < dlen) {
          const int eno = errno != 0 ? errno : EIO;
          LOG_AT_FN("libmfile_create_write_file", LV_ERR, TAG, "o_write [%s] eno=%d error: %s\n",
                    b.p, eno, strerror(eno));
          (void)os_file_close(f);
          kind = 2;
          value = os_verr_get(eno);
        } else {
          (void)os_file_close(f);
          target t;
          built plain = b;
          plain.zz = false;
          plain.len = strlen(plain.p);
          if (name_of(ctx, plain, &t, &e) != 0 || os_set_file_lstat(t.t.path, &a) != 0) {
            LOG_AT_FN("libmfile_create_write_file", LV_ERR, TAG, "[%s] set_stat err: %s\n", b.p,
                      e.code != 0 ? errp_get_msg(&e) : strerror(errno));
          }
          value = done;
        }
      }
    } else {
      char tgt[LIBMFILE_PATH];
      tgt[0] = 0;
      if (link != nullptr && link[0] != 0) (void)str_unescape_cstr_buf(link, tgt, sizeof tgt, nullptr);
      a.link_target = tgt;
      parents_of(ctx, b);
      target t;
      if (name_of(ctx, b, &t, &e) != 0) {
        kind = 1;
        value = e.code;
      } else if ((a.type & OS_ST_LINK) != 0 && ctx->paths.link_target != nullptr &&
                 ctx->paths.link_target(ctx->paths.user, &t.t, tgt, &e) != 0) {
        kind = 1;
        value = e.code;
      } else {
        errno = 0;
        if (os_create_file_or_dir_zz(t.t.path, &a) != 0) {
          kind = 1;
          value = os_status();
        }
      }
    }
    char text[48];
    const int tn = snprintf(text, sizeof text, "%d\t%d\n", kind, static_cast<int>(value));
    put(ctx, text, static_cast<size_t>(tn));
    return true;
  });
}

// Commands 4 and 6: names removed (a file or attribute, or a whole tree). An empty name would
// name the base itself: it is refused rather than acted on.
void del_list(libmfile_ctx* ctx, char* list, bool tree) {
  each_line(ctx, list, [&](char* line) {
    built b{};
    int st = line[0] == 0 ? VERR_INVALID_PARAMETER : build_name(ctx, line, &b);
    if (st == 0) {
      target t;
      pl_errp e{};
      if (name_of(ctx, b, &t, &e) != 0) {
        st = e.code;
      } else {
        errno = 0;
        const int r = tree ? os_remove_tree(t.t.path, ctx->force, 0)
                           : os_remove_zz(t.t.path, ctx->force, 0);
        if (r != 0) st = os_status();
      }
    }
    put_text(ctx, "%d\t", st);
    return true;
  });
}

// Commands 5 and 7: the files (5) or the directories (7) of the base removed.
void del_dir_items(libmfile_ctx* ctx, bool dirs) {
  pl_errp e{};
  const int fd = path_open(ctx, ctx->base, LIBMFILE_USE_DIR, &e);
  DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) {
      (void)fail_errp(&e);
      close(fd);
    }
    put_text(ctx, "D\t%d\t$", e.code != 0 ? e.code : VERR_FILE_NOT_FOUND);
    return;
  }
  put(ctx, "F\t", 2);
  while (!stopped(ctx)) {
    errno = 0;
    const dirent* de = readdir(d);
    if (de == nullptr) break;
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    bool is_dir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir != dirs) continue;
    int st = 0;
    built b{};
    const size_t blen = strlen(ctx->base), nlen = strlen(de->d_name);
    const bool sep = blen == 0 || ctx->base[blen - 1] != '/';
    if (blen + (sep ? 1 : 0) + nlen + 2 > LIBMFILE_PATH) {
      st = VERR_FILENAME_TOO_LONG;
    } else {
      memcpy(b.p, ctx->base, blen);
      if (sep) b.p[blen] = '/';
      memcpy(b.p + blen + (sep ? 1 : 0), de->d_name, nlen + 1);
      b.len = strlen(b.p);
      b.p[b.len + 1] = 0;
      target t;
      if (name_of(ctx, b, &t, &e) != 0) {
        st = e.code;
      } else {
        errno = 0;
        const int r = dirs ? os_remove_tree(t.t.path, ctx->force, 0)
                           : os_remove_zz(t.t.path, ctx->force, 0);
        if (r != 0) st = os_status();
      }
    }
    put_text(ctx, "%d\t", st);
  }
  closedir(d);
  put(ctx, "$", 1);
}

// Command 8: "D" removes a tree, "F" a file or attribute, "C" makes a directory with the job's
// mode and owner. An empty name would name the base itself: refused for "D" and "F".
void sync_init_list(libmfile_ctx* ctx, char* list) {
  each_line(ctx, list, [&](char* line) {
    const char act = line[0];
    if (act != 'D' && act != 'F' && act != 'C') {
      LOG_AT_FN("libmfile_sync_init_list", LV_ERR, TAG, "cmd=%c invalid\n", act != 0 ? act : ' ');
      return false;
    }
    const char* name = line[1] != 0 ? line + 2 : "";
    built b{};
    int st = (name[0] == 0 && act != 'C') ? VERR_INVALID_PARAMETER : build_name(ctx, name, &b);
    if (st == 0) {
      target t;
      pl_errp e{};
      if (act == 'C') parents_of(ctx, b);
      if (name_of(ctx, b, &t, &e) != 0) {
        st = e.code;
      } else {
        errno = 0;
        int r = 0;
        if (act == 'D') {
          r = os_remove_tree(t.t.path, ctx->force, 0);
        } else if (act == 'F') {
          r = os_remove_zz(t.t.path, ctx->force, 0);
        } else {
          r = os_mkdir3(t.t.path, ctx->dir_mode, ctx->uid, ctx->gid);
        }
        if (r != 0) st = os_status();
      }
    }
    put_text(ctx, "%d\t", st);
    return true;
  });
}

// Command 9: hard links "new<TAB>existing"; new names lie in the link directory under the base.
void hardlink_list(libmfile_ctx* ctx, char* list, const char* link_dir) {
  built ld{};
  int ld_st = build(ctx->base, link_dir, &ld);
  if (ld_st == 0 && ld.zz) ld_st = VERR_INVALID_PARAMETER;
  each_line(ctx, list, [&](char* line) {
    char* tab = strchr(line, '\t');
    if (tab == nullptr) {
      LOG_AT_FN("libmfile_create_hardlink_list", LV_ERR, TAG, "invalid name_list\n");
      return false;
    }
    *tab = 0;
    built old{}, neu{};
    int st = ld_st;
    if (st == 0) st = build(ctx->base, tab + 1, &old);
    if (st == 0) st = line[0] == 0 ? VERR_INVALID_PARAMETER : build(ld.p, line, &neu);
    if (st == 0 && (old.zz || neu.zz)) st = VERR_INVALID_PARAMETER;
    if (st == 0) {
      target to, tn;
      pl_errp e{};
      if (name_of(ctx, old, &to, &e) != 0 || name_of(ctx, neu, &tn, &e) != 0) {
        st = e.code;
      } else {
        errno = 0;
        if (os_remove(tn.t.path) != 0 && errno != ENOENT) {
          LOG_AT_FN("libmfile_create_hardlink_list", LV_VERB, TAG, "remove [%s] error: %s\n",
                    neu.p, strerror(errno));
        }
        errno = 0;
        if (os_link(to.t.path, tn.t.path) != 0) {
          const int eno = errno != 0 ? errno : EIO;
          LOG_AT_FN("libmfile_create_hardlink_list", LV_ERR, TAG,
                    "link [%s] <- [%s] eno=%d error: %s\n", old.p, neu.p, eno, strerror(eno));
          st = os_verr_get(eno);
        }
      }
    }
    put_text(ctx, "%d\t", st);
    return true;
  });
}

// A command run or dropped: its charge goes back.
void free_msg(void* user, uint64_t cost) { static_cast<libmfile_ctx*>(user)->mem.shrink(cost); }

// What the open charges: the record and the buffer.
uint64_t job_cost(int32_t size) { return MEM_JOB_BASE + static_cast<uint64_t>(size); }

// The command thread's message procedure: payload = directory, NUL, list, NUL.
void msg_proc(uint32_t id, void* payload, cmder_arg* arg) {
  auto* ctx = static_cast<libmfile_ctx*>(arg->user);
  if (id < 1 || id > 9) {
    LOG_AT_FN("cmder_msg_func", LV_ERR, TAG, "invalid cmd=%d\n", static_cast<int>(id));
    return;
  }
  if (stopped(ctx)) return;
  char empty[2] = {0, 0};
  char* dir = payload != nullptr ? static_cast<char*>(payload) : empty;
  char* list = dir + strlen(dir) + 1;
  char link_dir[LIBMFILE_PATH];
  link_dir[0] = 0;
  bool ok = true;
  if (dir[0] != 0) {
    if (id == LIBMFILE_HARDLINKS) {
      char second[LIBMFILE_PATH + 2];
      size_t n = 1;
      (void)str_unescape_cstr_buf(dir, second, sizeof second, &n);
      const size_t base_len = strlen(second);
      ok = n > 1 && base_len < sizeof ctx->base;
      if (ok) {
        memcpy(ctx->base, second, base_len + 1);
        if (base_len + 1 < n - 1) copy_str(link_dir, sizeof link_dir, second + base_len + 1);
      }
    } else {
      ok = strlen(dir) < sizeof ctx->base;
      if (ok) memcpy(ctx->base, dir, strlen(dir) + 1);
    }
    if (!ok) LOG_AT_FN("cmder_msg_func", LV_ERR, TAG, "cmd=%u dir too long\n", id);
    qv::lock l(ctx->shown_mu);
    memcpy(ctx->shown, ctx->base, sizeof ctx->shown);
  }
  if (ok) {
    switch (id) {
      case LIBMFILE_READ_FILES: read_list(ctx, list); break;
      case LIBMFILE_CREATE_DIRS: create_dir_list(ctx, list); break;
      case LIBMFILE_WRITE_FILES: write_list(ctx, list); break;
      case LIBMFILE_DEL_FILES: del_list(ctx, list, false); break;
      case LIBMFILE_DEL_DIR_FILES: del_dir_items(ctx, false); break;
      case LIBMFILE_DEL_DIRS: del_list(ctx, list, true); break;
      case LIBMFILE_DEL_DIR_DIRS: del_dir_items(ctx, true); break;
      case LIBMFILE_SYNC_INIT: sync_init_list(ctx, list); break;
      case LIBMFILE_HARDLINKS: hardlink_list(ctx, list, link_dir); break;
      default: break;
    }
  }
  put_end(ctx);
}

// The read's end-item test: a chunk of exactly one "\n".
int is_end_item(const void* data, uint32_t len) {
  return len == 1 && *static_cast<const char*>(data) == '\n' ? 1 : 0;
}

}  // namespace

const char* libmfile_cmd_name(uint32_t cmd) { return cmd >= 1 && cmd <= 9 ? kNames[cmd] : ""; }

libmfile_ctx* libmfile_open(const libmfile_param* param) {
  pl_errp* errp = param->errp;
  const int32_t size = param->max_mfile_size;
  if (size < 5 || static_cast<uint64_t>(size) > RDIR_MAX_MLEN + 4ull) {
    if (errp != nullptr) ERRP_SET(errp, VERR_INVALID_PARAMETER, "max_mfile_size=%d invalid", size);
    return nullptr;
  }
  mem_hold cost(param->mem);
  if (cost.grow(job_cost(size), errp) != 0) return nullptr;
  auto* ctx = new (std::nothrow) libmfile_ctx();
  if (ctx == nullptr) {
    if (errp != nullptr) ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    return nullptr;
  }
  ctx->mem = std::move(cost);  // from here on the record's delete gives the charge back
  ctx->max_mfile_size = size;
  ctx->read_timeout_ms = param->read_timeout_ms;
  ctx->uid = param->uid;
  ctx->gid = param->gid;
  ctx->file_mode = param->file_mode;
  ctx->dir_mode = param->dir_mode;
  ctx->force = param->force;
  ctx->paths = param->paths;
  ctx->abort = param->abort;
  // One record of the job's buffer always fits.
  ctx->bound = std::max<uint64_t>(qbuf_chunk_cost(static_cast<uint64_t>(size)),
                                  LIBMFILE_QUEUE_BOUND);
  ctx->buf = static_cast<uint8_t*>(os_malloc(static_cast<size_t>(size)));
  if (ctx->buf == nullptr) {
    LOG_AT_FN("libmfile_open", LV_DBG, TAG, "max_mfile_size=%u alloc failed\n",
              static_cast<unsigned>(size));
    if (errp != nullptr) ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    delete ctx;
    return nullptr;
  }
  ctx->results = qbuf_init(ctx->bound);
  if (ctx->results == nullptr) {
    LOG_AT_FN("libmfile_open", LV_ERR, TAG, "qbuf_init failed\n");
    if (errp != nullptr) ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    os_free(ctx->buf);
    delete ctx;
    return nullptr;
  }
  qbuf_set_account(ctx->results, ctx->mem.account());
  cmder_param cp{};
  cp.user = ctx;
  cp.timer_interval_ms = 1000;
  cp.name = "mfile_cmder";
  cp.msg_proc = msg_proc;
  cp.free_proc = free_msg;
  ctx->cmd_thread = cmder_init(&cp);
  if (ctx->cmd_thread == nullptr || cmder_init_check(ctx->cmd_thread) != 0) {
    if (errp != nullptr) ERRP_SET(errp, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    (void)cmder_exit(ctx->cmd_thread);
    (void)qbuf_exit(ctx->results);
    os_free(ctx->buf);
    delete ctx;
    return nullptr;
  }
  return ctx;
}

int libmfile_call_cmd(libmfile_ctx* ctx, uint32_t cmd, const char* dir, const char* list,
                      pl_errp* errp) {
  const char* d = dir != nullptr ? dir : "";
  const char* l = list != nullptr ? list : "";
  const size_t dn = strlen(d), ln = strlen(l);
  // The command's copy is held until the thread has run it (free_msg gives it back).
  const uint64_t cost = rdir_post_cost(dn + ln + 2);
  const int refused = ctx->mem.grow(cost, errp);
  if (refused != 0) return refused;
  auto* payload = static_cast<char*>(os_malloc(dn + ln + 2));
  if (payload == nullptr) {
    LOG_AT_FN("libmfile_call_cmd", LV_ERR, TAG, "cmder_post_msg3 failed\n");
    ctx->mem.shrink(cost);
    if (errp != nullptr) ERRP_SET(errp, VERR_NO_MEMORY, "cmder_post_msg3 failed");
    return -4;
  }
  memcpy(payload, d, dn + 1);
  memcpy(payload + dn + 1, l, ln + 1);
  const int r =
      cmder_post_msg3_imp(ctx->cmd_thread, cmd, payload, dn + ln + 2, cost, kPostTimeoutMs);
  os_free(payload);
  if (r != 0) {
    LOG_AT_FN("libmfile_call_cmd", LV_ERR, TAG, "cmder_post_msg3 failed\n");
    ctx->mem.shrink(cost);
    if (errp != nullptr) ERRP_SET(errp, VERR_NO_MEMORY, "cmder_post_msg3 failed");
  }
  return r;
}

int64_t libmfile_get_list_ret(libmfile_ctx* ctx, void* buf, size_t len, const char* label,
                              bool* ended) {
  const uint64_t start = os_clock_ms();
  auto* out = static_cast<char*>(buf);
  if (ended != nullptr) *ended = false;
  for (bool first = true;; first = false) {
    uint8_t end = 0;
    const uint64_t round = os_clock_ms();
    const int64_t n = qbuf_mread_wait3(ctx->results, out, len, is_end_item, &end, first ? 0 : 500);
    if (n > 0) {
      ctx->queued.fetch_sub(static_cast<uint64_t>(n));
      if (end == 0) return n;
      if (ended != nullptr) *ended = true;
      out[n - 1] = 0;
      // The end item alone is no result: it answers at once only a caller that asked to learn
      // of it; any other reads on for the next command's results.
      if (n > 1 || ended != nullptr) return n - 1;
      continue;
    }
    const bool aborted = ctx->abort != nullptr && ctx->abort->load();
    if (aborted || os_clock_ms() - start >= static_cast<uint64_t>(ctx->read_timeout_ms)) {
      qv::lock l(ctx->shown_mu);
      LOG_AT_FN("libmfile_get_list_ret", LV_DBG, TAG, "[%s] [%s] readlist timeout=%d\n",
                ctx->shown, label != nullptr ? label : "", ctx->read_timeout_ms);
      return 0;
    }
    // A chunk too large for buf answers at once: the round still lasts its while.
    if (!first && os_clock_ms() - round < 20) os_sleep_ms(20);
  }
}

void libmfile_close(libmfile_ctx* ctx) {
  if (ctx == nullptr) return;
  ctx->stop.store(1);
  while (cmder_wait_idle(ctx->cmd_thread, 1000, nullptr) != 0) {
  }
  (void)cmder_exit(ctx->cmd_thread);
  (void)qbuf_exit(ctx->results);
  os_free(ctx->buf);
  delete ctx;  // its hold gives the record's, the buffer's and any post's charge back
}
