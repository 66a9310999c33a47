// The small requests on an open handle: "seek", "ftruncate", "fsync" and "fstat"/"fstat2".
#include <cstring>

#include "libpal/comm/verrmsg.h"
#include "libqvsd/internal/sd_req.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"

namespace {

constexpr const char* TAG = "sdsrv";

const blobmsg_policy kSeekPolicy[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                      {qvp_f::OFFSET, BLOBMSG_TYPE_INT64},
                                      {qvp_f::MODE, BLOBMSG_TYPE_INT64}};
const blobmsg_policy kTruncatePolicy[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                          {qvp_f::LEN, BLOBMSG_TYPE_INT64}};
const blobmsg_policy kFdPolicy[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64}};

int send_status(srv_ctx* ctx, const pl_errp* e) {
  if (sd_req::reply_begin(ctx, e) != 0) return 2;
  return srv_send_reply(ctx);
}

// The stat reply: the first eight keys, and in the long form the nanoseconds, links, devices,
// inode and block counts. "errno_str" is the status message, also on success.
int send_stat(srv_ctx* ctx, const pl_errp* e, const os_stat_info& st, bool long_form) {
  blob_buf* b = &ctx->reply;
  const auto u32 = [&](const char* k, uint64_t v) {
    return blobmsg_add_u32(b, k, static_cast<uint32_t>(v)) == 0;
  };
  const auto u64 = [&](const char* k, uint64_t v) { return blobmsg_add_u64(b, k, v) == 0; };
  bool ok = blob_buf_init(b, 2) == 0 && u32(qvp_f::ERRNO, static_cast<uint32_t>(e->code)) &&
            blobmsg_add_string(b, qvp_f::ERRNO_STR, verr2str(e->code)) == 0 &&
            u32(qvp_f::TYPE, (st.type & OS_ST_LINK) | ((st.type & 0xff) == OS_ST_DIR ? 1 : 2)) &&
            u32("attrib_mode", st.mode) && u32("uid", st.uid) && u32("gid", st.gid) &&
            u64("len", st.size) && u64("time_access", static_cast<uint64_t>(st.atime)) &&
            u64("time_write", static_cast<uint64_t>(st.mtime)) &&
            u64("time_create", static_cast<uint64_t>(st.ctime));
  if (ok && long_form) {
    ok = u32("time_access_ns", static_cast<uint64_t>(st.atime_ns)) &&
         u32("time_write_ns", static_cast<uint64_t>(st.mtime_ns)) &&
         u32("time_create_ns", static_cast<uint64_t>(st.ctime_ns)) && u64("st_nlink", st.nlink) &&
         u64("st_dev", st.dev) && u64("st_rdev", st.rdev) && u64("st_ino", st.ino) &&
         u64("st_blksize", static_cast<uint64_t>(st.blksize)) &&
         u64("st_blocks", static_cast<uint64_t>(st.blocks));
  }
  return ok ? srv_send_reply(ctx) : 2;
}

int fstat_imp(srv_ctx* ctx, bool long_form) {
  blob_attr* tb[1];
  if (sd_req::parse(ctx, kFdPolicy, tb) != 0) return 2;
  sd_req::timer tm(ctx);
  pl_errp e{};
  os_stat_info st{};
  const uint64_t fd = blobmsg_get_u64(tb[0]);
  vf_handle* h = vf_find_file(ctx, fd, &e);
  if (h != nullptr && vf_fstat(h, &st) != 0) (void)vf_vperror(h, &e);
  const int lv = tm.level(e.code != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_fstat", lv, TAG, "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n", vf_get_handle_name(h),
            static_cast<size_t>(fd), tm.text(), e.code, sd_req::err_text(&e));
  return send_stat(ctx, &e, st, long_form);
}

}  // namespace

