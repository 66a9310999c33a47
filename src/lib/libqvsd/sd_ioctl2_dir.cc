// "ioctl2" sub-commands about paths as a client's listing sees them, the connection's own
// file-creation mask, directory positioning and the re-attach to a kept context.
//
// The file-creation mask a client sets is its connection's alone: the connection's thread gets a
// file-system context of its own (os_umask_thread), so the daemon's other connections, and the
// daemon itself, keep theirs. A re-attached context takes its mask to its new thread.
//
// The working-directory sub-commands compute on the client's own directory text; for a user with
// path rules the path they name is first opened through the confined open, so the file system is
// never asked about a place the rules keep from the user, and the result is checked again.
#include "libqvsd/internal/sd_ioctl2_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_conv_fmt.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_attr.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_ioctl2.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";
constexpr size_t kPathMax = 4096;

const char* os_text(const pl_errp* e) { return e->code == 0 ? "ok" : errp_get_msg(e); }

// The client's directory text and the path of 10007 and 10008, split at the first tab.
bool dir_and_path(sd_x2& a, const char* fn, const char** dir, const char** path) {
  char* tab = strchr(a.text, '\t');
  if (tab == nullptr) {
    LOG_AT_FN(fn, LV_ERR, TAG, "error param\n");
    (void)sd_x2_bad_param(a);
    return false;
  }
  *tab = 0;
  *dir = a.text;
  *path = tab + 1;
  return true;
}

// The result text of 10007 or 10008 passes the rules for reading (a refusal fails with the
// check's status); then it is the output.
int result_out(sd_x2& a, const char* result) {
  char checked[kPathMax];
  if (check_rule_allowed_2(a.c.ctx, result, SD_CHK_READ, checked, sizeof checked, &a.c.err) == 0) {
    return -1;
  }
  return sd_x2_text(a, "%s", result);
}

// For a user with rules: what the client's directory and path name, opened through the confined
// open before the file system is asked anything about it. 0, or -1 with the refusal's status.
int confined_first(sd_x2& a, const char* dir, const char* path) {
  if (!sd_rights_confined(a.c.ctx->rights)) return 0;
  char joined[kPathMax];
  if (realpath_mt(dir, path, joined, sizeof joined) == nullptr) return sd_x2_bad_param(a);
  sd_target t;
  return sd_target_object(a.c.ctx, joined, SD_CHK_READ, &t, &a.c.err) == 0 ? 0 : -1;
}

}  // namespace

// ---- Paths ----

int srv_file_ldirent(sd_x2& a) {
  a.out_len = 0;
  char* path = nullptr;
  uint32_t flags = 0;
  const int ret = str_scanf_sep_val(a.text, "\t", 0, "estr|x32", &path, &flags);
  if (ret != 2 || path == nullptr) {
    LOG_AT_FN("srv_file_ldirent", LV_ERR, TAG, "ret=%d error: ret!=2\n", ret);
    return sd_x2_bad_param(a);
  }
  sd_target t;
  if (sd_target_name(a.c.ctx, path, SD_CHK_READ, &t, &a.c.err) != 0) return -1;
  // The link target made absolute is taken against the real directory of the name, never the
  // descriptor path a confined name is reached through.
  os_dirent ent{};
  if (os_ldirent(t.path.c_str(), flags & ~OS_DIR_F_LINK_ABS, &ent) != 0) {
    LOG_AT_FN("srv_file_ldirent", LV_ERR | LOG_F_ERRNO, TAG, "os_ldirent [%s] error: ",
              t.real.c_str());
    sd_os_error(&a.c.err, "os_ldirent");
    return -1;
  }
  if ((flags & OS_DIR_F_LINK_ABS) != 0 && ent.link[0] != 0 && ent.link[0] != '/') {
    char dir[kPathMax];
    snprintf(dir, sizeof dir, "%s", t.real.c_str());
    char* slash = strrchr(dir, '/');
    if (slash == nullptr || slash == dir) {
      snprintf(dir, sizeof dir, "/");
    } else {
      *slash = 0;
    }
    char abs[sizeof ent.link];
    if (path_join(abs, sizeof abs, dir, ent.link) != nullptr) {
      memcpy(ent.link, abs, sizeof ent.link);
    } else {
      ent.link[0] = 0;
    }
  }
  return pl_border<int>(-1, [&] {
    std::string line;
    sd_dirent_line(ent.st, ent.name, ent.link, true, &line);
    return sd_x2_text(a, "%s", line.c_str());
  });
}

