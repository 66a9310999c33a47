// The answer to a request whose frame the user's budget refused at its header, before its body
// was read (srv_recv_request): the request is answered as it answers its own failure, with the
// same fields in the same order and their failure values, so that a client parses it as any
// failed request of that kind ("len" -1 for a write, "fd" 0 for an open, ...).
#pragma once

#include "libqvsd/sd_srv.h"

// How the connection goes on after a refused frame.
enum class sd_refused_next {
  serve,  // the reply went out
  end,    // the reply failed to go out, or the request ends its connection ("exit")
};

// Answers the refused request of the code with ctx->errp's status (its text as the request's
// failure shows it). A code the service has no row for gets the status-only reply.
sd_refused_next srv_reply_refused(srv_ctx* ctx, int code);
