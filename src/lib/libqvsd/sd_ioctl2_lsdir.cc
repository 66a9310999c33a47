// The directory-listing job over "ioctl2": the request texts, the path rules of the root and of
// every posted directory, and, for a user with path rules, the walk confined as every other open
// of that user: each directory is opened through the one confined open, each entry passes the
// user's rules before it is listed or entered, and its attribute list shows the names the one
// attribute-name check lets the user reach.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_rdir.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_ioctl2.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"
#include "librdir/librdir.h"

namespace {

constexpr const char* TAG = "sdsrv";

}  // namespace

// The job of one connection and what its walk needs of the connection's user.
struct sd_rdir_job {
  librdir_ctx* ctx = nullptr;
  const qvsd_conf* conf = nullptr;
  const sd_user_rights* rights = nullptr;
  std::string cwd;
  vf_fd_hold fds;  // given back once the walk has closed (the job is deleted after librdir_close)
};

namespace {

// Opens a directory of the walk for a user with rules: through the confined open, the rules
// checked on what was opened; a directory the walk reached is never entered through a link.
int confined_open_dir(void* user, const char* path, int sub) {
  auto* j = static_cast<sd_rdir_job*>(user);
  pl_errp err{};
  char opened[4096];
  const int fd = sd_open_confined(j->conf, j->rights, j->cwd.c_str(), path, SD_CHK_READ,
                                  O_RDONLY | O_DIRECTORY | O_NONBLOCK | (sub ? O_NOFOLLOW : 0),
                                  0, opened, sizeof opened, &err);
  if (fd < 0) {
    LOGV(TAG, "rdir: [%s] not opened: %s\n", path, errp_get_msg(&err));
    errno = err.code == VERR_PERMISSION_DENIED ? EACCES : os_set_errno_verr2(err.code);
    if (errno == 0) errno = EACCES;
  }
  return fd;
}

// Each entry of a ruled user's listing: refused names are not listed, refused directories not
// entered.
int rule_entry_allowed(void* user, const char* path, int) {
  auto* j = static_cast<sd_rdir_job*>(user);
  const sd_rule_set* set = j->rights != nullptr ? j->rights->rules : nullptr;
  if (j->rights == nullptr) return 0;
  return sd_rule_set_allows(set, path, SD_CHK_READ, j->rights->path_rule_debug_enable);
}

// The attribute names a ruled user's listing shows: those the one name check lets it reach.
int rule_xattr_allowed(void* user, const char* name) {
  const auto* j = static_cast<const sd_rdir_job*>(user);
  return sd_xattr_name_reachable(j->rights, name) ? 1 : 0;
}

void close_job(srv_ctx* ctx) {
  sd_rdir_job* j = ctx->rdir;
  if (j == nullptr) return;
  if (librdir_close(j->ctx) != 0) LOGE(TAG, "librdir_close error\n");
  delete j;
  ctx->rdir = nullptr;
}

int invalid(sd_x2& a) {
  ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
  a.out_len = 0;
  return -1;
}

}  // namespace

int srv_rdir_open(sd_x2& a) {
  srv_ctx* ctx = a.c.ctx;
  a.out_len = 0;
  char* root = nullptr;
  uint32_t flags = 0;
  int rto = 0, hmax = 0;
  char *fil = nullptr, *fel = nullptr, *dil = nullptr, *del = nullptr, *spare = nullptr,
       *algo = nullptr;
  const int n = str_scanf_sep_val(a.text, "\t", 0, "estr|x32|int|estr|estr|estr|estr|estr|str|int",
                                  &root, &flags, &rto, &fil, &fel, &dil, &del, &spare, &algo,
                                  &hmax);
  if (n < 8) {
    LOG_AT_FN("srv_rdir_open", LV_ERR, TAG, "ret=%d error: ret<%d\n", n, 8);
    return invalid(a);
  }
  // One listing job per connection: an open while one exists ends the old one first.
  close_job(ctx);
  char real[4096];
  if (check_rule_allowed_2(ctx, root != nullptr ? root : "", SD_CHK_READ, real, sizeof real,
                           &a.c.err) == 0) {
    return -1;
  }
  return pl_border(-1, [&] {
    auto* j = new sd_rdir_job();
    if (j->fds.add(ctx, LIBRDIR_WALK_FDS, &a.c.err) != 0) {
      delete j;
      return -1;
    }
    j->conf = ctx->conf;
    j->rights = ctx->rights;
    j->cwd = ctx->cwd;
    librdir_param p{};
    p.flags = flags;
    p.read_timeout_ms = rto;
    p.hash_max_size = hmax;
    p.hash_algo = n >= 9 ? algo : nullptr;
    p.fil = fil;
    p.fel = fel;
    p.dil = dil;
    p.del = del;
    p.errp = &a.c.err;
    p.user = j;
    p.read_abort = &ctx->stop_asked;
    p.mem = ctx->job_mem;
    if (sd_rights_confined(ctx->rights)) {
      p.open_dir = confined_open_dir;
      p.entry_allowed = rule_entry_allowed;
      p.xattr_allowed = rule_xattr_allowed;
    }
    j->ctx = librdir_open(real, &p);
    if (j->ctx == nullptr) {
      delete j;
      if (a.c.err.code == 0) ERRP_SET(&a.c.err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
      return -1;
    }
    ctx->rdir = j;
    return 0;
  });
}

int srv_rdir_close(sd_x2& a) {
  a.out_len = 0;
  close_job(a.c.ctx);
  return 0;
}

int srv_rdir_enum_dir(sd_x2& a) {
  srv_ctx* ctx = a.c.ctx;
  a.out_len = 0;
  if (ctx->rdir == nullptr) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "no listing job");
    return -1;
  }
  char real[4096];
  if (check_rule_allowed_2(ctx, a.text, SD_CHK_READ, real, sizeof real, &a.c.err) == 0) return -1;
  if (librdir_enum_dir(ctx->rdir->ctx, real, &a.c.err) < 0) return -1;
  return 0;
}

int srv_rdir_read_dlist(sd_x2& a) {
  srv_ctx* ctx = a.c.ctx;
  a.out_len = 0;
  if (ctx->rdir == nullptr) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "no listing job");
    return -1;
  }
  if (a.out == nullptr) return 0;
  const int64_t r = librdir_read_item_list(ctx->rdir->ctx, a.out, a.olen);
  if (r < 0) {
    LOG_AT_FN("srv_rdir_read_dlist", LV_ERR, TAG, "librdir_read_item_list ret=%d error\n",
              static_cast<int>(r));
    return 0;
  }
  a.out_len = static_cast<size_t>(r);
  return 0;
}

void sd_rdir_free(srv_ctx* ctx) { close_job(ctx); }

namespace {

constexpr sd_ioctl2_row kRdirRows[] = {
    {.cmd = qvp_ioctl2::rdir_open, .run = srv_rdir_open},
    {.cmd = qvp_ioctl2::rdir_close, .run = srv_rdir_close},
    {.cmd = qvp_ioctl2::rdir_enum_dir, .run = srv_rdir_enum_dir},
    {.cmd = qvp_ioctl2::rdir_read, .run = srv_rdir_read_dlist},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_rdir_rows{kRdirRows};