int srv_seek(srv_ctx* ctx) {
  blob_attr* tb[3];
  if (sd_req::parse(ctx, kSeekPolicy, tb) != 0) return 2;
  sd_req::timer tm(ctx);
  pl_errp e{};
  const uint64_t fd = blobmsg_get_u64(tb[0]);
  const int64_t offset = sd_req::get_i64(tb[1]);
  const int64_t mode = sd_req::get_i64(tb[2]);
  int64_t r = -1;
  vf_handle* h = vf_find_file(ctx, fd, &e);
  if (h != nullptr) {
    // The origin is checked whole: a 64-bit value is never cut down to a valid one.
    if (mode < 0 || mode > 2) {
      ERRP_SET(&e, VERR_INVALID_PARAMETER, "Unsupported seek mode=%lld",
               static_cast<long long>(mode));
    } else if ((r = vf_seek(h, offset, static_cast<int>(mode))) < 0) {
      (void)vf_vperror(h, &e);
    }
  }
  const int lv = tm.level(e.code != 0, LV_VERB, LV_VERB);
  LOG_AT_FN("srv_seek", lv, TAG, "[%s] fd=0x%zx offset=%lli mode=0x%x time=[%s] eno=%d [%s]\n",
            vf_get_handle_name(h), static_cast<size_t>(fd), static_cast<long long>(offset),
            static_cast<unsigned>(mode), tm.text(), e.code, sd_req::err_text(&e));
  if (sd_req::reply_begin(ctx, &e) != 0 ||
      blobmsg_add_u64(&ctx->reply, qvp_f::OFFSET, static_cast<uint64_t>(r)) != 0) {
    return 2;
  }
  return srv_send_reply(ctx);
}

int srv_ftruncate(srv_ctx* ctx) {
  blob_attr* tb[2];
  if (sd_req::parse(ctx, kTruncatePolicy, tb) != 0) return 2;
  sd_req::timer tm(ctx);
  pl_errp e{};
  const uint64_t fd = blobmsg_get_u64(tb[0]);
  const int64_t len = sd_req::get_i64(tb[1]);
  vf_handle* h = nullptr;
  if (sd_check_write(ctx->conf, ctx->rights, &e) && (h = vf_find_file(ctx, fd, &e)) != nullptr) {
    if (len < 0) {
      ERRP_SET(&e, VERR_INVALID_PARAMETER, "len=%lld error: negative", static_cast<long long>(len));
    } else if (vf_ftruncate(h, len) != 0) {
      (void)vf_vperror(h, &e);
    }
  }
  const int lv = tm.level(e.code != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_ftruncate", lv, TAG, "[%s] fd=0x%zx len=%llu time=[%s] eno=%d [%s]\n",
            vf_get_handle_name(h), static_cast<size_t>(fd), static_cast<unsigned long long>(len),
            tm.text(), e.code, sd_req::err_text(&e));
  return send_status(ctx, &e);
}

int srv_fsync(srv_ctx* ctx) {
  blob_attr* tb[1];
  if (sd_req::parse(ctx, kFdPolicy, tb) != 0) return 2;
  sd_req::timer tm(ctx);
  pl_errp e{};
  const uint64_t fd = blobmsg_get_u64(tb[0]);
  vf_handle* h = nullptr;
  if (sd_check_write(ctx->conf, ctx->rights, &e) && (h = vf_find_file(ctx, fd, &e)) != nullptr &&
      vf_fsync(h) != 0) {
    (void)vf_vperror(h, &e);
  }
  const int lv = tm.level(e.code != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_fsync", lv, TAG, "[%s] fd=0x%zx time=[%s] eno=%d [%s]\n", vf_get_handle_name(h),
            static_cast<size_t>(fd), tm.text(), e.code, sd_req::err_text(&e));
  return send_status(ctx, &e);
}

int srv_fstat(srv_ctx* ctx) {
  return fstat_imp(ctx, false);
}
int srv_fstat2(srv_ctx* ctx) {
  return fstat_imp(ctx, true);
}
