// Framing of the client side: building and sending one request, reading one reply frame into
// the connection's receive buffer, and checking a reply against its request's field policy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libpack/blobmsg.h"
#include "libpal/env/malloc.h"
#include "libqvproto/qvp_proto.h"
#include "libqvsd_cli/sd_client.h"

inline constexpr const char* SDCLI_TAG = "sdcli";

// Starts a new request message in conn->req; 0 or CLI_NO_MEMORY.
[[nodiscard]] int cli_req_begin(qvsd_cli_ctx* conn);
// Sends the message in conn->req with its code: 0, CLI_NET_ERROR when the connection has no
// socket (with recovery enabled the send is counted and 0 returned: the receive recovers),
// CLI_USER_STOP when a stop is pending, CLI_TIMEOUT after a failed recovery. Outside a recovery
// the request is counted (last_code, send_count); fail_test 2 counts it without writing it. Write failures are only logged: the receive that
// follows reports the broken connection.
[[nodiscard]] int client_send_request(qvsd_cli_ctx* conn, qvp_req code);
// Writes one frame (code, message at root) as it is: 0, or CLI_NET_ERROR without a socket.
[[nodiscard]] int cli_send_frame(qvsd_cli_ctx* conn, uint8_t code, const blob_attr* root);
// Reads one reply frame into conn->rbuf; *r gets its length rounded up to 4.
[[nodiscard]] int client_recv_response_imp(qvsd_cli_ctx* conn, uint32_t* r);
// Reads one reply into conn->rbuf; *r gets its length rounded up to 4. Any failure closes the
// network connection, so a reply that arrives late is never taken for the next call's answer;
// with recovery enabled the failure starts a recovery, whose success leaves the interrupted
// request's reply in conn->rbuf. After a failed recovery every receive gives CLI_TIMEOUT.
[[nodiscard]] int client_recv_response(qvsd_cli_ctx* conn, uint32_t* r);
// Reads the reply of a read request as client_recv_response does, except that the data of a
// successful reply whose data field is last and sent as it is (the codec "none", or one
// literal-only LZ4 block) and holds at most cap bytes, as many as its "len" says, goes straight
// to dst, without the copy an unpack makes: *direct gets that count, and conn->rbuf then holds
// the reply's other fields only. *direct is -1 when the reply came whole into conn->rbuf (any
// other form, an error reply, or one a recovery brought back).
[[nodiscard]] int client_recv_read_reply(qvsd_cli_ctx* conn, void* dst, uint32_t cap,
                                         int64_t* direct, uint32_t* r);
// The recovery of a failed receive: reconnect, re-attach to the kept server context, and the
// kept reply or the request sent again. An internal result; on 0 the reply is in conn->rbuf and
// *r holds its padded length.
[[nodiscard]] int client_fix_last_error(qvsd_cli_ctx* conn, uint32_t* r);
// The reply's payload (after the root header) and its length.
const void* cli_reply_payload(const qvsd_cli_ctx* conn);
uint32_t cli_reply_payload_len(const qvsd_cli_ctx* conn);
// blobmsg_parse, then: "errno" and "errno_str" present; with errno 0 every entry present.
// 0 or -1.
[[nodiscard]] int cli_blobmsg_parse(const blobmsg_policy* policy, int count, blob_attr** tb,
                                    const void* data, uint32_t len);
// The policy check of the reply in the receive buffer; on an error reply stores srv_errno and
// srv_error and gives CLI_SRV_ERROR; a reply that fails the check closes the connection.
[[nodiscard]] int cli_check_reply(qvsd_cli_ctx* conn, const blobmsg_policy* policy, int count,
                                  blob_attr** tb);
// Send, receive and policy check in one; on an error reply stores srv_errno and srv_error and
// gives CLI_SRV_ERROR. tb holds the fields on 0.
[[nodiscard]] int cli_request(qvsd_cli_ctx* conn, qvp_req code, const blobmsg_policy* policy,
                              int count, blob_attr** tb);
// The connection has a socket.
inline bool cli_has_sock(const qvsd_cli_ctx* conn) { return conn->nc.obj.sock != 0; }
// Closes the network connection (the handle stays usable for local calls).
void cli_drop_sock(qvsd_cli_ctx* conn);
// The receive buffer of a freshly opened connection (net_set_recv_buffer): a reply's header and
// body come in one receive.
inline constexpr uint32_t CLI_RECV_BUF_SIZE = 64 * 1024;
void cli_sock_opened(qvsd_cli_ctx* conn);

