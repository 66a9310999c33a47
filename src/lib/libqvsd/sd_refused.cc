// The reply to a request whose frame the budget refused: one row per request whose failure reply
// carries more than "errno" and "errno_str", each field with the value the request answers when
// it fails, in the order the request adds them (sd_file.cc, sd_fops.cc, sd_stat.cc, sd_dir.cc,
// sd_open2.cc, sd_ioctl2.cc, sd_login.cc). Requests without a row answer with the two alone, as
// they do when they fail.
#include "libqvsd/internal/sd_refused.h"

#include <cstdint>
#include <span>

#include "liblog/liblog.h"
#include "libpack/blobmsg.h"
#include "libpack/zcomp.h"
#include "libpal/env/clock.h"
#include "libqvproto/qvp_proto.h"

namespace {

constexpr const char* TAG = "sdsrv";

// How a field of a failure reply is added.
enum class fkind : uint8_t {
  i32,     // a 32-bit integer
  i64,     // a 64-bit integer
  str,     // an empty text
  raw,     // an empty binary field
  packed,  // no bytes, packed with the connection's codec (a read's data)
};

struct fail_field {
  const char* name;
  fkind kind;
  int64_t value;
};

struct refused_row {
  qvp_req code;
  std::span<const fail_field> fields;
  // The request ends its connection without a reply ("exit").
  bool ends;
};

constexpr fail_field kRead[] = {
    {qvp_f::LEN, fkind::i32, 0}, {qvp_f::FLAGS, fkind::i32, 0}, {qvp_f::DATA, fkind::packed, 0}};
// Every write's failure: "len" -1.
constexpr fail_field kWrite[] = {{qvp_f::LEN, fkind::i32, -1}};
constexpr fail_field kOpen[] = {{qvp_f::FD, fkind::i64, 0}};
constexpr fail_field kSeek[] = {{qvp_f::OFFSET, fkind::i64, -1}};
constexpr fail_field kStat[] = {{qvp_f::TYPE, fkind::i32, 0},  {"attrib_mode", fkind::i32, 0},
                                {"uid", fkind::i32, 0},        {"gid", fkind::i32, 0},
                                {"len", fkind::i64, 0},        {"time_access", fkind::i64, 0},
                                {"time_write", fkind::i64, 0}, {"time_create", fkind::i64, 0}};
constexpr fail_field kStatLong[] = {{qvp_f::TYPE, fkind::i32, 0},
                                    {"attrib_mode", fkind::i32, 0},
                                    {"uid", fkind::i32, 0},
                                    {"gid", fkind::i32, 0},
                                    {"len", fkind::i64, 0},
                                    {"time_access", fkind::i64, 0},
                                    {"time_write", fkind::i64, 0},
                                    {"time_create", fkind::i64, 0},
                                    {"time_access_ns", fkind::i32, 0},
                                    {"time_write_ns", fkind::i32, 0},
                                    {"time_create_ns", fkind::i32, 0},
                                    {"st_nlink", fkind::i64, 0},
                                    {"st_dev", fkind::i64, 0},
                                    {"st_rdev", fkind::i64, 0},
                                    {"st_ino", fkind::i64, 0},
                                    {"st_blksize", fkind::i64, 0},
                                    {"st_blocks", fkind::i64, 0}};
constexpr fail_field kStatfs[] = {{qvp_f::FLAGS, fkind::i32, 0},  {"name_len", fkind::i32, 0},
                                  {"avail_bytes", fkind::i64, 0}, {"free_bytes", fkind::i64, 0},
                                  {"total_bytes", fkind::i64, 0}, {"fs_name", fkind::str, 0},
                                  {"vol_name", fkind::str, 0}};
constexpr fail_field kFinfo[] = {{qvp_f::TYPE, fkind::i32, 0},
                                 {qvp_f::LEN, fkind::i64, 0},
                                 {qvp_f::OFFSET, fkind::i64, 0},
                                 {"sector_bytes", fkind::i32, 0},
                                 {qvp_f::INFO, fkind::str, 0}};
constexpr fail_field kReaddir[] = {{qvp_f::LEN, fkind::i32, 0}, {qvp_f::DATA, fkind::packed, 0}};
constexpr fail_field kIoctl2[] = {{qvp_f::DATA, fkind::raw, 0}};
constexpr fail_field kLsblk[] = {{qvp_f::LSBLK, fkind::str, 0}};
constexpr fail_field kInit[] = {{qvp_f::OS_TYPE, fkind::i32, 2}};

// "info" has no failure reply (it always answers its fields), and "init2" echoes the version of
// the message that was dropped: both answer with the two fields alone, as a request the service
// cannot serve.
constexpr refused_row kRows[] = {
    {qvp_req::pread, kRead, false},
    {qvp_req::read, kRead, false},
    {qvp_req::pwrite, kWrite, false},
    {qvp_req::write, kWrite, false},
    {qvp_req::pwritx, kWrite, false},
    {qvp_req::lsetxattr, kWrite, false},
    {qvp_req::open, kOpen, false},
    {qvp_req::open2, kOpen, false},
    {qvp_req::wopen, kOpen, false},
    {qvp_req::opendir, kOpen, false},
    {qvp_req::opendir2, kOpen, false},
    {qvp_req::seek, kSeek, false},
    {qvp_req::fstat, kStat, false},
    {qvp_req::stat, kStat, false},
    {qvp_req::fstat2, kStatLong, false},
    {qvp_req::stat2, kStatLong, false},
    {qvp_req::lstat2, kStatLong, false},
    {qvp_req::statfs, kStatfs, false},
    {qvp_req::finfo, kFinfo, false},
    {qvp_req::readdir, kReaddir, false},
    {qvp_req::readdir2, kReaddir, false},
    {qvp_req::ioctl2, kIoctl2, false},
    {qvp_req::lsblk, kLsblk, false},
    {qvp_req::init, kInit, false},
    {qvp_req::exit, {}, true},
};

const refused_row* row_of(int code) {
  for (const refused_row& r : kRows) {
    if (static_cast<int>(r.code) == code) return &r;
  }
  return nullptr;
}

// A field of the failure reply: 0, or non-zero without memory.
int add_field(srv_ctx* ctx, const fail_field& f) {
  blob_buf* b = &ctx->reply;
  switch (f.kind) {
    case fkind::i32:
      return blobmsg_add_u32(b, f.name, static_cast<uint32_t>(f.value));
    case fkind::i64:
      return blobmsg_add_u64(b, f.name, static_cast<uint64_t>(f.value));
    case fkind::str:
      return blobmsg_add_string(b, f.name, "");
    case fkind::raw:
    case fkind::packed: {
      const size_t bound = static_cast<size_t>(zcomp_bound(0));
      void* room = nullptr;
      blob_attr* data = blobmsg_alloc_binary_buffer(b, f.name, bound, &room);
      if (data == nullptr) return -1;
      // Without a codec chosen the data stays empty: there is nothing to pack it with.
      const int n = f.kind == fkind::packed && ctx->zc.zc != nullptr
                        ? sdcomp_pack(&ctx->zc, "", 0, room, bound)
                        : 0;
      return blobmsg_add_binary_buffer(b, data, n > 0 ? static_cast<size_t>(n) : 0);
    }
  }
  return -1;
}

}  // namespace

sd_refused_next srv_reply_refused(srv_ctx* ctx, int code) {
  ctx->last_active_ms.store(os_clock_ms(), std::memory_order_relaxed);
  const refused_row* row = row_of(code);
  if (row != nullptr && row->ends) {
    LOGD(TAG, "cmd exit...\n");
    ctx->free_at_end = 1;
    return sd_refused_next::end;
  }
  const int status = ctx->errp.code;
  // The budget's own text, whatever the request's other failures show: it names what ran out.
  const char* text = ctx->errp.msg;
  int r = blob_buf_init(&ctx->reply, 2) != 0 ||
          blobmsg_add_u32(&ctx->reply, qvp_f::ERRNO, static_cast<uint32_t>(status)) != 0 ||
          blobmsg_add_string(&ctx->reply, qvp_f::ERRNO_STR, text) != 0;
  for (const fail_field& f : row != nullptr ? row->fields : std::span<const fail_field>{}) {
    if (r == 0) r = add_field(ctx, f);
  }
  if (r != 0) return sd_refused_next::end;  // no memory for the reply: the peer would wait
  return srv_send_reply(ctx) == 0 ? sd_refused_next::serve : sd_refused_next::end;
}
