// The file-list sub-commands of "ioctl2": the connection's one file-list job, its commands and
// its results.
//
// Every directory text must pass the user's rules for writing, and a text that keeps the
// previous base still needs the write right. For a user with rules every name of every list is
// reached through the confined open, checked again on what it really names (reads for reading,
// everything else for writing), symbolic link targets are judged from the link's directory,
// attributes lose their set-user-id and set-group-id bits and may not name owner or group 0, and
// an extended attribute's name passes the one name check. A relative directory is taken from the
// connection's own working directory.
#include "libqvsd/internal/sd_flist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_tsv.h"
#include "librdir/mfile.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_ioctl2.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

}  // namespace

// The connection's job and what its path functions need, taken when it opened.
struct sd_flist {
  libmfile_ctx* job = nullptr;
  const qvsd_conf* conf = nullptr;
  const sd_user_rights* rights = nullptr;
  char cwd[4096] = {};
  vf_fd_hold fds;  // while the job is open
};

namespace {

sd_flist*& slot(srv_ctx* ctx) { return ctx->flist; }

int fail(sd_x2& a, int code, const char* text) {
  ERRP_SET(&a.c.err, code, "%s", text);
  a.out_len = 0;
  return -1;
}

// ---- Path functions of a user with rules ----

int fl_open(void* user, const char* path, int use, pl_errp* errp) {
  const auto* f = static_cast<const sd_flist*>(user);
  int chk = SD_CHK_READ | SD_CHK_WRITE;
  int of = O_RDONLY | O_NONBLOCK;
  switch (use) {
    case LIBMFILE_USE_READ:
      chk = SD_CHK_READ;
      break;
    case LIBMFILE_USE_WRITE:
      of = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case LIBMFILE_USE_DIR:
      of = O_RDONLY | O_DIRECTORY;
      break;
    default:
      break;
  }
  char opened[4096];
  const int fd = sd_open_confined(f->conf, f->rights, f->cwd, path, chk, of | O_CLOEXEC, 0666,
                                  opened, sizeof opened, errp);
  if (fd >= 0 && (of & O_NONBLOCK) != 0) (void)fcntl(fd, F_SETFL, 0);
  return fd;
}

int fl_name(void* user, const char* path, libmfile_target* t, pl_errp* errp) {
  const auto* f = static_cast<const sd_flist*>(user);
  return pl_border(-1, [&] {
    std::string leaf, real;
    const int fd = sd_open_parent_confined(f->conf, f->rights, f->cwd, path,
                                           SD_CHK_READ | SD_CHK_WRITE, &leaf, &real, errp);
    if (fd < 0) return -1;
    t->fd = fd;
    const int n = snprintf(t->path, sizeof t->path, "/proc/self/fd/%d/%s", fd, leaf.c_str());
    const int m = snprintf(t->real, sizeof t->real, "%s", real.c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof t->path || m < 0 ||
        static_cast<size_t>(m) >= sizeof t->real) {
      ERRP_SET(errp, VERR_FILENAME_TOO_LONG, "%s", verr2str(VERR_FILENAME_TOO_LONG));
      return -1;
    }
    return 0;
  });
}

// A link's target as the OS will resolve it: a relative target from the link's own directory.
int fl_link_target(void* user, const libmfile_target* t, const char* target, pl_errp* errp) {
  const auto* f = static_cast<const sd_flist*>(user);
  return pl_border(-1, [&] {
    std::string abs = target;
    if (abs.empty() || abs[0] != '/') {
      const std::string real = t->real;
      const size_t slash = real.find_last_of('/');
      abs = (slash == std::string::npos ? std::string(".") : real.substr(0, slash)) + "/" + abs;
    }
    char out[4096];
    return sd_check_path(f->conf, f->rights, f->cwd, abs.c_str(), SD_CHK_READ | SD_CHK_WRITE, out,
                         sizeof out, errp)
               ? 0
               : -1;
  });
}

int fl_attr(void*, os_file_attr* a, pl_errp* errp) {
  a->mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
  if (a->uid == 0 || a->gid == 0) {
    ERRP_SET(errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule): owner or group 0");
    return -1;
  }
  return 0;
}

int fl_stream(void* user, const char* streams, size_t n, pl_errp* errp) {
  const auto* f = static_cast<const sd_flist*>(user);
  return sd_check_stream_name(f->rights, streams, n, errp) != 0 ? 0 : -1;
}

void close_job(srv_ctx* ctx) {
  sd_flist* f = slot(ctx);
  if (f == nullptr) return;
  libmfile_close(f->job);
  f->job = nullptr;
  f->fds.drop();
}

// The directory text made absolute from the connection's working directory (backslashes of the
// working directory doubled when the text is unescaped once more). 0, or -1 when it does not fit.
int absolute_dir(const srv_ctx* ctx, const char* dir, bool escaped, char* out, size_t size) {
  size_t n = 0;
  if (dir[0] != '/' && ctx->cwd[0] != 0) {
    for (const char* p = ctx->cwd; *p != 0; p++) {
      if (escaped && *p == '\\') {
        if (n + 1 >= size) return -1;
        out[n++] = '\\';
      }
      if (n + 1 >= size) return -1;
      out[n++] = *p;
    }
    if (n > 0 && out[n - 1] != '/') {
      if (n + 1 >= size) return -1;
      out[n++] = '/';
    }
  }
  const size_t dl = strlen(dir);
  if (n + dl + 1 > size) return -1;
  memcpy(out + n, dir, dl + 1);
  return 0;
}

// The rule check of one directory for writing, on a copy (the check cleans its text).
int check_dir(sd_x2& a, const char* dir) {
  char copy[4096], out[4096];
  if (strlen(dir) >= sizeof copy) {
    return fail(a, VERR_FILENAME_TOO_LONG, verr2str(VERR_FILENAME_TOO_LONG));
  }
  memcpy(copy, dir, strlen(dir) + 1);
  if (!check_rule_allowed_2(a.c.ctx, copy, SD_CHK_READ | SD_CHK_WRITE, out, sizeof out,
                            &a.c.err)) {
    a.out_len = 0;
    return -1;
  }
  return 0;
}

// Posts command cmd: "dir<TAB>list", or "<TAB>list" to keep the base.
int add_list(sd_x2& a, uint32_t cmd) {
  a.out_len = 0;
  sd_flist* f = slot(a.c.ctx);
  if (f == nullptr || f->job == nullptr) {
    return fail(a, VERR_INVALID_PARAMETER, "no file-list job");
  }
  char* tab = strchr(a.text, '\t');
  if (tab == nullptr) {
    LOG_AT_FN("srv_mfile_add_type_list", LV_ERR, TAG, "cmd=%u error: no tab\n", cmd);
    return fail(a, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
  }
  *tab = 0;
  char* dir = a.text;
  char* list = tab + 1;
  (void)str_unescape_cstr_inplace(dir, nullptr);
  (void)str_unescape_cstr_inplace(list, nullptr);
  char abs[4096];
  abs[0] = 0;
  if (dir[0] != 0) {
    if (absolute_dir(a.c.ctx, dir, cmd == LIBMFILE_HARDLINKS, abs, sizeof abs) != 0) {
      return fail(a, VERR_FILENAME_TOO_LONG, verr2str(VERR_FILENAME_TOO_LONG));
    }
    if (cmd == LIBMFILE_HARDLINKS) {
      // "base NUL link directory" behind a second level of escapes: both checked.
      char second[4096 + 2];
      size_t n = 1;
      (void)str_unescape_cstr_buf(abs, second, sizeof second, &n);
      const size_t bl = strlen(second);
      if (n <= 1 && abs[0] != 0) return fail(a, VERR_FILENAME_TOO_LONG, verr2str(VERR_FILENAME_TOO_LONG));
      if (check_dir(a, second) != 0) return -1;
      if (bl + 1 < n - 1) {
        char joined[4096];
        const int m = snprintf(joined, sizeof joined, "%s/%s", second, second + bl + 1);
        if (m < 0 || static_cast<size_t>(m) >= sizeof joined) {
          return fail(a, VERR_FILENAME_TOO_LONG, verr2str(VERR_FILENAME_TOO_LONG));
        }
        if (check_dir(a, joined) != 0) return -1;
      }
    } else if (check_dir(a, abs) != 0) {
      return -1;
    }
  } else if (!check_write_allowed_2(a.c.ctx, &a.c.err)) {
    a.out_len = 0;
    return -1;
  }
  if (libmfile_call_cmd(f->job, cmd, abs, list, &a.c.err) != 0) {
    a.out_len = 0;
    return -1;
  }
  return 0;
}

}  // namespace

// 10130: "int|int|int|x32|x32|x32|x32" buffer size, read time-out, force, uid, gid, file mode,
// directory mode.
int x2_mfile_open(sd_x2& a) {
  a.out_len = 0;
  srv_ctx* ctx = a.c.ctx;
  int32_t size = 0, timeout = 0, force = 1;
  uint32_t uid = 0xffffffffu, gid = 0xffffffffu, fmode = 0644, dmode = 0755;
  const int n = str_scanf_sep_val(a.text, "\t", 0, "int|int|int|x32|x32|x32|x32", &size, &timeout,
                                  &force, &uid, &gid, &fmode, &dmode);
  if (n < 2) {
    LOG_AT_FN("srv_mfile_open", LV_ERR, TAG, "ret=%d error: ret<2\n", n);
    return fail(a, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
  }
  // The buffer is the client's to size: never more than one reply can carry, so every record
  // can be read.
  if (size < 5 || !sd_size_ok(size)) {
    LOG_AT_FN("srv_mfile_open", LV_ERR, TAG, "max_mfile_size=%d error: invalid\n", size);
    return fail(a, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
  }
  const bool confined = sd_rights_confined(ctx->rights);
  if (confined) {
    dmode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
    if (uid == 0 || gid == 0) {
      return fail(a, VERR_PERMISSION_DENIED,
                  "Permission denied (blocked by rule): owner or group 0");
    }
  }
  // A second open replaces the job: the old one is stopped and closed first.
  close_job(ctx);
  sd_flist*& f = slot(ctx);
  if (f == nullptr) {
    f = new (std::nothrow) sd_flist();
    if (f == nullptr) return fail(a, VERR_NO_MEMORY, verr2str(VERR_NO_MEMORY));
  }
  f->conf = ctx->conf;
  f->rights = ctx->rights;
  memcpy(f->cwd, ctx->cwd, sizeof f->cwd);
  libmfile_param p{};
  p.max_mfile_size = size;
  p.read_timeout_ms = timeout > 0 ? timeout : 0;
  p.force = static_cast<uint8_t>(force);
  p.uid = uid;
  p.gid = gid;
  p.file_mode = fmode;
  p.dir_mode = dmode;
  if (confined) p.paths = {f, fl_open, fl_name, fl_link_target, fl_attr, fl_stream};
  p.abort = &ctx->stop_asked;
  p.errp = &a.c.err;
  p.mem = ctx->job_mem;
  f->job = f->fds.add(ctx, LIBMFILE_MAX_FDS, &a.c.err) == 0 ? libmfile_open(&p) : nullptr;
  if (f->job == nullptr) f->fds.drop();
  const int r = f->job != nullptr ? 0 : -1;
  LOG_AT_FN("srv_mfile_open", r != 0 ? LV_ERR : LV_VERB, TAG,
            "max_mfile_size=%d read_timeout=%d ret=%d err: %s\n", size, timeout, r,
            r != 0 ? errp_get_msg(&a.c.err) : "");
  return r;
}

// 10131
int x2_mfile_close(sd_x2& a) {
  a.out_len = 0;
  close_job(a.c.ctx);
  return 0;
}

// 10132: whole results up to the reply's length (a command's end item never among them); the
// request text labels the time-out's line. A client that asks learns whether the read took a
// command's end, and gets the end on its own at once rather than an empty answer after the job's
// read time-out.
int x2_mfile_get_ret(sd_x2& a) {
  a.out_len = 0;
  sd_flist* f = slot(a.c.ctx);
  if (f == nullptr || f->job == nullptr) {
    return fail(a, VERR_INVALID_PARAMETER, "no file-list job");
  }
  const bool ask = srv_req_asks(a.c.ctx, qvp_f::LIST_END);
  if (ask) {
    a.extra_name = qvp_f::LIST_END;
    a.extra_value = 0;
  }
  if (a.out == nullptr || a.olen == 0) return 0;
  bool ended = false;
  const int64_t n = libmfile_get_list_ret(f->job, a.out, a.olen, a.text, ask ? &ended : nullptr);
  a.out_len = n > 0 ? static_cast<size_t>(n) : 0;
  a.extra_value = ended ? 1 : 0;
  return 0;
}

int x2_mfile_list1(sd_x2& a) { return add_list(a, LIBMFILE_READ_FILES); }
int x2_mfile_list2(sd_x2& a) { return add_list(a, LIBMFILE_CREATE_DIRS); }
int x2_mfile_list3(sd_x2& a) { return add_list(a, LIBMFILE_WRITE_FILES); }
int x2_mfile_list4(sd_x2& a) { return add_list(a, LIBMFILE_DEL_FILES); }
int x2_mfile_list5(sd_x2& a) { return add_list(a, LIBMFILE_DEL_DIR_FILES); }
int x2_mfile_list8(sd_x2& a) { return add_list(a, LIBMFILE_SYNC_INIT); }
int x2_mfile_list9(sd_x2& a) { return add_list(a, LIBMFILE_HARDLINKS); }

void sd_flist_free(srv_ctx* ctx) {
  close_job(ctx);
  delete ctx->flist;
  ctx->flist = nullptr;
}

namespace {

constexpr sd_ioctl2_row kListRows[] = {
    {.cmd = qvp_ioctl2::mfile_open, .run = x2_mfile_open},
    {.cmd = qvp_ioctl2::mfile_close, .run = x2_mfile_close},
    {.cmd = qvp_ioctl2::mfile_get_ret, .run = x2_mfile_get_ret},
    {.cmd = qvp_ioctl2::mfile_list1, .run = x2_mfile_list1},
    {.cmd = qvp_ioctl2::mfile_list2, .run = x2_mfile_list2},
    {.cmd = qvp_ioctl2::mfile_list3, .run = x2_mfile_list3},
    {.cmd = qvp_ioctl2::mfile_list4, .run = x2_mfile_list4},
    {.cmd = qvp_ioctl2::mfile_list5, .run = x2_mfile_list5},
    {.cmd = qvp_ioctl2::mfile_list8, .run = x2_mfile_list8},
    {.cmd = qvp_ioctl2::mfile_list9, .run = x2_mfile_list9},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_list_rows{kListRows};
