// The "ioctl" request (numbered sub-commands with one tab-separated argument text, a reply of
// "errno" and "errno_str" only) and the "info" request (the server facts text).
//
// The sub-commands come in four families, each a file with one table of rows
// (internal/sd_ioctl_rows.h), found through one index checked at the service's start: the
// connection's own settings and switches (sd_ioctl_conn.cc: 10001 the compressor by name, 10002
// the probe, which does nothing, the working directory, the self-update, shell mode and bundle
// sharing), paths (sd_ioctl_path.cc), the attributes of paths and open files (sd_ioctl_attr.cc)
// and open handles (sd_ioctl_handle.cc). Any other number is answered with -37 "unsupported
// commands, please upgrade qvsd to the latest version".
//
// Log lines go under the tag "sdsrv".
#pragma once

#include <cstdint>

#include "libpack/blobmsg.h"
#include "libqvproto/qvp_proto.h"

struct sd_call;

inline constexpr blobmsg_policy kSdIoctlFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                    {qvp_f::CMD, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};

// A sub-command: run(c, fd, text) gets the request's "fd" as sent and its argument text (cut at
// the field's end, writable); 0, or non-zero with the status in c.err. The reply is "errno" and
// "errno_str" only.
struct sd_ioctl_row {
  qvp_ioctl cmd;
  int (*run)(sd_call& c, uint64_t fd, char* text);
};

int srv_ioctl(sd_call& c);
// The row of a sub-command number, or NULL when the service does not serve it.
const sd_ioctl_row* srv_ioctl_find(int32_t cmd);
// Builds the index over every family's table once and checks the rows: each has its function
// and no number comes twice. 0, or -1 with the fault logged.
[[nodiscard]] int srv_ioctl_table_check();
// The self-update: starts the detached thread "update", which runs "sh ./qvsd-update.sh" ("-f"
// added when text is not empty) from the executable's directory; while a script runs a further
// call only logs "Upgrade in progress. Please wait...". 0. Callers check the right first: the
// script runs with the daemon's rights.
int qvsd_srv_update(const char* text);
// "info": "info", the server facts text.
int srv_info(sd_call& c);
