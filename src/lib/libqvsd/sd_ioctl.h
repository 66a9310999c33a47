// The "ioctl" request (numbered sub-commands with one tab-separated argument text, a reply of
// "errno" and "errno_str" only) and the "info" request (the server facts text).
//
// Sub-commands served here: 10001 chooses the connection's compressor by name ("none" or "lz4";
// an empty name reopens the codec of the stored number; an unknown name fails with -2 and leaves
// the connection without a codec until a later 10001 names a known one), and 10002, the probe,
// which does nothing. Any other number is answered with -37 "unsupported commands, please upgrade
// qvsd to the latest version".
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
// The self-update: starts the detached thread "update", which runs "sh ./qvsd-update.sh" ("-f"
// added when text is not empty) from the executable's directory; while a script runs a further
// call only logs "Upgrade in progress. Please wait...". 0. Callers check the right first: the
// script runs with the daemon's rights.
int qvsd_srv_update(const char* text);
// "info": "info", the server facts text.
int srv_info(sd_call& c);
