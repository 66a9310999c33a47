// The delta-transfer glue (sd_rsync.cc): the ioctl2 sub-commands that drive a connection's
// bundle of signature, delta and patch jobs, and the sharing of a bundle with another connection.
#pragma once

#include "libqvsd/sd_ioctl2.h"

struct sd_call;
struct srv_ctx;

// 10150 "int|int" (strong_len, bs): a new bundle in the context's slot (one held before is let
// go). bs must lie in 1..SD_MAX_REPLY_PAYLOAD, so every output chunk fits one reply.
int srv_rsync_init(sd_x2& a);
// 10151: lets go of the context's bundle.
int srv_rsync_exit(sd_x2& a);
// 10152 "estr|int" (path, block_len), 10153, 10154 (the reply data: one chunk of the signature).
int srv_rsync_sig_open(sd_x2& a);
int srv_rsync_sig_close(sd_x2& a);
int srv_rsync_sig_read(sd_x2& a);
// 10155 "estr" (path), 10156, 10157 (data: signature bytes, none to end them), 10158.
int srv_rsync_delta_open(sd_x2& a);
int srv_rsync_delta_close(sd_x2& a);
int srv_rsync_delta_write(sd_x2& a);
int srv_rsync_delta_read(sd_x2& a);
// 10159 "estr" (target), 10160 ("" or the eight attribute values), 10161 (data: delta bytes, none
// to end them).
int srv_rsync_patch_open(sd_x2& a);
int srv_rsync_patch_close(sd_x2& a);
int srv_rsync_patch_write(sd_x2& a);

// The ioctl sub-command 10202, "u64|str": takes the bundle of another live context of the same
// user ("rsync"; any other name -37). 0, or -1 with the status in c.err.
int qvsd_srv_link_ctx_item(sd_call& c, char* text);

// Lets go of the context's bundle at the context's release.
void sd_rsync_free(srv_ctx* ctx);
