// Framing of the client side: building and sending one request, reading one reply frame into
// the connection's receive buffer, and checking a reply against its request's field policy.
#pragma once
#include <cstdint>

#include "libpack/blobmsg.h"
#include "libqvsd/sd_client.h"

inline constexpr const char* SDCLI_TAG = "sdcli";

// Starts a new request message in conn->req; 0 or CLI_NO_MEMORY.
[[nodiscard]] int cli_req_begin(qvsd_cli_ctx* conn);
// Sends the message in conn->req with its code: 0, CLI_NET_ERROR when the connection has no
// socket, CLI_USER_STOP when a stop is pending. Write failures are only logged: the receive that
// follows reports the broken connection.
[[nodiscard]] int client_send_request(qvsd_cli_ctx* conn, int code);
// Reads one reply into conn->rbuf; *r gets its length rounded up to 4. Any failure closes the
// network connection, so a reply that arrives late is never taken for the next call's answer.
[[nodiscard]] int client_recv_response(qvsd_cli_ctx* conn, uint32_t* r);
// The reply's payload (after the root header) and its length.
const void* cli_reply_payload(const qvsd_cli_ctx* conn);
uint32_t cli_reply_payload_len(const qvsd_cli_ctx* conn);
// blobmsg_parse, then: "errno" and "errno_str" present; with errno 0 every entry present.
// 0 or -1.
[[nodiscard]] int cli_blobmsg_parse(const blobmsg_policy* policy, int count, blob_attr** tb,
                                    const void* data, uint32_t len);
// Send, receive and policy check in one; on an error reply stores srv_errno and srv_error and
// gives CLI_SRV_ERROR. tb holds the fields on 0.
[[nodiscard]] int cli_request(qvsd_cli_ctx* conn, int code, const blobmsg_policy* policy,
                              int count, blob_attr** tb);
// The connection has a socket.
inline bool cli_has_sock(const qvsd_cli_ctx* conn) { return conn->nc.obj.sock != 0; }
// Closes the network connection (the handle stays usable for local calls).
void cli_drop_sock(qvsd_cli_ctx* conn);
