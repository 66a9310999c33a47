// The "ioctl" sub-commands of attributes: set the attributes of an open file (10039) or of its
// path after closing it (10043), and re-create a directory, link or file with given attributes
// (10040, and 10041 for a name list that may name an attribute stream). 10038 is answered as
// not implemented. The attribute text is the one the file-list jobs share
// (sd_scanf_file_set_stat); for a user with path rules its modes lose their set-user-id and
// set-group-id bits and an owner or group 0 is refused.
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd/internal/sd_ioctl_rows.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

// The attribute text of a user with rules: no set-user-id or set-group-id bits, no owner 0.
int attr_allowed(sd_call& c, os_file_attr* attr) {
  attr->mode = sd_x1_safe_mode(c, attr->mode);
  if (sd_x1_owner_refused(c, attr->uid, attr->gid)) return sd_x1_refuse(c, "owner or group 0");
  return 0;
}

int srv_set_file_stat(sd_call& c, uint64_t, char*) {
  LOG_AT_FN("srv_set_file_stat", LV_WARN, TAG, "noimpl\n");
  ERRP_SET(&c.err, VERR_NOT_IMPLEMENTED, "%s", verr2str(VERR_NOT_IMPLEMENTED));
  return -1;
}

// What 10039 and 10043 check in this order: the write right, the attribute text into attr (as
// a user with rules may set it), the handle fd names. The handle, or NULL with the status in
// the call's record.
vf_handle* attr_handle(sd_call& c, uint64_t fd, char* text, os_file_attr* attr) {
  if (!sd_check_write(c.ctx->conf, c.ctx->rights, &c.err)) return nullptr;
  if (sd_scanf_file_set_stat(c.ctx, attr, text) != 8) {
    errp_set_from(&c.err, &c.ctx->errp);
    return nullptr;
  }
  if (attr_allowed(c, attr) != 0) return nullptr;
  return vf_find_file(c.ctx, fd, &c.err);
}

int srv_set_fstat_imp(sd_call& c, uint64_t fd, char* text) {
  os_file_attr attr{};
  vf_handle* h = attr_handle(c, fd, text, &attr);
  if (h == nullptr) return -1;
  if (vf_set_file_fstat(h, &attr) != 0) return vf_vperror(h, &c.err), -1;
  return 0;
}

// 10043: the handle is closed, then the attributes are set on its path without following a link.
int srv_set_fstat_close(sd_call& c, uint64_t fd, char* text) {
  os_file_attr attr{};
  vf_handle* h = attr_handle(c, fd, text, &attr);
  if (h == nullptr) return -1;
  const char* name = vf_get_fh_name(h);
  const std::string path = pl_border<std::string>(
      std::string(), [&] { return std::string(name != nullptr ? name : ""); });
  if (vf_close_file(c.ctx, fd, nullptr, 0, &c.err) != 0) return -1;
  return sd_x1_path_op(c, "srv_set_fstat_imp", path.c_str(), SD_CHK_WRITE, false, nullptr,
                       [&](sd_target& t) { return os_set_file_lstat(t.path.c_str(), &attr); });
}

// 10040 and 10041: re-create a directory, link or file with the attributes of the text
// "estr|estr|int|x32|x32|x64|x64|x64|u32|u32" (the link target is unescaped as the path is).
int create_stat(sd_call& c, char* text, bool zz) {
  char* path = nullptr;
  char* target = nullptr;
  int type = 0;
  uint32_t mode = 0, mode2 = 0, uid = 0, gid = 0;
  uint64_t created = 0, written = 0, accessed = 0;
  const int n =
      str_scanf_sep_val(text, "\t", 0, "estr|estr|int|x32|x32|x64|x64|x64|u32|u32", &path, &target,
                        &type, &mode, &mode2, &created, &written, &accessed, &uid, &gid);
  if (n != 10 || path == nullptr) {
    LOG_AT_FN("srv_create_file_stat_imp", LV_ERR, TAG, "ret=%d error: ret!=10", n);
    return sd_x1_bad_param(c);
  }
  size_t len = strlen(path);
  if (zz) {
    // A double-NUL name may name an attribute: path, NUL, "X", NUL, name.
    str_unescape_cstr_inplace(path, &len);
    const size_t plen = strlen(path);
    const size_t end = len > 0 ? len - 1 : 0;  // decoded bytes
    if (plen + 1 < end &&
        sd_check_stream_name(c.ctx->rights, path + plen + 1, end - (plen + 1), &c.err) == 0) {
      return -1;
    }
  }
  os_file_attr attr{};
  attr.link_target = target != nullptr ? target : const_cast<char*>("");
  attr.type = static_cast<uint32_t>(type);
  attr.mode = mode;
  attr.mode2 = mode2;
  attr.ctime = static_cast<int64_t>(created);
  attr.mtime = static_cast<int64_t>(written);
  attr.atime = static_cast<int64_t>(accessed);
  attr.uid = uid;
  attr.gid = gid;
  if (attr_allowed(c, &attr) != 0) return -1;
  // The name is used as the client wrote it. A user with rules has it cleaned and reaches it
  // only beneath the directory its rules allow, through the confined parent; a name list may
  // name attribute streams, which such a user does not reach this way.
  const int chk = SD_CHK_READ | SD_CHK_WRITE | (zz || !sd_x1_confined(c) ? SD_CHK_NO_FMT : 0);
  sd_target t;
  if (sd_target_name(c.ctx, path, chk, &t, &c.err) != 0) return -1;
  if ((attr.type & OS_ST_LINK) != 0 && sd_x1_link_target_ok(c, t, attr.link_target) != 0) return -1;
  sd_req_timer tm(c.ctx);
  int r = -1;
  if (!zz) {
    r = os_create_file_or_dir(t.path.c_str(), &attr);
  } else {
    // The list again with its first name as the target's: the rest follows that name's NUL.
    const size_t first = strlen(path) + 1;
    const std::string list = pl_border<std::string>(std::string(), [&] {
      const size_t rest = len > first ? len - first : 0;
      return t.path + std::string(1, '\0') + std::string(path + first, rest);
    });
    r = list.empty() ? -1 : os_create_file_or_dir_zz(list.c_str(), &attr);
  }
  if (r != 0) sd_os_error(&c.err, "srv_create_file_stat_imp");
  const int lv = tm.level_timed(r != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_create_file_stat_imp", lv, TAG, "[%s] time=[%s] eno=%d [%s]\n", path, tm.text(),
            c.err.code, r != 0 ? errp_get_msg(&c.err) : "ok");
  return r != 0 ? -1 : 0;
}
int srv_create_stat(sd_call& c, uint64_t, char* text) {
  return create_stat(c, text, false);
}
int srv_create_stat_zz(sd_call& c, uint64_t, char* text) {
  return create_stat(c, text, true);
}

constexpr sd_ioctl_row kAttrRows[] = {
    {.cmd = qvp_ioctl::set_file_stat, .run = srv_set_file_stat},
    {.cmd = qvp_ioctl::set_fstat, .run = srv_set_fstat_imp},
    {.cmd = qvp_ioctl::create_file_stat, .run = srv_create_stat},
    {.cmd = qvp_ioctl::create_file_stat_zz, .run = srv_create_stat_zz},
    {.cmd = qvp_ioctl::set_fstat_close, .run = srv_set_fstat_close},
};

}  // namespace

constinit const std::span<const sd_ioctl_row> g_x1_attr_rows{kAttrRows};
