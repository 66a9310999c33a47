// The directory requests: "opendir", "opendir2", "readdir", "readdir2" and "closedir".
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_conv_fmt.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/sd_attr.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";
// Room left for the next line: a reply is sent once less than this is free.
constexpr size_t kLineRoom = 640;

int opendir_imp(sd_call& c, bool with_flag) {
  const char* path = blobmsg_get_string(c.tb[0]);
  const char* pattern = blobmsg_get_string(c.tb[1]);
  const uint32_t flag = with_flag ? c.u32(2) : 0;
  c.subject = path;
  vf_handle* h = vf_opendir(c.ctx, path, pattern, flag, &c.err);
  const uint64_t fd = h != nullptr ? h->id : 0;
  if (h == nullptr && c.err.code == 0) {
    ERRP_SET(&c.err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
  }
  if (with_flag) {
    c.note("pattern=[%s] flag=0x%x fd=0x%zx ", pattern, flag, static_cast<size_t>(fd));
  } else {
    c.note("pattern=[%s] fd=0x%zx ", pattern, static_cast<size_t>(fd));
  }
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u64(b, qvp_f::FD, fd) != 0) return SD_OP_DROP;
  return SD_OP_REPLY;
}

// Fills buf (cap bytes, the text and its NUL) with the lines of the directory handle, at least
// one line when any fits: an entry whose line does not fit is kept on the handle and begins the
// next reply, so no entry is lost and no line is cut. The text's length, or -1 when not even the
// first line fits (it stays kept for a request with more room).
int64_t fill_lines(vf_handle* h, bool long_form, char* buf, size_t cap) {
  auto* d = static_cast<os_dir*>(h->object);
  std::string line;
  size_t n = 0;
  for (;;) {
    const os_dirent* ent = h->carry.get();
    if (ent == nullptr) ent = os_readdir(d);
    if (ent == nullptr) {
      line = "\n";
    } else {
      sd_dirent_line(ent->st, ent->name, ent->link, long_form, &line);
    }
    if (n + line.size() + 1 > cap) {
      if (ent != nullptr && h->carry == nullptr) {
        h->carry = std::make_unique<os_dirent>(*ent);
        h->carry->xattr_list = nullptr;  // owned by the directory handle
      }
      return n == 0 ? -1 : static_cast<int64_t>(n);
    }
    memcpy(buf + n, line.data(), line.size());
    n += line.size();
    buf[n] = 0;
    h->carry.reset();
    if (ent == nullptr || n + kLineRoom >= cap) return static_cast<int64_t>(n);
  }
}

int readdir_imp(sd_call& c, bool long_form) {
  srv_ctx* ctx = c.ctx;
  sd_req_timer tm(ctx);
  const uint64_t fd = c.u64(0);
  const int32_t len = c.i32(1);
  // The client's size is checked before anything is allocated; more than one reply can carry
  // is answered with what fits.
  const size_t cap =
      len > 0 ? std::min<size_t>(static_cast<size_t>(len), SD_MAX_REPLY_PAYLOAD) : 1;
  auto* buf = static_cast<char*>(zcomp_alloc_align_pagesize(&ctx->zc, cap));
  if (buf == nullptr) {
    LOG_AT_FN("srv_readdir", LV_DBG, TAG, "sdcomp_alloc_align_pagesize failed\n");
    return SD_OP_DROP;
  }
  buf[0] = 0;
  int32_t r_len = 0;
  vf_handle* h = vf_find(ctx, fd);
  if (h == nullptr || h->kind != VF_KIND_DIR) {
    LOG_AT_FN("srv_readdir", LV_ERR, TAG, "invalid handle (0x%zx)\n", static_cast<size_t>(fd));
    ERRP_SET(&c.err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    h = nullptr;
  } else if (len <= 0) {
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "len=%d error: out of range", len);
  } else {
    const int64_t n = fill_lines(h, long_form, buf, cap);
    if (n < 0) {
      ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "len=%d error: the next entry needs more", len);
    } else {
      r_len = static_cast<int32_t>(n + 1);
    }
  }
  LOG_AT_FN("srv_readdir", tm.level_timed(false, LV_DBG, LV_VERB), TAG,
            "[%s] fd=0x%zx len=%d r_len=%d p_len=%d time=[%s]\n",
            h != nullptr ? os_dir_get_path(static_cast<os_dir*>(h->object)) : "",
            static_cast<size_t>(fd), len, r_len, 0, tm.text());
  void* payload = nullptr;
  blob_attr* data = nullptr;
  const size_t bound = static_cast<size_t>(zcomp_bound(static_cast<size_t>(r_len)));
  blob_buf* b = c.reply_begin();
  if (b == nullptr || blobmsg_add_u32(b, qvp_f::LEN, static_cast<uint32_t>(r_len)) != 0 ||
      (data = blobmsg_alloc_binary_buffer(b, qvp_f::DATA, bound, &payload)) == nullptr) {
    LOG_AT_FN("srv_readdir", LV_DBG, TAG, "blobmsg_alloc_binary_buffer failed\n");
    return SD_OP_DROP;
  }
  const int packed = sdcomp_pack(&ctx->zc, buf, static_cast<size_t>(r_len), payload, bound);
  if (packed < 0 || blobmsg_add_binary_buffer(b, data, static_cast<size_t>(packed)) != 0) {
    LOG_AT_FN("srv_readdir", LV_DBG, TAG, "sdcomp_pack failed\n");
    return packed < 0 ? SD_OP_IGNORE : SD_OP_DROP;  // packing fails only without a codec
  }
  return SD_OP_REPLY;
}

}  // namespace

void sd_dirent_line(const os_stat_info& st, const char* name, const char* link, bool long_form,
                    std::string* out) {
  char nums[400];
  int n = snprintf(nums, sizeof nums,
                   "%u\t%u\t%u\t%u\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t",
                   st.type, st.mode, st.uid, st.gid, static_cast<uint64_t>(st.atime),
                   static_cast<uint64_t>(st.mtime), static_cast<uint64_t>(st.ctime), st.size);
  if (long_form) {
    n += snprintf(nums + n, sizeof nums - static_cast<size_t>(n),
                  "%u\t%u\t%u\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64
                  "\t%" PRIu64 "\t",
                  static_cast<uint32_t>(st.atime_ns), static_cast<uint32_t>(st.mtime_ns),
                  static_cast<uint32_t>(st.ctime_ns), st.nlink, st.dev, st.rdev, st.ino,
                  static_cast<uint64_t>(st.blksize), static_cast<uint64_t>(st.blocks));
  }
  out->assign(nums, static_cast<size_t>(n));
  out->append(name);
  out->push_back('\t');
  out->append(link);
  out->push_back('\n');
}

int srv_opendir(sd_call& c) { return opendir_imp(c, false); }
int srv_opendir2(sd_call& c) { return opendir_imp(c, true); }
int srv_readdir(sd_call& c) { return readdir_imp(c, false); }
int srv_readdir2(sd_call& c) { return readdir_imp(c, true); }

int srv_closedir(sd_call& c) {
  const uint64_t fd = c.u64(0);
  char name[4096];
  pl_errp e{};
  const int status = vf_close_dir(c.ctx, fd, name, sizeof name, &e) == 0 ? 0 : VERR_INVALID_HANDLE;
  if (status != 0) ERRP_SET(&c.err, status, "%s", verr2str(status));
  c.subject = name;
  c.note("fd=0x%zx ", static_cast<size_t>(fd));
  c.reply_text = verr2str(status);
  c.log_text = verr2str(status);
  return SD_OP_REPLY;
}
