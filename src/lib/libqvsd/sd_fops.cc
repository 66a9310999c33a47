// The small requests on an open handle: "seek", "ftruncate", "fsync" and "fstat"/"fstat2".
#include <cstring>

#include "libpal/comm/verrmsg.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "liblog/liblog.h"

namespace {

// The stat reply's type word: 1 for a directory, 2 for anything else, with the link bit; 0 when
// the record describes nothing (the call failed), as every other key then is.
uint32_t reply_type(const os_stat_info& st) {
  const uint32_t kind = st.type & 0xff;
  if (kind == 0) return 0;
  return (st.type & OS_ST_LINK) | (kind == OS_ST_DIR ? OS_ST_DIR : OS_ST_FILE);
}

int fstat_imp(sd_call& c, bool long_form) {
  os_stat_info st{};
  if (c.h != nullptr && vf_fstat(c.h, &st) != 0) (void)vf_vperror(c.h, &c.err);
  return sd_stat_reply(c, st, long_form);
}

}  // namespace

int sd_stat_reply(sd_call& c, const os_stat_info& st, bool long_form) {
  c.reply_text = verr2str(c.err.code);
  blob_buf* b = c.reply_begin();
  if (b == nullptr) return SD_OP_DROP;
  const auto u32 = [&](const char* k, uint64_t v) {
    return blobmsg_add_u32(b, k, static_cast<uint32_t>(v)) == 0;
  };
  const auto u64 = [&](const char* k, uint64_t v) { return blobmsg_add_u64(b, k, v) == 0; };
  bool ok = u32(qvp_f::TYPE, reply_type(st)) &&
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
  return ok ? SD_OP_REPLY : SD_OP_DROP;
}

int srv_seek(sd_call& c) {
  const int64_t offset = c.i64(1);
  const int64_t mode = c.i64(2);
  int64_t r = -1;
  if (c.h != nullptr) {
    // The origin is checked whole: a 64-bit value is never cut down to a valid one.
    if (mode < 0 || mode > 2) {
      ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "Unsupported seek mode=%lld",
               static_cast<long long>(mode));
    } else if ((r = vf_seek(c.h, offset, static_cast<int>(mode))) < 0) {
      (void)vf_vperror(c.h, &c.err);
    }
  }
  c.note("offset=%lli mode=0x%x ", static_cast<long long>(offset), static_cast<unsigned>(mode));
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u64(b, qvp_f::OFFSET, static_cast<uint64_t>(r)) != 0) {
    return SD_OP_DROP;
  }
  return SD_OP_REPLY;
}

int srv_ftruncate(sd_call& c) {
  const int64_t len = c.i64(1);
  if (c.h != nullptr) {
    if (len < 0) {
      ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "len=%lld error: negative",
               static_cast<long long>(len));
    } else if (vf_ftruncate(c.h, len) != 0) {
      (void)vf_vperror(c.h, &c.err);
    }
  }
  c.note("len=%llu ", static_cast<unsigned long long>(len));
  return SD_OP_REPLY;
}

int srv_fsync(sd_call& c) {
  if (c.h != nullptr && vf_fsync(c.h) != 0) (void)vf_vperror(c.h, &c.err);
  return SD_OP_REPLY;
}

int srv_fstat(sd_call& c) {
  return fstat_imp(c, false);
}
int srv_fstat2(sd_call& c) {
  return fstat_imp(c, true);
}