int srv_cdir_mt(sd_x2& a) {
  a.out_len = 0;
  const char* dir = nullptr;
  const char* path = nullptr;
  if (!dir_and_path(a, "srv_cdir_mt", &dir, &path)) return -1;
  sd_req_timer tm(a.c.ctx);
  if (confined_first(a, dir, path) != 0) {
    // A refusal fails with the check's status and no log line; a path the confined open does
    // not find gets the answer of a missing path below.
    if (a.c.err.code == VERR_INVALID_PARAMETER || a.c.err.code == VERR_PERMISSION_DENIED ||
        a.c.err.code == VERR_WRITE_PROTECT) {
      return -1;
    }
    ERRP_SET(&a.c.err, VERR_PATH_NOT_FOUND, "%s", verr2str(VERR_PATH_NOT_FOUND));
  }
  char cur[kPathMax];
  int r = -1;
  if (a.c.err.code != 0) {
    cur[0] = 0;
  } else if (strlen(dir) >= sizeof cur) {
    cur[0] = 0;
    (void)sd_x2_bad_param(a);
  } else {
    snprintf(cur, sizeof cur, "%s", dir);
    if (os_chdir_mt(cur, sizeof cur, path) != 0) {
      ERRP_SET(&a.c.err, VERR_PATH_NOT_FOUND, "%s", verr2str(VERR_PATH_NOT_FOUND));
    } else if (result_out(a, cur) != 0) {
      return -1;  // refused by the rules: no log line
    } else {
      r = 0;
    }
  }
  LOG_AT_FN("srv_cdir_mt", tm.level(r != 0, LV_DBG, LV_VERB), TAG,
            "[%s] [%s] o=[%s] time=[%s] eno=%d [%s]\n",
            dir, path, r == 0 ? cur : "", tm.text(), a.c.err.code, os_text(&a.c.err));
  return r;
}

int srv_realpath_mt(sd_x2& a) {
  a.out_len = 0;
  const char* dir = nullptr;
  const char* path = nullptr;
  if (!dir_and_path(a, "srv_realpath_mt", &dir, &path)) return -1;
  sd_req_timer tm(a.c.ctx);
  char out[kPathMax];
  int r = -1;
  if (realpath_mt(dir, path, out, sizeof out) == nullptr) {
    (void)sd_x2_bad_param(a);
  } else if (result_out(a, out) != 0) {
    return -1;  // refused by the rules: no log line
  } else {
    r = 0;
  }
  LOG_AT_FN("srv_realpath_mt", tm.level(r != 0, LV_DBG, LV_VERB), TAG,
            "[%s] [%s] o=[%s] time=[%s] eno=%d [%s]\n",
            dir, path, r == 0 ? out : "", tm.text(), a.c.err.code, os_text(&a.c.err));
  return r;
}

// ---- The file-creation mask ----

int srv_umask(sd_x2& a) {
  a.out_len = 0;
  uint64_t mask = 0;
  if (!sd_x2_u64(a.text, 16, &mask) || mask > 0777) return sd_x2_bad_param(a);
  uint32_t old = 0;
  if (os_umask_thread(static_cast<uint32_t>(mask), &old) != 0) {
    sd_os_error(&a.c.err, "srv_umask");
    return -1;
  }
  a.c.ctx->fmask = static_cast<int32_t>(mask);
  LOG_AT_FN("srv_umask", log_level_pick(sd_x2_traced(a.c.ctx) ? 1 : 0, 0, LV_DBG, LV_VERB), TAG,
            "umask 0x%x o=0x%x\n", static_cast<uint32_t>(mask), old);
  return sd_x2_text(a, "%x", old);
}

// ---- Directory positioning ----

