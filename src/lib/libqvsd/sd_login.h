// The login requests: the password login "init", the challenge login "init2" (the challenge) and
// "init3" (the answer), and "exit". Operations of the request table (sd_dispatch.h), served
// before the connection has logged in; each builds its own reply (the field order is the
// protocol's).
//
// Log lines go under the tag "sdsrv".
#pragma once

#include "libpack/blobmsg.h"
#include "libqvproto/qvp_proto.h"

struct sd_call;

// The login reply's "errno" beside the user table's 0 (logged in), 1 (wrong user or password) and
// 2 (address locked out): the credentials were right, but the user already holds all the service
// gives one user, or users together hold all the room they may (errno_str says which).
inline constexpr int SD_LOGIN_FULL = 3;

inline constexpr blobmsg_policy kSdInitFields[] = {{qvp_f::USER, BLOBMSG_TYPE_STRING},
                                                   {qvp_f::PASSWD, BLOBMSG_TYPE_STRING}};
inline constexpr blobmsg_policy kSdInit2Fields[] = {{qvp_f::USER, BLOBMSG_TYPE_STRING},
                                                    {qvp_f::VER, BLOBMSG_TYPE_INT32}};
inline constexpr blobmsg_policy kSdInit3Fields[] = {{qvp_f::LKEY, BLOBMSG_TYPE_STRING}};

// "init": "errno", "errno_str", "os_type" 2; binds the user's rights on success.
int srv_init(sd_call& c);
// "init2": "ver" (echoed), "errno", "cert" (the challenge), "errno_str".
int srv_init2(sd_call& c);
// "init3": "errno", "errno_str"; binds the user's rights on success and keeps the login key.
int srv_init3(sd_call& c);
// "exit": no reply; the connection ends (its context is freed).
int srv_exit(sd_call& c);
