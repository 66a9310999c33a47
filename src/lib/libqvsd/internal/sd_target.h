// The path of a path request made ready for its OS call. A user without rules has the checked
// path handed on as the client named it (relative to the connection's working directory). A user
// with rules never has the client's text reach the OS: the call gets a name under a descriptor
// opened confined beneath the allow directory ("/proc/self/fd/N" for the object itself, or
// "/proc/self/fd/N/NAME" for a last name in its directory), so no link or swap leads out of it.
#pragma once

#include <unistd.h>

#include <string>

#include "libpal/comm/verror.h"

struct srv_ctx;

struct sd_target {
  std::string path;  // what the OS call is given
  std::string real;  // the checked path (no rules) or the real path, for log lines and checks
  int fd = -1;       // the descriptor the path is reached through (user with rules)
  sd_target() = default;
  sd_target(const sd_target&) = delete;
  sd_target& operator=(const sd_target&) = delete;
  ~sd_target() {
    if (fd >= 0) close(fd);
  }
};

// The last name of path, not followed: for the calls that create, remove, rename or link it, or
// act on a link itself. flags are the check flags (SD_CHK_*). 0, or -1 with errp filled.
[[nodiscard]] int sd_target_name(srv_ctx* ctx, const char* path, int flags, sd_target* t,
                                 pl_errp* errp);
// The object path names, links followed (beneath the allow directory for a user with rules).
// 0, or -1 with errp filled (the OS status when it does not exist).
[[nodiscard]] int sd_target_object(srv_ctx* ctx, const char* path, int flags, sd_target* t,
                                   pl_errp* errp);
// Fills errp with the status of errno (1 when 0) and its text under the operation's name.
void sd_os_error(pl_errp* errp, const char* op);