namespace {

// The connection's directory handle "fd" names, or NULL with -4.
vf_handle* dir_handle(sd_x2& a) {
  vf_handle* h = vf_find(a.c.ctx, a.fd);
  if (h == nullptr || h->kind != VF_KIND_DIR) {
    ERRP_SET(&a.c.err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return nullptr;
  }
  return h;
}

}  // namespace

int srv_seekdir(sd_x2& a) {
  a.out_len = 0;
  sd_req_timer tm(a.c.ctx);
  uint64_t n = 0;
  vf_handle* h = dir_handle(a);
  if (h == nullptr) {
    // -4 in the record
  } else if (!sd_x2_u64(a.text, 10, &n) || n > static_cast<uint64_t>(INT64_MAX)) {
    (void)sd_x2_bad_param(a);
  } else {
    // An entry kept for the next listing reply belongs to the old position.
    h->carry.reset();
    errno = 0;
    if (os_seekdir(static_cast<os_dir*>(h->object), static_cast<int64_t>(n)) != 0) {
      sd_os_error(&a.c.err, "os_seekdir");
    }
  }
  LOG_AT_FN("srv_seekdir", tm.level(a.c.err.code != 0, LV_DBG, LV_VERB), TAG,
            "fd=0x%zx off=%lld time=[%s] eno=%d [%s]\n", static_cast<size_t>(a.fd),
            static_cast<long long>(n), tm.text(), a.c.err.code, os_text(&a.c.err));
  return a.c.err.code != 0 ? -1 : 0;
}

int srv_telldir(sd_x2& a) {
  sd_req_timer tm(a.c.ctx);
  vf_handle* h = dir_handle(a);
  if (h == nullptr) {
    a.out_len = 0;
    return -1;
  }
  // Entries handed out: one read but kept for the next reply has not been.
  int64_t off = os_telldir(static_cast<os_dir*>(h->object));
  if (h->carry != nullptr && off > 0) off--;
  LOG_AT_FN("srv_telldir", tm.level(false, LV_DBG, LV_VERB), TAG, "fd=0x%zx time=[%s] off=%lld\n",
            static_cast<size_t>(a.fd), tm.text(), static_cast<long long>(off));
  return sd_x2_text(a, "%lu", static_cast<unsigned long>(off));
}

// ---- Re-attach ----

namespace {

// The connection moves into the kept context id of the same user (srv_attach_ctx validates and
// claims it under the pool lock); without need_reply this request's own reply (errno 0, no
// data) goes out on it first, with need_reply the kept context's last reply instead. Then the
// kept context serves the connection and this one ends.
int attach(sd_x2& a, int need_reply) {
  a.out_len = 0;
  srv_ctx* ctx = a.c.ctx;
  uint64_t id = 0;
  if (!sd_x2_u64(a.text, 10, &id)) {
    LOG_AT_FN("srv_attach_ctx_reply", LV_ERR, TAG, "error: invalid ctx=0x%zx\n",
              static_cast<size_t>(id));
    return sd_x2_bad_param(a);
  }
  if (need_reply == 0) {
    errp_clear(&a.c.err);
    void* payload = nullptr;
    blob_buf* b = a.c.reply_begin();
    if (b == nullptr || blobmsg_alloc_binary_buffer(b, qvp_f::DATA, 0, &payload) == nullptr) {
      ERRP_SET(&a.c.err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
      return -1;
    }
  }
  errp_clear(&ctx->errp);
  if (srv_attach_ctx(ctx, id, need_reply) == VERR_INVALID_PARAMETER) {
    // Nothing changed: this connection stays with its own context.
    errp_set_from(&a.c.err, &ctx->errp);
    return -1;
  }
  // The connection belongs to the kept context now (or, when its thread could not start, is
  // closed): this context sends nothing more.
  a.answered = true;
  return 0;
}

}  // namespace

int srv_attach_ctx_noreply(sd_x2& a) { return attach(a, 0); }
int srv_attach_ctx_reply(sd_x2& a) { return attach(a, 1); }

namespace {

constexpr sd_ioctl2_row kDirRows[] = {
    {.cmd = qvp_ioctl2::file_ldirent, .run = srv_file_ldirent},
    {.cmd = qvp_ioctl2::cdir, .run = srv_cdir_mt},
    {.cmd = qvp_ioctl2::realpath, .run = srv_realpath_mt},
    {.cmd = qvp_ioctl2::umask, .run = srv_umask},
    {.cmd = qvp_ioctl2::seekdir, .run = srv_seekdir},
    {.cmd = qvp_ioctl2::telldir, .run = srv_telldir},
    {.cmd = qvp_ioctl2::attach_ctx, .run = srv_attach_ctx_noreply},
    {.cmd = qvp_ioctl2::attach_ctx_reply, .run = srv_attach_ctx_reply},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_dir_rows{kDirRows};
