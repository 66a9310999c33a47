// What every request handler of the service shares: parsing the received message against a
// field policy with every field required, the request timer behind the log line's level and
// time text, and the start of a reply ("errno" and "errno_str" from an error record).
#pragma once

#include <cstddef>
#include <cstdint>

#include "liblog/liblog.h"
#include "libpack/blobmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/clock.h"
#include "libpal/string/str_conv_fmt.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_srv.h"

namespace sd_req {

// 0 when every field of the policy is in the request, else non-zero (no reply is sent then).
template <size_t N>
[[nodiscard]] int parse(srv_ctx* ctx, const blobmsg_policy (&policy)[N], blob_attr** tb) {
  return blobmsg_parse_all(policy, static_cast<int>(N), tb, srv_req_payload(ctx),
                           srv_req_payload_len(ctx));
}

inline int64_t get_i64(const blob_attr* a) {
  return static_cast<int64_t>(blobmsg_get_u64(a));
}
inline int32_t get_i32(const blob_attr* a) {
  return static_cast<int32_t>(blobmsg_get_u32(a));
}

// The time of one request, measured only while file-access tracing is on.
class timer {
 public:
  explicit timer(const srv_ctx* ctx)
      : timed_(ctx->conf != nullptr && ctx->conf->trace_file_access_enable != 0),
        start_(timed_ ? static_cast<int64_t>(os_clock_ms()) : 0) {}
  // The log level of the request's line (a: fast and traced, b: untraced). Call once.
  int level(bool failed, int a, int b) {
    return log_level_pick_timed(timed_ ? 1 : 0, failed ? 1 : 0, &start_, a, b);
  }
  // The level where statuses of a missing or unusable name are not the server's failures.
  int open_level(int status, int a, int b) {
    if (status == -102 || status == -103 || status == -104 || status == -114) {
      return timed_ ? LV_ERR : LV_VERB;
    }
    return level(status != 0, a, b);
  }
  // After level(): "N/A" when not measured, else the elapsed time.
  const char* text() {
    return str_fmt_ms(timed_ ? static_cast<uint64_t>(start_) : UINT64_MAX, buf_, sizeof buf_);
  }

 private:
  bool timed_;
  int64_t start_;
  char buf_[32];
};

// The text of a record for a reply: "" when nothing failed, else its text or its code's message.
inline const char* err_text(const pl_errp* e) {
  return e->code == 0 ? "" : errp_get_msg(e);
}

// Starts ctx->reply with "errno" and "errno_str" of the record. 0, or -1.
[[nodiscard]] inline int reply_begin(srv_ctx* ctx, const pl_errp* e) {
  if (blob_buf_init(&ctx->reply, 2) != 0 ||
      blobmsg_add_u32(&ctx->reply, qvp_f::ERRNO, static_cast<uint32_t>(e->code)) != 0 ||
      blobmsg_add_string(&ctx->reply, qvp_f::ERRNO_STR, err_text(e)) != 0) {
    return -1;
  }
  return 0;
}

}  // namespace sd_req
