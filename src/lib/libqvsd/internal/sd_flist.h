// The file-list jobs of "ioctl2" (sd_ioctl2_flist.cc): one job per connection context, opened by
// 10130, closed by 10131 or with the context; 10132 reads its results; 10133-10136, 10138, 10140
// and 10141 post its commands 1-5, 8 and 9.
#pragma once

struct sd_x2;
struct srv_ctx;

int x2_mfile_open(sd_x2& a);
int x2_mfile_close(sd_x2& a);
int x2_mfile_get_ret(sd_x2& a);
int x2_mfile_list1(sd_x2& a);
int x2_mfile_list2(sd_x2& a);
int x2_mfile_list3(sd_x2& a);
int x2_mfile_list4(sd_x2& a);
int x2_mfile_list5(sd_x2& a);
int x2_mfile_list8(sd_x2& a);
int x2_mfile_list9(sd_x2& a);
// Closes the context's job (thread stopped, files closed) and frees its state.
void sd_flist_free(srv_ctx* ctx);
