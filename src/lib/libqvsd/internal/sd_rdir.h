// The listing job's sub-commands of "ioctl2" (sd_ioctl2_lsdir.cc): open, close, post a directory,
// read the listing. A connection has at most one listing job; it ends with the context.
#pragma once

struct sd_x2;
struct srv_ctx;

int srv_rdir_open(sd_x2& a);       // 10120
int srv_rdir_close(sd_x2& a);      // 10121
int srv_rdir_enum_dir(sd_x2& a);   // 10122
int srv_rdir_read_dlist(sd_x2& a); // 10123
// Ends the connection's listing job, if any (at the context's release).
void sd_rdir_free(srv_ctx* ctx);
