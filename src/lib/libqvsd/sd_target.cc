// Paths of path requests made ready for their OS calls (see internal/sd_target.h).
#include "libqvsd/internal/sd_target.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

int checked(srv_ctx* ctx, const char* path, int flags, sd_target* t, pl_errp* errp) {
  char out[4096];
  if (!sd_check_path(ctx->conf, ctx->rights, ctx->cwd, path, flags, out, sizeof out, errp)) {
    return -1;
  }
  return pl_border(-1, [&] {
    t->path = out;
    t->real = out;
    return 0;
  });
}

}  // namespace

void sd_os_error(pl_errp* errp, const char* op) {
  const int eno = errno != 0 ? errno : 1;
  errp_set(errp, __FILE__, __LINE__, op, os_verr_get(eno), "%s", os_errno_msg(eno));
}

int sd_target_name(srv_ctx* ctx, const char* path, int flags, sd_target* t, pl_errp* errp) {
  if (!sd_rights_confined(ctx->rights)) return checked(ctx, path, flags, t, errp);
  return pl_border(-1, [&] {
    std::string leaf, real;
    const int fd = sd_open_parent_confined(ctx->conf, ctx->rights, ctx->cwd, path, flags, &leaf,
                                           &real, errp);
    if (fd < 0) return -1;
    t->fd = fd;
    t->path = "/proc/self/fd/" + std::to_string(fd) + "/" + leaf;
    t->real = real;
    return 0;
  });
}

int sd_target_object(srv_ctx* ctx, const char* path, int flags, sd_target* t, pl_errp* errp) {
  if (!sd_rights_confined(ctx->rights)) return checked(ctx, path, flags, t, errp);
  char opened[4096];
  const int fd = sd_open_confined(ctx->conf, ctx->rights, ctx->cwd, path, flags,
                                  O_PATH | O_CLOEXEC, 0, opened, sizeof opened, errp);
  if (fd < 0) return -1;
  t->fd = fd;
  return pl_border(-1, [&] {
    t->path = "/proc/self/fd/" + std::to_string(fd);
    t->real = opened;
    return 0;
  });
}
