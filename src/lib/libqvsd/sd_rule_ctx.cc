// The checks of one connection: the rule check of sd_rule.cc with the connection's rights,
// configuration and working directory, the check flags of the two open forms, and the write,
// device-listing and shell rights.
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

int check_rule_allowed(srv_ctx* ctx, const char* path, int flags, char* out, size_t size) {
  return check_rule_allowed_2(ctx, path, flags, out, size, &ctx->errp);
}

int check_write_allowed_2(srv_ctx* ctx, pl_errp* errp) {
  return sd_check_write(ctx->conf, ctx->rights, errp);
}

int check_write_allowed(srv_ctx* ctx) {
  errp_clear(&ctx->errp);
  return check_write_allowed_2(ctx, &ctx->errp);
}

int check_lsblk_allowed(srv_ctx* ctx) { return sd_check_lsblk(ctx->rights, &ctx->errp); }

int check_shell_allowed(srv_ctx* ctx) { return sd_check_shell(ctx->rights, &ctx->errp); }
