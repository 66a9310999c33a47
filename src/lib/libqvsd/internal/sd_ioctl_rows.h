// The families of "ioctl" sub-commands and what they share. Each family is one file with one
// table of rows (sd_ioctl.h); the dispatcher in sd_ioctl.cc finds a sub-command's row in these
// tables through one index, checked at the service's start. The helpers below read the argument
// texts, hold a user with path rules to what such a user may set, and run an operation on a
// path with its log line, the same way for every family.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "liblog/liblog.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_ioctl.h"

// ---- The families' tables ----

extern const std::span<const sd_ioctl_row> g_x1_conn_rows;    // sd_ioctl_conn.cc
extern const std::span<const sd_ioctl_row> g_x1_path_rows;    // sd_ioctl_path.cc
extern const std::span<const sd_ioctl_row> g_x1_attr_rows;    // sd_ioctl_attr.cc
extern const std::span<const sd_ioctl_row> g_x1_handle_rows;  // sd_ioctl_handle.cc

// 10201, shell mode (sd_shell.cc): the connection becomes a remote shell session until it ends.
int srv_shell(sd_call& c, uint64_t fd, char* text);

// ---- Argument texts ----

// The argument is not what the sub-command takes: -2 "Invalid parameter." in the call's record.
// -1.
int sd_x1_bad_param(sd_call& c);
// Cuts text at its first tab: the rest after it, or NULL when there is none.
char* sd_x1_cut_tab(char* text);
// The second field of a "path<TAB>rest" text, logging "buf=[%s] error param\n" under name when it
// is missing (NULL then).
char* sd_x1_second(const char* name, char* text);

// ---- What a user with path rules may do ----

// The connection's user is held to path rules.
bool sd_x1_confined(const sd_call& c);
// A refusal by the rules: -10 "Permission denied (blocked by rule): <why>". -1.
int sd_x1_refuse(sd_call& c, const char* why);
// Modes and owners a user with rules may set: no set-user-id or set-group-id bit, no owner or
// group 0 (a file of root's made by the client would be root's to run).
uint32_t sd_x1_safe_mode(const sd_call& c, uint32_t mode);
bool sd_x1_owner_refused(const sd_call& c, uint32_t uid, uint32_t gid);
// A link's target checked as the OS will resolve it: a relative target from the link's own
// directory. 0, or -1 with the refusal in the call's record.
int sd_x1_link_target_ok(sd_call& c, const sd_target& link, const char* target);

// ---- One operation on a path ----

// Runs op on the target of path (the object with links followed when follow is set, else the
// last name itself) and writes the sub-command's log line under name: prefix (the path and the
// sub-command's own fields; "[path] " when prefix is NULL), then "time=[%s] eno=%d [%s]\n" with
// the OS errno and its text ("ok" on success). op returns 0, or non-zero with errno set. A
// refused check fails with its status and writes no log line. 0 or -1.
template <class Op>
int sd_x1_path_op(sd_call& c, const char* name, const char* path, int chk, bool follow,
                  const char* prefix, Op op) {
  sd_req_timer tm(c.ctx);
  sd_target t;
  const int r = follow ? sd_target_object(c.ctx, path, chk, &t, &c.err)
                       : sd_target_name(c.ctx, path, chk, &t, &c.err);
  if (r != 0) return -1;
  errno = 0;
  int eno = 0;
  if (op(t) != 0) {
    eno = errno != 0 ? errno : EIO;
    errno = eno;
    sd_os_error(&c.err, name);
  }
  const int lv = tm.level_timed(eno != 0, LV_DBG, LV_VERB);
  LOG_AT_FN(name, lv, "sdsrv", "%s%s%stime=[%s] eno=%d [%s]\n", prefix != nullptr ? "" : "[",
            prefix != nullptr ? prefix : path, prefix != nullptr ? "" : "] ", tm.text(), eno,
            eno != 0 ? strerror(eno) : "ok");
  return eno != 0 ? -1 : 0;
}
