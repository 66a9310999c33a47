// The request table with its 256-slot index, and the dispatcher that runs every request through
// the one skeleton described in sd_dispatch.h.
#include "libqvsd/sd_dispatch.h"

#include <cstdio>
#include <cstring>

#include "libnet/net_handle.h"
#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/string/str_conv_fmt.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/sd_attr.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_rate.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_ioctl.h"
#include "libqvsd/sd_ioctl2.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"
#include "libqvsd/sd_login.h"

namespace {

constexpr const char* TAG = "sdsrv";

// Fast and untimed levels of the request lines.
constexpr int V = LV_VERB;
constexpr int D = LV_DBG;

}  // namespace

// ---- Request table ----

const srv_req_entry g_srv_req_table[] = {
    {.code = qvp_req::pread, .name = "pread", .fields = kSdPreadFields,
     .flags = SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_pread,
     .log_fn = "srv_pread", .lv_fast = V, .lv_untimed = V,
     .parse_note = {LV_DBG, "blobmsg_parse failed\n"}},
    {.code = qvp_req::read, .name = "read", .fields = kSdReadFields,
     .flags = SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_read,
     .log_fn = "srv_read", .lv_fast = V, .lv_untimed = V,
     .parse_note = {LV_DBG, "blobmsg_parse failed\n"}},
    {.code = qvp_req::pwrite, .name = "pwrite", .fields = kSdPwriteFields,
     .flags = SD_REQ_WRITE | SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_pwrite,
     .log_fn = "srv_pwrite", .lv_fast = V, .lv_untimed = V},
    {.code = qvp_req::write, .name = "write", .fields = kSdWriteFields,
     .flags = SD_REQ_WRITE | SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_write,
     .log_fn = "srv_write", .lv_fast = V, .lv_untimed = V},
    {.code = qvp_req::fstat, .name = "fstat", .fields = kSdFdFields,
     .flags = SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_fstat,
     .log_fn = "srv_fstat", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::ioctl, .name = "ioctl", .fields = kSdIoctlFields, .flags = 0,
     .op = srv_ioctl, .parse_note = {LV_ERR, "blobmsg_parse ret=%d\n"}},
    {.code = qvp_req::ioctl2, .name = "ioctl2", .fields = kSdIoctl2Fields, .flags = 0,
     .op = srv_ioctl2, .parse_note = {LV_ERR, "blobmsg_parse ret=%d\n"}},
    {.code = qvp_req::open, .name = "open", .fields = kSdOpenFields,
     .flags = SD_REQ_TIMED | SD_REQ_NAME_STATUS, .op = srv_open,
     .log_fn = "srv_open", .lv_fast = D, .lv_untimed = V,
     .parse_note = {LV_ERR, "parse data error\n"}},
    // The handle goes through the close itself: it is taken out of the table under its lock.
    {.code = qvp_req::close, .name = "close", .fields = kSdFdFields, .flags = SD_REQ_TIMED,
     .op = srv_close, .log_fn = "srv_close", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::seek, .name = "seek", .fields = kSdSeekFields,
     .flags = SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_seek,
     .log_fn = "srv_seek", .lv_fast = V, .lv_untimed = V},
    {.code = qvp_req::fsync, .name = "fsync", .fields = kSdFdFields,
     .flags = SD_REQ_WRITE | SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_fsync,
     .log_fn = "srv_fsync", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::ftruncate, .name = "ftruncate", .fields = kSdTruncateFields,
     .flags = SD_REQ_WRITE | SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_ftruncate,
     .log_fn = "srv_ftruncate", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::fstat2, .name = "fstat2", .fields = kSdFdFields,
     .flags = SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_fstat2,
     .log_fn = "srv_fstat", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::info, .name = "info", .fields = {}, .flags = 0, .op = srv_info},
    {.code = qvp_req::stat, .name = "stat", .fields = kSdPathFields,
     .flags = SD_REQ_TIMED | SD_REQ_NAME_STATUS, .op = srv_stat,
     .log_fn = "srv_stat", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::stat2, .name = "stat2", .fields = kSdPathFields,
     .flags = SD_REQ_TIMED | SD_REQ_NAME_STATUS, .op = srv_stat2,
     .log_fn = "srv_stat", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::lstat2, .name = "lstat2", .fields = kSdPathFields,
     .flags = SD_REQ_TIMED | SD_REQ_NAME_STATUS, .op = srv_lstat2,
     .log_fn = "srv_lstat", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::statfs, .name = "statfs", .fields = kSdPathFields, .flags = SD_REQ_TIMED,
     .op = srv_statfs, .log_fn = "srv_statfs", .lv_fast = D, .lv_untimed = V,
     .parse_note = {LV_ERR, "blobmsg_parse error\n"}},
    {.code = qvp_req::lsetxattr, .name = "lsetxattr", .fields = kSdXattrFields,
     .flags = SD_REQ_TIMED | SD_REQ_UNSUP_STATUS, .op = srv_lsetxattr,
     .log_fn = "srv_lsetxattr", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::lsblk, .name = "lsblk", .fields = {}, .flags = 0, .op = srv_lsblk},
    {.code = qvp_req::opendir, .name = "opendir", .fields = kSdOpendirFields,
     .flags = SD_REQ_TIMED | SD_REQ_NAME_STATUS, .op = srv_opendir,
     .log_fn = "srv_opendir", .lv_fast = D, .lv_untimed = V,
     .parse_note = {LV_ERR, "parse data error\n"}},
    {.code = qvp_req::opendir2, .name = "opendir2", .fields = kSdOpendir2Fields,
     .flags = SD_REQ_TIMED | SD_REQ_NAME_STATUS, .op = srv_opendir2,
     .log_fn = "srv_opendir2", .lv_fast = D, .lv_untimed = V,
     .parse_note = {LV_ERR, "parse data error\n"}},
    // A directory handle is looked up by the operation (the dispatcher's lookup is for files);
    // the listing's own line has no status.
    {.code = qvp_req::readdir, .name = "readdir", .fields = kSdReaddirFields, .flags = 0,
     .op = srv_readdir, .parse_note = {LV_DBG, "blobmsg_parse failed\n"}},
    {.code = qvp_req::readdir2, .name = "readdir2", .fields = kSdReaddirFields, .flags = 0,
     .op = srv_readdir2, .parse_note = {LV_DBG, "blobmsg_parse failed\n"}},
    {.code = qvp_req::closedir, .name = "closedir", .fields = kSdFdFields, .flags = SD_REQ_TIMED,
     .op = srv_closedir, .log_fn = "srv_closedir", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::wopen, .name = "wopen", .fields = kSdWopenFields,
     .flags = SD_REQ_TIMED | SD_REQ_NAME_STATUS, .op = srv_wopen,
     .log_fn = "srv_wopen", .lv_fast = D, .lv_untimed = V,
     .parse_note = {LV_ERR, "parse data error\n"}},
    {.code = qvp_req::open2, .name = "open2", .fields = kSdOpen2Fields,
     .flags = SD_REQ_TIMED | SD_REQ_NAME_STATUS, .op = srv_open2,
     .log_fn = "srv_open2", .lv_fast = D, .lv_untimed = V,
     .parse_note = {LV_ERR, "parse data error\n"}},
    {.code = qvp_req::finfo, .name = "finfo", .fields = kSdFdFields,
     .flags = SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_finfo,
     .log_fn = "srv_finfo", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::flock, .name = "flock", .fields = kSdFlockFields,
     .flags = SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_flock,
     .log_fn = "srv_flock", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::futime, .name = "futime", .fields = kSdFutimeFields,
     .flags = SD_REQ_WRITE | SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_futime,
     .log_fn = "srv_futime", .lv_fast = D, .lv_untimed = V},
    {.code = qvp_req::futime2, .name = "futime2", .fields = kSdFutime2Fields,
     .flags = SD_REQ_WRITE | SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_futime2,
     .log_fn = "srv_futime", .lv_fast = D, .lv_untimed = V},
    // Pattern writes need the write right as every write does.
    {.code = qvp_req::pwritx, .name = "pwritx", .fields = kSdPwritxFields,
     .flags = SD_REQ_WRITE | SD_REQ_HANDLE | SD_REQ_TIMED, .op = srv_pwritex,
     .log_fn = "srv_pwritex", .lv_fast = D, .lv_untimed = D},
    {.code = qvp_req::init, .name = "init", .fields = kSdInitFields,
     .flags = SD_REQ_BEFORE_LOGIN, .op = srv_init,
     .parse_note = {LV_DBG, "blobmsg_parse failed ret=%d\n"}},
    {.code = qvp_req::init2, .name = "init2", .fields = kSdInit2Fields,
     .flags = SD_REQ_BEFORE_LOGIN, .op = srv_init2,
     .parse_note = {LV_DBG, "blobmsg_parse failed ret=%d\n"}},
    {.code = qvp_req::init3, .name = "init3", .fields = kSdInit3Fields,
     .flags = SD_REQ_BEFORE_LOGIN, .op = srv_init3,
     .parse_note = {LV_DBG, "blobmsg_parse failed ret=%d\n"}},
    {.code = qvp_req::exit, .name = "exit", .fields = {}, .flags = SD_REQ_ENDS_CONN,
     .op = srv_exit},
};
const size_t g_srv_req_count = sizeof g_srv_req_table / sizeof g_srv_req_table[0];

