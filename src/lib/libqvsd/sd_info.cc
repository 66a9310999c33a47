// The "info" request: the server facts text a client reads after its login, eleven lines in their
// order; the instance's and its kernel's ids follow only when the request's "param" asks for them
// (qvp_info::ASK_IDS), so that a client reading the facts as a list of keys meets no other line.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libblock/bd_order.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_identity.h"
#include "libpal/os/os_priv.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_srv.h"
#include "libqvsd/sd_ioctl.h"
#include "libqvsd/sd_rule.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* TAG = "sdsrv";

// The host name, read once; "none" when the host has none.
const char* host_name() {
  static const std::string name = [] {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
    buf[sizeof buf - 1] = 0;
    return std::string(buf[0] == 0 || strcmp(buf, "(none)") == 0 ? "none" : buf);
  }();
  return name.c_str();
}

// Whether the request's "param" text asks for the ids. The message is otherwise unread: a
// missing or malformed "param" asks for nothing.
bool asks_ids(const srv_ctx* ctx) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::PARAM, BLOBMSG_TYPE_STRING}};
  blob_attr* tb[1] = {};
  if (blobmsg_parse(pol, 1, tb, srv_req_payload(ctx), srv_req_payload_len(ctx)) != 0 ||
      tb[0] == nullptr)
    return false;
  return strcmp(blobmsg_get_string(tb[0]), qvp_info::ASK_IDS) == 0;
}

}  // namespace

int srv_info(sd_call& c) {
  srv_ctx* ctx = c.ctx;
  blob_buf* b = c.reply_begin();
  if (b == nullptr) return SD_OP_DROP;
  LOGV(TAG, "==>\n");
  const int readonly = sd_check_write(ctx->conf, ctx->rights, &ctx->errp) ? 0 : 1;
  const int lsblk = sd_check_lsblk(ctx->rights, &ctx->errp);
  const int shell = sd_check_shell(ctx->rights, &ctx->errp);
  const char* log = log_get_file_name(nullptr);
  const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  const bool ids = asks_ids(ctx);
  const std::string text = pl_border<std::string>(std::string(), [&] {
    char line[4096 + 64];
    std::string s;
    const auto add = [&](const char* key, const char* value) {
      snprintf(line, sizeof line, "%s=[%s]\n", key, value);
      s += line;
    };
    add("ver", ctx->conf->version.c_str());
    add("plat", g_pl_identity.os_name != nullptr ? g_pl_identity.os_name : "linux");
    add("arch", g_pl_identity.arch_name != nullptr ? g_pl_identity.arch_name : "");
    add("bit", sizeof(void*) == 8 ? "64" : "32");
    add("order", little ? "little" : "big");
    add("hostname", host_name());
    add("log_file", log != nullptr ? log : "");
    add("is_root", os_is_root() ? "1" : "0");
    add("readonly", readonly ? "1" : "0");
    add("allow_lsblk", lsblk ? "1" : "0");
    add("allow_shell", shell ? "1" : "0");
    if (ids) {
      add(qvp_info::SRV_ID, bd_self_id());
      if (bd_kernel_id()[0] != '\0') add(qvp_info::BOOT_ID, bd_kernel_id());
    }
    return s;
  });
  if (blobmsg_add_string(b, qvp_f::INFO, text.c_str()) != 0) return SD_OP_DROP;
  return SD_OP_REPLY;
}
