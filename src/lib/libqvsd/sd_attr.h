// The attribute, directory and handle requests beside the core file requests: the stat family
// ("stat", "stat2", "lstat2"), "statfs", "lsetxattr", "lsblk", the directory requests
// ("opendir", "opendir2", "readdir", "readdir2", "closedir"), the open variants ("wopen",
// "open2") and the small handle requests ("finfo", "flock", "futime", "futime2", "pwritx").
// Each is an operation of a row of the request table (sd_dispatch.h), with its field policy here.
//
// A user with path rules has every path opened through the one confined open; for such a user
// "lsetxattr" names pass the one attribute-name check ("user." only, sd_check_xattr_name) and
// "open2" drops set-user-id and set-group-id bits from its creation mode. Opens decide whether they write from their flags (write access,
// create, truncate, append), so neither a read-only service nor a user without the write right
// can create or cut a file through an open.
//
// Log lines go under the tag "sdsrv".
#pragma once

#include <string>

#include "libpack/blobmsg.h"
#include "libpal/os/os_stat.h"
#include "libqvproto/qvp_proto.h"

struct sd_call;

inline constexpr blobmsg_policy kSdPathFields[] = {{qvp_f::PATH, BLOBMSG_TYPE_STRING}};
inline constexpr blobmsg_policy kSdXattrFields[] = {{qvp_f::PATH, BLOBMSG_TYPE_STRING},
                                                    {qvp_f::NAME, BLOBMSG_TYPE_STRING},
                                                    {qvp_f::FLAGS, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::DATA, BLOBMSG_TYPE_BINARY}};
inline constexpr blobmsg_policy kSdOpendirFields[] = {{qvp_f::PATH, BLOBMSG_TYPE_STRING},
                                                      {"pattern", BLOBMSG_TYPE_STRING}};
inline constexpr blobmsg_policy kSdOpendir2Fields[] = {{qvp_f::PATH, BLOBMSG_TYPE_STRING},
                                                       {"pattern", BLOBMSG_TYPE_STRING},
                                                       {qvp_f::FLAG, BLOBMSG_TYPE_INT32}};
inline constexpr blobmsg_policy kSdReaddirFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                      {qvp_f::LEN, BLOBMSG_TYPE_INT32}};
inline constexpr blobmsg_policy kSdWopenFields[] = {
    {qvp_f::PATH, BLOBMSG_TYPE_STRING},    {"desire_access", BLOBMSG_TYPE_INT32},
    {"share_mode", BLOBMSG_TYPE_INT32},    {"sec_attrib", BLOBMSG_TYPE_STRING},
    {"creat_disp", BLOBMSG_TYPE_INT32},    {"flag_attrib", BLOBMSG_TYPE_INT32},
    {"temp_handle", BLOBMSG_TYPE_INT64}};
inline constexpr blobmsg_policy kSdOpen2Fields[] = {{qvp_f::PATH, BLOBMSG_TYPE_STRING},
                                                    {qvp_f::FLAG, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::MODE, BLOBMSG_TYPE_INT32}};
inline constexpr blobmsg_policy kSdFlockFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                    {qvp_f::TYPE, BLOBMSG_TYPE_INT32},
                                                    {qvp_f::OFFSET, BLOBMSG_TYPE_INT64},
                                                    {qvp_f::LEN, BLOBMSG_TYPE_INT64}};
inline constexpr blobmsg_policy kSdFutimeFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                     {"time_access", BLOBMSG_TYPE_INT64},
                                                     {"time_write", BLOBMSG_TYPE_INT64},
                                                     {"time_create", BLOBMSG_TYPE_INT64}};
inline constexpr blobmsg_policy kSdFutime2Fields[] = {
    {qvp_f::FD, BLOBMSG_TYPE_INT64},        {"time_access", BLOBMSG_TYPE_INT64},
    {"time_write", BLOBMSG_TYPE_INT64},     {"time_create", BLOBMSG_TYPE_INT64},
    {"time_access_ns", BLOBMSG_TYPE_INT32}, {"time_write_ns", BLOBMSG_TYPE_INT32},
    {"time_create_ns", BLOBMSG_TYPE_INT32}};
inline constexpr blobmsg_policy kSdPwritxFields[] = {{qvp_f::FD, BLOBMSG_TYPE_INT64},
                                                     {qvp_f::MODE, BLOBMSG_TYPE_INT32},
                                                     {qvp_f::LEN, BLOBMSG_TYPE_INT32},
                                                     {qvp_f::OFFSET, BLOBMSG_TYPE_INT64}};

int srv_stat(sd_call& c);
int srv_stat2(sd_call& c);
int srv_lstat2(sd_call& c);
int srv_statfs(sd_call& c);
int srv_lsetxattr(sd_call& c);
int srv_lsblk(sd_call& c);

int srv_opendir(sd_call& c);
int srv_opendir2(sd_call& c);
int srv_readdir(sd_call& c);
int srv_readdir2(sd_call& c);
int srv_closedir(sd_call& c);

int srv_wopen(sd_call& c);
int srv_open2(sd_call& c);
int srv_finfo(sd_call& c);
int srv_flock(sd_call& c);
int srv_futime(sd_call& c);
int srv_futime2(sd_call& c);
int srv_pwritex(sd_call& c);

// The directory-entry line of an entry into out: the short form (10 fields) or the long form
// (19 fields), ended by "\n"; name and link target as they are.
void sd_dirent_line(const os_stat_info& st, const char* name, const char* link, bool long_form,
                    std::string* out);