namespace {

struct req_index {
  const srv_req_entry* slot[256] = {};
  bool ok = true;
};

const req_index& index_of_table() {
  static const req_index idx = [] {
    req_index x;
    for (size_t i = 0; i < g_srv_req_count; i++) {
      const srv_req_entry& e = g_srv_req_table[i];
      const uint8_t c = qvp_num(e.code);
      const char* fault = srv_req_row_fault(e);
      if (fault == nullptr && x.slot[c] != nullptr) fault = "repeats its code";
      if (fault != nullptr) {
        LOGE(TAG, "request table: row %d (code %d) %s\n", static_cast<int>(i), c, fault);
        x.ok = false;
        continue;
      }
      x.slot[c] = &e;
    }
    return x;
  }();
  return idx;
}

// The level of a request's line: the statuses a row names as no fault of the server log at
// verbose level, or at error level while tracing; the others as the timer picks.
int request_level(sd_req_timer& tm, const srv_req_entry& row, int status) {
  if ((row.flags & SD_REQ_NAME_STATUS) != 0 &&
      (status == VERR_FILE_NOT_FOUND || status == VERR_PATH_NOT_FOUND ||
       status == VERR_INVALID_NAME || status == VERR_SHARING_VIOLATION)) {
    return tm.measured() ? LV_ERR : LV_VERB;
  }
  if ((row.flags & SD_REQ_UNSUP_STATUS) != 0 && status == VERR_NOT_SUPPORTED) {
    return tm.measured() ? LV_ERR : LV_VERB;
  }
  return tm.level_timed(status != 0, row.lv_fast, row.lv_untimed);
}

const char* status_text(const pl_errp* e) { return e->code == 0 ? "" : errp_get_msg(e); }

void log_request(sd_call& c, sd_req_timer& tm) {
  const srv_req_entry& row = *c.row;
  const int lv = request_level(tm, row, c.err.code);
  const char* text = c.log_text != nullptr ? c.log_text : status_text(&c.err);
  if ((row.flags & SD_REQ_HANDLE) != 0) {
    LOG_AT_FN(row.log_fn, lv, TAG, "[%s] fd=0x%zx %stime=[%s] eno=%d [%s]\n",
              vf_get_handle_name(c.h), static_cast<size_t>(c.fd), c.detail, tm.text(),
              c.err.code, text);
  } else {
    LOG_AT_FN(row.log_fn, lv, TAG, "[%s] %stime=[%s] eno=%d [%s]\n", c.subject.c_str(), c.detail,
              tm.text(), c.err.code, text);
  }
}

void errp_oom(pl_errp* e) {
  if (e->code == 0) ERRP_SET(e, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
}

// Sends the reply; small ones leave a TLS session in one record: a header written alone would
// wake the client for 8 bytes, and again for the rest. A plain socket sends the frame in one
// call, which does that already.
int send_reply(srv_ctx* ctx) {
  const auto* root = static_cast<const blob_attr*>(ctx->reply.buf);
  const bool hold = ctx->nc.ssl != nullptr && root != nullptr &&
                    blob_pad_len(root) <= SD_HOLD_REPLY_MAX && net_hold_writes(&ctx->nc, 1) == 0;
  const int sent = srv_send_reply(ctx);
  if (hold) (void)net_hold_writes(&ctx->nc, 0);
  return sent;
}

}  // namespace

const char* srv_req_row_fault(const srv_req_entry& e) {
  if (e.op == nullptr || e.name == nullptr) return "has no name or no operation";
  if (e.fields.size() > SD_REQ_FIELDS_MAX) return "has too many fields";
  for (const blobmsg_policy& p : e.fields) {
    if (p.name == nullptr || p.type == BLOBMSG_TYPE_UNSPEC || p.type > BLOBMSG_TYPE_LAST) {
      return "has a field without name or known type";
    }
  }
  if ((e.flags & SD_REQ_TIMED) != 0 && e.log_fn == nullptr) return "is timed without a log name";
  if ((e.flags & SD_REQ_HANDLE) != 0 &&
      (e.fields.empty() || strcmp(e.fields[0].name, qvp_f::FD) != 0 ||
       e.fields[0].type != BLOBMSG_TYPE_INT64)) {
    return "takes a handle but its first field is not \"fd\"";
  }
  return nullptr;
}

const srv_req_entry* srv_req_find(int code) {
  if (code < 0 || code > 0xFF) return nullptr;
  return index_of_table().slot[code];
}

int srv_req_table_check() { return index_of_table().ok ? 0 : -1; }

// ---- The call ----

blob_buf* sd_call::reply_begin() {
  reply_begun = true;
  blob_buf* b = &ctx->reply;
  const char* text = reply_text != nullptr ? reply_text : status_text(&err);
  if (blob_buf_init(b, 2) != 0 ||
      blobmsg_add_u32(b, qvp_f::ERRNO, static_cast<uint32_t>(err.code)) != 0 ||
      blobmsg_add_string(b, qvp_f::ERRNO_STR, text) != 0) {
    return nullptr;
  }
  return b;
}

blob_buf* sd_call::reply_own() {
  reply_begun = true;
  return blob_buf_init(&ctx->reply, 2) == 0 ? &ctx->reply : nullptr;
}

void sd_call::note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(detail, sizeof detail, fmt, ap);
  va_end(ap);
}

