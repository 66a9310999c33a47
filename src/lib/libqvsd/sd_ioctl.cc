// The "ioctl" request and its sub-command table.
#include "libqvsd/sd_ioctl.h"

#include <cstring>
#include <string>

#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libqvsd/internal/sd_req.h"

namespace {

constexpr const char* TAG = "sdsrv";

const blobmsg_policy kIoctlPolicy[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                       {qvp_f::CMD, BLOBMSG_TYPE_INT32},
                                       {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                       {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};

// 10001: the connection's compressor.
int srv_pack(srv_ctx* ctx, uint64_t, char* text) {
  zcomp_ex* zc = &ctx->zc;
  const size_t n = strlen(text);
  if (n < sizeof zc->name) {
    memcpy(zc->name, text, n + 1);
  } else {
    zc->name[0] = 0;
  }
  const int r = zcomp_open_ex(zc);
  if (r != 0) ERRP_SET(&ctx->errp, VERR_INVALID_PARAMETER, "codec [%s] not supported", text);
  const int lv = log_level_pick(ctx->conf->trace_file_access_enable != 0, r != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_pack", lv, TAG, "[%s] ret=%d\n", zc->name, r);
  return r;
}

// 10002: the probe a client sends to learn that the server is there and answers.
int srv_probe(srv_ctx*, uint64_t, char*) {
  return 0;
}

struct ioctl_row {
  int32_t cmd;
  int (*run)(srv_ctx* ctx, uint64_t fd, char* text);
};
constexpr ioctl_row kIoctlTable[] = {
    {qvp_num(qvp_ioctl::pack), srv_pack},
    {qvp_num(qvp_ioctl::probe), srv_probe},
};

}  // namespace

int srv_ioctl(srv_ctx* ctx) {
  blob_attr* tb[4];
  const int pr = sd_req::parse(ctx, kIoctlPolicy, tb);
  if (pr != 0) {
    LOGE(TAG, "blobmsg_parse ret=%d\n", pr);
    return 2;
  }
  errp_clear(&ctx->errp);
  const uint64_t fd = blobmsg_get_u64(tb[0]);
  const int32_t cmd = sd_req::get_i32(tb[1]);
  // The argument text never reaches past its field: one without its NUL ends at the field's end.
  const auto* raw = static_cast<const char*>(blobmsg_data(tb[3]));
  std::string text = pl_border<std::string>(
      std::string(), [&] { return std::string(raw, strnlen(raw, blobmsg_data_len(tb[3]))); });
  int r = -1;
  const ioctl_row* row = nullptr;
  for (const ioctl_row& x : kIoctlTable) {
    if (x.cmd == cmd) row = &x;
  }
  if (row != nullptr) {
    r = row->run(ctx, fd, text.data());
  } else {
    LOG_AT_FN("srv_ioctl1", LV_ERR, TAG, "cmd=%d error: unsupported command\n", cmd);
    ERRP_SET(&ctx->errp, VERR_NOT_SUPPORTED,
             "unsupported commands, please upgrade qvsd to the latest version");
  }
  if (r == 0) errp_clear(&ctx->errp);
  if (sd_req::reply_begin(ctx, &ctx->errp) != 0) return 2;
  return srv_send_reply(ctx);
}
