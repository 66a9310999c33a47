// The "ioctl" request and its sub-command table.
#include "libqvsd/sd_ioctl.h"

#include <cstring>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libqvsd/internal/sd_ioctl_cmds.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_srv.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* TAG = "sdsrv";

// 10001: the connection's compressor.
int srv_pack(sd_call& c, uint64_t, char* text) {
  srv_ctx* ctx = c.ctx;
  zcomp_ex* zc = &ctx->zc;
  const size_t n = strlen(text);
  if (n < sizeof zc->name) {
    memcpy(zc->name, text, n + 1);
  } else {
    zc->name[0] = 0;
  }
  const int r = zcomp_open_ex(zc);
  if (r != 0) ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "codec [%s] not supported", text);
  const int lv = log_level_pick(ctx->conf->trace_file_access_enable != 0, r != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_pack", lv, TAG, "[%s] ret=%d\n", zc->name, r);
  return r;
}

// 10002: the probe a client sends to learn that the server is there and answers.
int srv_probe(sd_call&, uint64_t, char*) {
  return 0;
}

constexpr sd_ioctl_row kIoctlTable[] = {
    {.cmd = qvp_ioctl::pack, .run = srv_pack},
    {.cmd = qvp_ioctl::probe, .run = srv_probe},
};

}  // namespace

int srv_ioctl(sd_call& c) {
  const uint64_t fd = c.u64(0);
  const int32_t cmd = c.i32(1);
  // The argument text never reaches past its field: one without its NUL ends at the field's end.
  const auto* raw = static_cast<const char*>(blobmsg_data(c.tb[3]));
  std::string text = pl_border<std::string>(
      std::string(), [&] { return std::string(raw, strnlen(raw, blobmsg_data_len(c.tb[3]))); });
  int r = -1;
  const sd_ioctl_row* row = nullptr;
  for (const sd_ioctl_row& x : kIoctlTable) {
    if (qvp_num(x.cmd) == cmd) row = &x;
  }
  if (row == nullptr) row = sd_ioctl_path_row(cmd);
  if (row != nullptr) {
    r = row->run(c, fd, text.data());
    if (c.ctx->shell_mode) return SD_OP_SILENT;  // the shell session has taken the connection
  } else {
    LOG_AT_FN("srv_ioctl1", LV_ERR, TAG, "cmd=%d error: unsupported command\n", cmd);
    ERRP_SET(&c.err, VERR_NOT_SUPPORTED,
             "unsupported commands, please upgrade qvsd to the latest version");
  }
  if (r == 0) errp_clear(&c.err);
  return SD_OP_REPLY;
}