// ---- The dispatcher ----

int srv_dispatch(srv_ctx* ctx, const srv_req_entry* row) {
  sd_call c{};
  c.ctx = ctx;
  c.row = row;
  c.rate_sent = -1;
  c.rate_received = -1;
  if (!row->fields.empty()) {
    const int pr = blobmsg_parse_all(row->fields.data(), static_cast<int>(row->fields.size()),
                                     c.tb, srv_req_payload(ctx), srv_req_payload_len(ctx));
    if (pr != 0) {
      if (row->parse_note.text != nullptr) {
        // Under the request's own function name ("srv_open"), as the request's other lines.
        char fn[64];
        snprintf(fn, sizeof fn, "srv_%s", row->name);
        LOG_AT_FN(fn, row->parse_note.level, TAG, row->parse_note.text, pr);
      }
      return SD_DISPATCH_NOT_SERVED;
    }
  }
  const bool timed = (row->flags & SD_REQ_TIMED) != 0;
  sd_req_timer tm(ctx);
  if ((row->flags & SD_REQ_WRITE) != 0) (void)sd_check_write(ctx->conf, ctx->rights, &c.err);
  if ((row->flags & SD_REQ_HANDLE) != 0) {
    c.fd = c.u64(0);
    if (c.ok()) {
      c.h = vf_find_file(ctx, c.fd, &c.err);
      c.no_handle = c.h == nullptr;
    }
  }
  const bool logged_in = ctx->logged_in != 0;
  int r = pl_border<int>(-1, [&] { return row->op(c); });
  if (logged_in) ++ctx->served_logged_in;
  if (r < 0) {
    // Out of memory inside the operation: the status-only reply says so.
    errp_oom(&c.err);
    c.reply_text = nullptr;
    c.log_text = nullptr;
    c.reply_begun = false;
    r = SD_OP_REPLY;
  }
  if (r == SD_OP_IGNORE) return SD_DISPATCH_NOT_SERVED;
  // An operation that gave up because memory ran out would leave the peer waiting for a reply
  // that does not come: the connection ends instead.
  if (r == SD_OP_DROP) return SD_DISPATCH_NO_MEMORY;
  if (timed) log_request(c, tm);
  if (r == SD_OP_SILENT) return SD_DISPATCH_DONE;
  if (!c.reply_begun && c.reply_begin() == nullptr) return SD_DISPATCH_NO_MEMORY;
  const int sent = send_reply(ctx);
  if (c.rate_received >= 0) srv_rate_limit(ctx, static_cast<uint64_t>(c.rate_received), 0);
  if (c.rate_sent > 0 && sent == 0) srv_rate_limit(ctx, static_cast<uint64_t>(c.rate_sent), 1);
  return sent;
}
