// The "ioctl" sub-commands of an open handle ("fd" names it): its read and write time-outs
// (10100, 10105), and for an OS file with the write right its name (10101), mode (10102), owner
// (10103) and removal at its close (10104). Each logs the handle's name first.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd/internal/sd_ioctl_rows.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

int timeout_op(sd_call& c, const char* name, uint64_t fd, char* text, bool read) {
  sd_req_timer tm(c.ctx);
  vf_handle* h = vf_find(c.ctx, fd);
  const uint32_t ms = static_cast<uint32_t>(str_atoi(text));
  const int r = read ? vf_set_read_timeout(h, ms) : vf_set_write_timeout(h, ms);
  if (r != 0) {
    if (h != nullptr && h->magic == VF_MAGIC && h->errp.code != 0) {
      (void)vf_vperror(h, &c.err);
    } else {
      ERRP_SET(&c.err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    }
  }
  const int lv = tm.level_timed(r != 0, LV_DBG, LV_VERB);
  LOG_AT_FN(name, lv, TAG, "[%s] fd=0x%zx timeout=%u time=[%s]\n", vf_get_handle_name(h),
            static_cast<size_t>(fd), ms, tm.text());
  return r != 0 ? -1 : 0;
}
int srv_set_read_timeout(sd_call& c, uint64_t fd, char* text) {
  return timeout_op(c, "srv_set_read_timeout", fd, text, true);
}
int srv_set_write_timeout(sd_call& c, uint64_t fd, char* text) {
  return timeout_op(c, "srv_set_write_timeout", fd, text, false);
}

// The write right and the OS-file handle of a handle sub-command; NULL with the record filled.
os_file* write_file_of(sd_call& c, uint64_t fd) {
  if (!sd_check_write(c.ctx->conf, c.ctx->rights, &c.err)) return nullptr;
  vf_handle* h = vf_find(c.ctx, fd);
  if (h == nullptr || h->kind != VF_KIND_FILE) {
    ERRP_SET(&c.err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return nullptr;
  }
  return static_cast<os_file*>(h->object);
}

template <class Op>
int handle_op(sd_call& c, const char* name, uint64_t fd, const std::string& fields, Op op) {
  sd_req_timer tm(c.ctx);
  vf_handle* h = vf_find(c.ctx, fd);
  errno = 0;
  int eno = 0;
  if (op() != 0) {
    eno = errno != 0 ? errno : EIO;
    errno = eno;
    sd_os_error(&c.err, name);
  }
  const int lv = tm.level_timed(eno != 0, LV_DBG, LV_VERB);
  LOG_AT_FN(name, lv, TAG, "[%s] fd=0x%zx %stime=[%s] eno=%d [%s]\n", vf_get_handle_name(h),
            static_cast<size_t>(fd), fields.c_str(), tm.text(), eno,
            eno != 0 ? strerror(eno) : "ok");
  return eno != 0 ? -1 : 0;
}

int srv_set_name(sd_call& c, uint64_t fd, char* text) {
  os_file* f = write_file_of(c, fd);
  if (f == nullptr) return -1;
  std::string whole = text;
  char* flag = sd_x1_cut_tab(text);
  if (flag == nullptr) {
    LOG_AT_FN("srv_set_name", LV_ERR, TAG, "buf=[%s] find 1t error\n", whole.c_str());
    return sd_x1_bad_param(c);
  }
  char checked[4096];
  if (!check_rule_allowed_2(c.ctx, text, SD_CHK_WRITE, checked, sizeof checked, &c.err)) return -1;
  const int replace = str_atoi(flag) & 0xff;
  return handle_op(c, "srv_set_name", fd, "name=[" + std::string(checked) + "] ",
                   [&] { return os_file_set_name(f, checked, replace) ? 0 : -1; });
}

int srv_fchmod(sd_call& c, uint64_t fd, char* text) {
  os_file* f = write_file_of(c, fd);
  if (f == nullptr) return -1;
  const uint32_t mode = sd_x1_safe_mode(c, static_cast<uint32_t>(str_atoi(text)));
  return handle_op(c, "srv_fchmod", fd, "mode=" + std::to_string(mode) + " ",
                   [&] { return os_file_fchmod(f, mode) ? 0 : -1; });
}

int srv_fchown(sd_call& c, uint64_t fd, char* text) {
  os_file* f = write_file_of(c, fd);
  if (f == nullptr) return -1;
  uint32_t uid = 0, gid = 0;
  if (str_scanf_sep_val(text, "\t", 0, "u32|u32", &uid, &gid) != 2) return sd_x1_bad_param(c);
  if (sd_x1_owner_refused(c, uid, gid)) return sd_x1_refuse(c, "owner or group 0");
  return handle_op(c, "srv_fchown", fd,
                   "owner=" + std::to_string(uid) + " group=" + std::to_string(gid) + " ",
                   [&] { return os_file_fchown(f, uid, gid) ? 0 : -1; });
}

int srv_fclose_del(sd_call& c, uint64_t fd, char* text) {
  os_file* f = write_file_of(c, fd);
  if (f == nullptr) return -1;
  const int flag = str_atoi(text) & 0xff;
  const char* name = os_file_get_name(f);
  const std::string path = name != nullptr ? name : "";
  if (sd_x1_confined(c) && os_file_is_stream(f)) {
    // An attribute stream: at the close only its attribute goes, removed through the descriptor
    // of the file the stream was opened on (never by name). Removing it writes to that file,
    // which the rules must allow; the file's name is the first item of the stream's name list.
    char checked[4096];
    if (!check_rule_allowed_2(c.ctx, path.c_str(), SD_CHK_WRITE, checked, sizeof checked, &c.err)) {
      return -1;
    }
  } else if (sd_x1_confined(c)) {
    // The OS layer removes a file by its saved name at the close, when a directory on the way
    // may have been swapped for a link. For a user with rules the name goes now, removed in its
    // confined directory; the open handle keeps the data until the close.
    if (flag == 0) return 0;
    return sd_x1_path_op(c, "srv_fclose_del", path.c_str(), SD_CHK_WRITE, false, nullptr,
                         [](sd_target& t) { return unlink(t.path.c_str()); });
  }
  return handle_op(c, "srv_fclose_del", fd, "close_del=" + std::to_string(flag) + " ",
                   [&] { return os_file_set_delete_on_close(f, flag) == 1 ? 0 : -1; });
}

constexpr sd_ioctl_row kHandleRows[] = {
    {.cmd = qvp_ioctl::set_read_timeout, .run = srv_set_read_timeout},
    {.cmd = qvp_ioctl::set_name, .run = srv_set_name},
    {.cmd = qvp_ioctl::fchmod, .run = srv_fchmod},
    {.cmd = qvp_ioctl::fchown, .run = srv_fchown},
    {.cmd = qvp_ioctl::fclose_del, .run = srv_fclose_del},
    {.cmd = qvp_ioctl::set_write_timeout, .run = srv_set_write_timeout},
};

}  // namespace

constinit const std::span<const sd_ioctl_row> g_x1_handle_rows{kHandleRows};
