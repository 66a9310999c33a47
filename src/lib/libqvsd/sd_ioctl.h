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

struct srv_ctx;

int srv_ioctl(srv_ctx* ctx);
int srv_info(srv_ctx* ctx);
