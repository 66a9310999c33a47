// The "ioctl" request: the dispatcher over the families of sub-commands (one table of rows per
// family, internal/sd_ioctl_rows.h) with their index, and what the families share: the reading
// of argument texts and the rules a user with path rules is held to.
#include "libqvsd/sd_ioctl.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libqvsd/internal/sd_ioctl_rows.h"
#include "libqvsd/internal/sd_subcmd_index.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

// Every family's table; the index orders their rows by number.
constexpr const std::span<const sd_ioctl_row>* kFamilies[] = {
    &g_x1_conn_rows,
    &g_x1_path_rows,
    &g_x1_attr_rows,
    &g_x1_handle_rows,
};

// The rows of every family by number: built once, without the heap.
const sd_subcmd_index<sd_ioctl_row, 64>& index_of_rows() {
  static const sd_subcmd_index<sd_ioctl_row, 64> idx(kFamilies, "ioctl", "srv_ioctl_table_check");
  return idx;
}

}  // namespace

// ---- What the families share ----

bool sd_x1_confined(const sd_call& c) {
  return sd_rights_confined(c.ctx->rights);
}

int sd_x1_bad_param(sd_call& c) {
  ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
  return -1;
}

int sd_x1_refuse(sd_call& c, const char* why) {
  ERRP_SET(&c.err, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule): %s", why);
  return -1;
}

char* sd_x1_cut_tab(char* text) {
  char* t = strchr(text, '\t');
  if (t == nullptr) return nullptr;
  *t = 0;
  return t + 1;
}

char* sd_x1_second(const char* name, char* text) {
  char* rest = sd_x1_cut_tab(text);
  // Without a tab the text is as it came.
  if (rest == nullptr) LOG_AT_FN(name, LV_ERR, TAG, "buf=[%s] error param\n", text);
  return rest;
}

uint32_t sd_x1_safe_mode(const sd_call& c, uint32_t mode) {
  return sd_x1_confined(c) ? mode & ~static_cast<uint32_t>(S_ISUID | S_ISGID) : mode;
}

bool sd_x1_owner_refused(const sd_call& c, uint32_t uid, uint32_t gid) {
  return sd_x1_confined(c) && (uid == 0 || gid == 0);
}

int sd_x1_link_target_ok(sd_call& c, const sd_target& link, const char* target) {
  if (!sd_x1_confined(c)) return 0;  // the write right has been checked with the link's path
  std::string abs = target;
  if (abs.empty() || abs[0] != '/') {
    const size_t slash = link.real.find_last_of('/');
    abs = (slash == std::string::npos ? std::string(".") : link.real.substr(0, slash)) + "/" + abs;
  }
  char out[4096];
  return sd_check_path(c.ctx->conf, c.ctx->rights, c.ctx->cwd, abs.c_str(), SD_CHK_WRITE, out,
                       sizeof out, &c.err)
             ? 0
             : -1;
}

// ---- The table and the dispatcher ----

const sd_ioctl_row* srv_ioctl_find(int32_t cmd) {
  return index_of_rows().find(cmd);
}

int srv_ioctl_table_check() {
  return index_of_rows().ok() ? 0 : -1;
}

int srv_ioctl(sd_call& c) {
  const uint64_t fd = c.u64(0);
  const int32_t cmd = c.i32(1);
  // The argument text never reaches past its field: one without its NUL ends at the field's end.
  const auto* raw = static_cast<const char*>(blobmsg_data(c.tb[3]));
  std::string text = pl_border<std::string>(
      std::string(), [&] { return std::string(raw, strnlen(raw, blobmsg_data_len(c.tb[3]))); });
  int r = -1;
  const sd_ioctl_row* row = srv_ioctl_find(cmd);
  if (row != nullptr) {
    r = row->run(c, fd, text.data());
    if (c.ctx->shell_mode) return SD_OP_SILENT;  // the shell session has taken the connection
  } else {
    LOG_AT_FN("srv_ioctl1", LV_ERR, TAG, "cmd=%d error: unsupported command\n", cmd);
    ERRP_SET(&c.err, VERR_NOT_SUPPORTED,
             "unsupported commands, please upgrade qvsd to the latest version");
  }
  if (r == 0) errp_clear(&c.err);
  return SD_OP_REPLY;
}
