// Shell mode (ioctl 10201): the connection is handed to a remote shell session (libnc) and ends
// with it. The answer is the session's own status message; no reply frame is sent.
//
// The account a session runs as: the main user, who acts as root through the file requests
// already, gets the account the client names (the daemon's own, root, when none is named). A user
// held to path rules never gets a root shell, whatever the shell right says: the client must
// name an existing account other than root, or the session is refused with a status text.
#include <cstring>

#include "libnc/nc_srv.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd/internal/sd_ioctl_rows.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

// The session ends with a server stop, the context's stop request or its connection's.
int shell_should_stop(void* user) {
  const auto* ctx = static_cast<const srv_ctx*>(user);
  return ctx->stop_asked.load() || ctx->nc.req_stop.load() != 0 ? 1 : 0;
}

}  // namespace

int srv_shell(sd_call& c, uint64_t, char* text) {
  srv_ctx* ctx = c.ctx;
  ctx->shell_mode = 1;
  const bool denied = check_shell_allowed(ctx) == 0;
  char* user = nullptr;
  char* user2 = nullptr;
  char* shell = nullptr;
  char* wdir = nullptr;
  int use_pty = 0;
  char* command = nullptr;
  // The command is decoded in place; an empty one gives NULL.
  const int n = str_scanf_sep_val(text, "\t", 0, "str|str|str|str|int|estr", &user, &user2, &shell,
                                  &wdir, &use_pty, &command);
  nc_session_param p{};
  p.nc = &ctx->nc;
  p.denied = denied;
  p.need_account = ctx->rights == nullptr || ctx->rights->rules != nullptr;
  p.user = user;
  p.user2 = user2;
  p.shell = shell;
  p.wdir = wdir;
  p.use_pty = use_pty;
  p.command = command;
  p.should_stop = shell_should_stop;
  p.stop_user = ctx;
  vf_fd_hold fds;
  pl_errp refused{};
  if (n < 5 && !denied) {
    // Too few fields to know what to run.
    (void)nc_send_msg(&ctx->nc, NC_MSG_STATUS, "Invalid parameter.", sizeof "Invalid parameter.");
  } else if (!denied && fds.add(ctx, NC_SESSION_FDS, &refused) != 0) {
    const char* why = errp_get_msg(&refused);
    (void)nc_send_msg(&ctx->nc, NC_MSG_STATUS, why, static_cast<uint32_t>(strlen(why) + 1));
  } else {
    libnc_srv_run(&p);
  }
  return 0;  // the connection was the session's: srv_ioctl sends no reply
}
