// The open variants ("wopen", "open2") and the small handle requests "finfo", "flock", "futime",
// "futime2" and "pwritx".
#include <cstdint>
#include <cstring>

#include "libblock/bd_order.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/file_bcount.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/sd_attr.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

// The storage a file or device handle stands on, as this process's order names it (bd_order.h):
// what a remote-disk client names the storage by, with this instance's id. False where the
// handle cannot say, and for a device whose window starts inside its storage, whose offsets are
// not the storage's.
bool storage_of(vf_handle* h, bd_ident* id) {
  if (h->kind == VF_KIND_FILE) return bd_ident_of_file(static_cast<os_file*>(h->object), id) == 0;
  if (h->kind != VF_KIND_BDEV) return false;
  int64_t base = 0;
  bd_order_ident(static_cast<bd_dev*>(h->object), id, &base);
  return base == 0;
}

int reply_fd(sd_call& c, uint64_t fd) {
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u64(b, qvp_f::FD, fd) != 0) return SD_OP_DROP;
  return SD_OP_REPLY;
}

// A user without rules has the path checked here and the checked path opened; a user with rules
// has the client's text opened through the one confined open, which checks it.
template <class Open>
uint64_t open_checked(sd_call& c, const char* path, int chk, Open open) {
  srv_ctx* ctx = c.ctx;
  vf_handle* h = nullptr;
  if (sd_rights_confined(ctx->rights)) {
    if (!(chk & SD_CHK_WRITE) || sd_check_write(ctx->conf, ctx->rights, &c.err)) h = open(path);
  } else {
    char checked[4096];
    if (sd_check_path(ctx->conf, ctx->rights, ctx->cwd, path, chk, checked, sizeof checked,
                      &c.err)) {
      h = open(checked);
    }
  }
  if (h == nullptr && c.err.code == 0) {
    ERRP_SET(&c.err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
  }
  return h != nullptr ? h->id : 0;
}

int futime_imp(sd_call& c, bool with_ns) {
  os_file_times_arg times{};
  times.access.sec = c.i64(1);
  times.write.sec = c.i64(2);
  times.create.sec = c.i64(3);
  if (with_ns) {
    times.access.nsec = static_cast<uint32_t>(c.i32(4));
    times.write.nsec = static_cast<uint32_t>(c.i32(5));
    times.create.nsec = static_cast<uint32_t>(c.i32(6));
  }
  if (c.h != nullptr && vf_futime(c.h, &times) != 0) (void)vf_vperror(c.h, &c.err);
  return SD_OP_REPLY;
}

}  // namespace

int srv_wopen(sd_call& c) {
  const char* path = blobmsg_get_string(c.tb[0]);
  const uint32_t access = c.u32(1);
  const uint32_t share = c.u32(2);
  const uint32_t disp = c.u32(4);
  const uint32_t attrib = c.u32(5);
  c.subject = path;
  const int chk = os_wopen_is_write(access, disp, attrib) ? SD_CHK_READ | SD_CHK_WRITE
                                                          : SD_CHK_READ;
  const uint64_t fd = open_checked(c, path, chk, [&](const char* p) {
    return vf_wopen(c.ctx, p, access, share, disp, attrib, &c.err);
  });
  c.note("access=0x%x sh_mode=0x%x creat=0x%x attrib=0x%x fd=0x%zx ", access, share, disp,
         attrib, static_cast<size_t>(fd));
  return reply_fd(c, fd);
}

int srv_open2(sd_call& c) {
  const char* path = blobmsg_get_string(c.tb[0]);
  const uint32_t flag = c.u32(1);
  const uint32_t mode = c.u32(2);
  c.subject = path;
  // Write access, create, truncate or append: the open may change the file.
  const int chk = sd_open_check_flags(os_oflag2pf(flag)) & ~SD_CHK_NO_FMT;
  const uint64_t fd = open_checked(c, path, chk, [&](const char* p) {
    return vf_open2(c.ctx, p, flag, mode & ~SD_PF_NAME_NO_FMT, &c.err);
  });
  c.note("flag=0x%x mode=0x%x fd=0x%zx ", flag, mode, static_cast<size_t>(fd));
  return reply_fd(c, fd);
}

