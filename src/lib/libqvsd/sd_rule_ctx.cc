// The path checks of one connection: the rule check of sd_rule.cc with the connection's rights,
// configuration and working directory, and the check flags of the two open forms.
#include "libpal/os/os_flags.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

int check_rule_allowed_2(srv_ctx* ctx, const char* path, int flags, char* out, size_t size,
                         pl_errp* errp) {
  return sd_check_path(ctx->conf, ctx->rights, ctx->cwd, path, flags, out, size, errp);
}

int check_open_allowed(srv_ctx* ctx, const char* path, uint32_t pf_flags, char* out, size_t size,
                       pl_errp* errp) {
  return check_rule_allowed_2(ctx, path, sd_open_check_flags(pf_flags), out, size, errp);
}

int check_wopen_allowed(srv_ctx* ctx, const char* path, uint32_t access, uint32_t disposition,
                        uint32_t attributes, char* out, size_t size, pl_errp* errp) {
  const int flags = os_wopen_is_write(access, disposition, attributes) != 0
                        ? SD_CHK_READ | SD_CHK_WRITE
                        : SD_CHK_READ;
  return check_rule_allowed_2(ctx, path, flags, out, size, errp);
}