// ---- Request calls shared by the client files (each returns an internal result) ----
// The result into the connection's error record; 0 for CLI_OK, else -1.
int cli_done(qvsd_cli_ctx* conn, int ret);
// A request whose message is the one "fd" field and whose reply carries nothing more.
[[nodiscard]] int cli_fd_request(qvsd_cli_ctx* conn, qvp_req code, int64_t fd);
// The ioctl request with sub-command cmd and len bytes of data (-1: a text and its NUL).
[[nodiscard]] int cli_file_ioctl(qvsd_cli_ctx* conn, int64_t fd, int cmd, const void* data,
                                 int len);
// Sends the stat request of code with the "path" or "fd" field already in conn->req and reads
// the stat reply into out (the long form from a 1.5.3 server).
[[nodiscard]] int cli_stat_get(qvsd_cli_ctx* conn, qvp_req code, os_stat_info* out);
[[nodiscard]] int cli_fstat(qvsd_cli_ctx* conn, int64_t fd, os_stat_info* out);
// The "info" request with param as its "param" text: the facts text, cut to size, into out.
[[nodiscard]] int cli_info(qvsd_cli_ctx* conn, const char* param, char* out, int size);
// The "finfo" request; with st, also the storage the server names the handle by (*named 1, or
// 0 when the reply does not name it).
[[nodiscard]] int cli_finfo(qvsd_cli_ctx* conn, int64_t fd, os_file_info* out,
                            qvsd_cli_storage* st = nullptr, int* named = nullptr);
[[nodiscard]] int cli_futime(qvsd_cli_ctx* conn, int64_t fd, const os_file_times_arg* times);
[[nodiscard]] int cli_flock(qvsd_cli_ctx* conn, int64_t fd, const os_file_lock_arg* lock);
// The pattern write request: len bytes of the fill value mode at offset; *out the count written.
[[nodiscard]] int cli_pwritx(qvsd_cli_ctx* conn, int64_t fd, int32_t mode, int32_t len,
                             int64_t offset, int32_t* out);
// One listing line (without its "\n") into ent: the short form before server 1.5.3, else the
// long form. 0, or -1 when a field is missing or does not read as its type.
[[nodiscard]] int cli_dirent_parse(const qvsd_cli_ctx* conn, const char* line, size_t len,
                                   os_dirent* ent);
// The attribute record as the ioctl text "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u".
void cli_attr_text(const os_file_attr* attr, char* out, size_t size);
// A connection's list of open handles of one kind: an os_malloc'd array that doubles as it
// fills; the order is not kept. add is false without memory (the list unchanged).
template <class T>
bool cli_list_add(T**& list, size_t& n, size_t& cap, T* item) {
  if (n == cap) {
    const size_t grown = cap == 0 ? 8 : cap * 2;
    auto* p = static_cast<T**>(os_malloc(grown * sizeof(T*)));
    if (p == nullptr) return false;
    if (n > 0) memcpy(p, list, n * sizeof(T*));
    os_free(list);
    list = p;
    cap = grown;
  }
  list[n++] = item;
  return true;
}
template <class T>
void cli_list_remove(T** list, size_t& n, const T* item) {
  for (size_t i = 0; i < n; i++) {
    if (list[i] == item) {
      list[i] = list[--n];
      return;
    }
  }
}
// Files and directories listed in their connection.
inline bool cli_file_add(qvsd_cli_ctx* conn, qvsd_cli_file* f) {
  return cli_list_add(conn->files, conn->nfiles, conn->files_cap, f);
}
inline void cli_file_remove(qvsd_cli_ctx* conn, const qvsd_cli_file* f) {
  cli_list_remove(conn->files, conn->nfiles, f);
}
inline bool cli_dir_add(qvsd_cli_ctx* conn, qvsd_cli_dir_ctx* d) {
  return cli_list_add(conn->dirs, conn->ndirs, conn->dirs_cap, d);
}
inline void cli_dir_remove(qvsd_cli_ctx* conn, const qvsd_cli_dir_ctx* d) {
  cli_list_remove(conn->dirs, conn->ndirs, d);
}
void cli_free_dir_ctx(qvsd_cli_dir_ctx* d);

// ---- Login ----
// The login choice: a probe login as ":" (no login needed when it succeeds); then the challenge
// login, or the stored-password login over TLS or when the URL allows it, against a server that
// speaks protocol byte 1.
[[nodiscard]] int cli_init(qvsd_cli_ctx* conn, const char* user, const char* password);
// The stored-password login (qvp_req::init): the password travels in its stored form.
[[nodiscard]] int cli_init1(qvsd_cli_ctx* conn, const char* user, const char* password);
// The challenge login (qvp_req::init2 and init3); leaves the login key in conn->login_key.
[[nodiscard]] int cli_init2(qvsd_cli_ctx* conn, const char* user, const char* password);
// The long form of a listing line, whatever the server's version.
[[nodiscard]] int cli_dirent_parse_long(const char* line, size_t len, os_dirent* ent);
