// The tool and shell sub-commands of "ioctl2": the disk-health tool (10100) and one line of the
// command shell (10101).
#include "libqvsd/internal/sd_ioctl2_tools.h"

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "liblsblk/lsblk.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/string/str_conv_fmt.h"
#include "libpal/string/str_url.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_ioctl2.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"
#include "libsmctl/smctl.h"

namespace {

constexpr const char* TAG = "sdsrv";

// The disk-health tool's device: a name of the host listing (every name is listed as
// "dev[N].name=[NAME]" on a line of its own) that the user's rules let it read.
int device_ok(void* user, const char* device, pl_errp* errp) {
  auto* ctx = static_cast<srv_ctx*>(user);
  if (strpbrk(device, "[]") != nullptr) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "device [%s] not listed", device);
    return 0;
  }
  const qv::heap_ptr<char> list(lsblk_list_all());
  const bool listed = pl_border<bool>(false, [&] {
    const std::string needle = std::string("].name=[") + device + "]\n";
    return list != nullptr && strstr(list.get(), needle.c_str()) != nullptr;
  });
  if (!listed) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "device [%s] not listed", device);
    return 0;
  }
  char real[4096];
  if (check_rule_allowed_2(ctx, device, SD_CHK_READ, real, sizeof real, errp) != 1) return 0;
  return 1;
}

}  // namespace

int x2_smctl(sd_x2& a) {
  srv_ctx* ctx = a.c.ctx;
  if (check_lsblk_allowed(ctx) != 1) {
    errp_set_from(&a.c.err, &ctx->errp);
    a.out_len = 0;
    return -1;
  }
  size_t len = a.olen;
  const int r = smctl_run_cmd(a.text, a.out, &len, &a.c.err, device_ok, ctx);
  a.out_len = r == 0 && a.out != nullptr ? len : 0;
  return r;
}

int x2_run_shell_cmd(sd_x2& a) {
  srv_ctx* ctx = a.c.ctx;
  const qvsd_conf* conf = ctx->conf != nullptr ? ctx->conf : qvsd_conf_get();
  if (conf->shell_cmd_proc == nullptr) {
    static constexpr char kNoHook[] = "shell_cmd_proc == NULL error";
    (void)sd_x2_text(a, "%s", kNoHook);
    ERRP_SET(&a.c.err, VERR_NOT_IMPLEMENTED, "%s", kNoHook);
    return -1;
  }
  // The shell runs in the daemon, with its rights, and its commands reach any path: a user held
  // to path rules would leave them through it.
  if (check_shell_allowed(ctx) != 1 || ctx->rights->rules != nullptr) {
    if (ctx->errp.code == 0) {
      ERRP_SET(&ctx->errp, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    }
    errp_set_from(&a.c.err, &ctx->errp);
    a.out_len = 0;
    return -1;
  }
  sd_req_timer tm(true);
  char scratch[1];
  char* out = a.out != nullptr ? a.out : scratch;
  const size_t size = a.out != nullptr ? a.olen : sizeof scratch;
  out[0] = 0;
  const int r = conf->shell_cmd_proc(a.text, out, size);
  a.out_len = a.out != nullptr ? strnlen(a.out, a.olen - 1) + 1 : 0;
  if (a.out != nullptr) a.out[a.out_len - 1] = 0;
  if (r < 0) ERRP_SET(&a.c.err, r, "%s", verr2str(r));
  // The line may carry secrets (URLs with passwords, "key=" options): the log shows them masked.
  char shown[URL_BUF_SIZE];
  LOG_AT_FN("srv_run_shell_cmd", r < 0 ? LV_ERR : LV_VERB, TAG, "[%s] time=[%s] ret=%d\n",
            url_safe_line(a.text, shown), tm.text(), r);
  return r < 0 ? -1 : 0;
}

namespace {

constexpr sd_ioctl2_row kToolRows[] = {
    {.cmd = qvp_ioctl2::disk_health, .run = x2_smctl},
    {.cmd = qvp_ioctl2::shell_cmd, .run = x2_run_shell_cmd},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_tool_rows{kToolRows};
