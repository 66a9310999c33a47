// The stat family ("stat", "stat2", "lstat2"), "statfs", "lsetxattr" and "lsblk".
#include <cstring>

#include "liblog/liblog.h"
#include "liblsblk/lsblk.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/str_conv_fmt.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_attr.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

int stat_imp(sd_call& c, bool follow, bool long_form) {
  os_stat_info st{};
  const char* path = blobmsg_get_string(c.tb[0]);
  c.subject = path;
  sd_target t;
  // The link itself is reached as a name in its directory, never followed.
  const int r = follow ? sd_target_object(c.ctx, path, SD_CHK_READ, &t, &c.err)
                       : sd_target_name(c.ctx, path, SD_CHK_READ, &t, &c.err);
  if (r == 0 && (follow ? os_stat(t.path.c_str(), &st) : os_lstat(t.path.c_str(), &st)) != 0) {
    sd_os_error(&c.err, follow ? "os_stat" : "os_lstat");
  }
  c.log_text = errp_get_msg(&c.err);
  return sd_stat_reply(c, st, long_form);
}

}  // namespace

int srv_stat(sd_call& c) { return stat_imp(c, true, false); }
int srv_stat2(sd_call& c) { return stat_imp(c, true, true); }
int srv_lstat2(sd_call& c) { return stat_imp(c, false, true); }

int srv_statfs(sd_call& c) {
  os_statfs_info info{};
  const char* path = blobmsg_get_string(c.tb[0]);
  c.subject = path;
  sd_target t;
  if (sd_target_object(c.ctx, path, SD_CHK_READ, &t, &c.err) == 0 &&
      os_get_fs_info(t.path.c_str(), &info) < 0) {
    sd_os_error(&c.err, "os_get_fs_info");
  }
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::FLAGS, info.flags) != 0 ||
      blobmsg_add_u32(b, "name_len", info.name_len) != 0 ||
      blobmsg_add_u64(b, "avail_bytes", info.avail_bytes) != 0 ||
      blobmsg_add_u64(b, "free_bytes", info.free_bytes) != 0 ||
      blobmsg_add_u64(b, "total_bytes", info.total_bytes) != 0 ||
      blobmsg_add_string(b, "fs_name", info.fs_name) != 0 ||
      blobmsg_add_string(b, "vol_name", info.vol_name) != 0) {
    return SD_OP_DROP;
  }
  return SD_OP_REPLY;
}

int srv_lsetxattr(sd_call& c) {
  srv_ctx* ctx = c.ctx;
  const char* path = blobmsg_get_string(c.tb[0]);
  const char* name = blobmsg_get_string(c.tb[1]);
  int flags = c.i32(2);
  const int32_t len = c.i32(3);
  c.subject = path;
  int32_t result = 0;
  const void* value = "";
  // The value's length is checked before anything is unpacked.
  if (!sd_size_ok(len)) {
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "len=%d error: out of range", len);
  } else {
    void* buf = nullptr;
    if (len > 0 && zcomp_alloc_align_pagesize(&ctx->zc, static_cast<size_t>(len)) == nullptr)
      return SD_OP_DROP;
    if (len > 0 && zcomp_unpack2_ex(&ctx->zc, blobmsg_data(c.tb[4]), blobmsg_data_len(c.tb[4]),
                                    &buf, static_cast<size_t>(len)) != 0) {
      LOG_AT_FN("srv_lsetxattr", LV_ERR, TAG, "zcomp_unpack2_ex ret=%d error\n", -1);
      return SD_OP_IGNORE;
    }
    if (buf != nullptr) value = buf;
    if (flags != 0 && flags != 1 && flags != 2) {
      LOG_AT_FN("srv_lsetxattr", LV_ERR, TAG, "flag=%d error: unspport\n", flags);
      flags = 0;
    }
    sd_target t;
    if (sd_check_xattr_name(ctx->rights, name, &c.err) == 0) {
      // refused: the status is in the call's record
    } else if (sd_target_name(ctx, path, SD_CHK_WRITE, &t, &c.err) == 0) {
      result = os_lsetxattr(t.path.c_str(), name, value, static_cast<size_t>(len), flags);
      if (result != 0) {
        result = -1;
        sd_os_error(&c.err, "os_lsetxattr");
      }
    }
  }
  c.note("name=[%s] val_len=%u flags=0x%x ", name, static_cast<unsigned>(len),
         static_cast<unsigned>(flags));
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::LEN, static_cast<uint32_t>(result)) != 0) {
    return SD_OP_DROP;
  }
  return SD_OP_REPLY;
}

int srv_lsblk(sd_call& c) {
  // Always timed: a listing walks every device of the host.
  sd_req_timer tm(true);
  LOG_AT_FN("srv_lsblk", LV_VERB, TAG, "==>\n");
  char* text = nullptr;
  if (sd_check_lsblk(c.ctx->rights, &c.err)) text = lsblk_list_all();
  LOG_AT_FN("srv_lsblk", tm.level_timed(c.err.code != 0, LV_DBG, LV_DBG), TAG, "time=[%s]\n",
            tm.text());
  c.reply_text = errp_get_msg(&c.err);
  blob_buf* b = c.reply_begin();
  const bool ok = b != nullptr &&
                  blobmsg_add_string(b, qvp_f::LSBLK, text != nullptr ? text : "") == 0;
  os_free(text);
  LOG_AT_FN("srv_lsblk", LV_VERB, TAG, "<==\n");
  return ok ? SD_OP_REPLY : SD_OP_DROP;
}