int srv_finfo(sd_call& c) {
  os_file_info info{};
  if (c.h != nullptr && vf_finfo(c.h, &info) != 0) (void)vf_vperror(c.h, &c.err);
  info.model[sizeof info.model - 1] = 0;
  c.note("type=0x%x len=%lld offset=%lld ss=%d info=[%s] ", info.type,
         static_cast<long long>(info.size), static_cast<long long>(info.offset),
         static_cast<int>(info.sector_size), info.model);
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::TYPE, info.type) != 0 ||
      blobmsg_add_u64(b, qvp_f::LEN, static_cast<uint64_t>(info.size)) != 0 ||
      blobmsg_add_u64(b, qvp_f::OFFSET, static_cast<uint64_t>(info.offset)) != 0 ||
      blobmsg_add_u32(b, "sector_bytes", info.sector_size) != 0 ||
      blobmsg_add_string(b, qvp_f::INFO, info.model) != 0) {
    return SD_OP_DROP;
  }
  bd_ident id{};
  if (c.err.code == 0 && c.h != nullptr && srv_req_asks(c.ctx, qvp_f::IDENT_ASK) &&
      storage_of(c.h, &id) &&
      (blobmsg_add_u32(b, qvp_f::IDENT_KIND, id.kind) != 0 ||
       blobmsg_add_u64(b, qvp_f::IDENT_A, id.a) != 0 ||
       blobmsg_add_u64(b, qvp_f::IDENT_B, id.b) != 0 ||
       blobmsg_add_u64(b, qvp_f::IDENT_MARK, id.mark) != 0)) {
    return SD_OP_DROP;
  }
  return SD_OP_REPLY;
}

int srv_flock(sd_call& c) {
  const int32_t type = c.i32(1);
  const int64_t offset = c.i64(2);
  const int64_t len = c.i64(3);
  if (c.h != nullptr) {
    if (offset < 0 || len < 0) {
      ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "offset=%lld len=%lld error: negative",
               static_cast<long long>(offset), static_cast<long long>(len));
    } else if (vf_flock(c.h, type, offset, len) != 0) {
      (void)vf_vperror(c.h, &c.err);
    }
  }
  return SD_OP_REPLY;
}

int srv_futime(sd_call& c) { return futime_imp(c, false); }
int srv_futime2(sd_call& c) { return futime_imp(c, true); }

// The connection's pattern buffer (shared with the pattern write of "ioctl2", on the user's job
// account) made to hold len bytes of mode, then written as every write is (sd_write_run): a
// buffer past the budget refuses the request with -8 and the budget's text, nothing written.
int srv_pwritex(sd_call& c) {
  const int32_t mode = c.i32(1);
  const int32_t len = c.i32(2);
  const int64_t offset = c.i64(3);
  int64_t r = -1;
  if (c.h != nullptr) {
    if (!sd_size_ok(len) || offset < 0 || offset > INT64_MAX - len) {
      // Refused before the buffer grows: a length no reply could carry, or a range past the
      // largest offset.
      ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "len=%d offset=%lld error: out of range", len,
               static_cast<long long>(offset));
    } else {
      pwritex* w = sd_x2_pattern(c);
      const auto n = static_cast<uint32_t>(len);
      if (pwritex_fill(w, static_cast<uint32_t>(mode), n) != 0) {
        errp_set_from(&c.err, w->errp);
        if (c.err.code == 0) ERRP_SET(&c.err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
      } else {
        r = n == 0 ? 0 : sd_write_buf(c.h, w->buf, n, offset);
        if (r < 0) (void)vf_vperror(c.h, &c.err);
      }
    }
  }
  if (!c.ok()) r = -1;
  c.note("mode=0x%x len=%d ", static_cast<unsigned>(mode), len);
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::LEN, static_cast<uint32_t>(r)) != 0) {
    return SD_OP_DROP;
  }
  return SD_OP_REPLY;
}
