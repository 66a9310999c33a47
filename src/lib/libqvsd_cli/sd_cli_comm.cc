// Client framing: frames of libqvproto/qvp_proto.h with the client's protocol byte; replies come
// back the same way with the server's protocol byte.
#include "libqvsd_cli/internal/sd_cli_comm.h"

#include <sys/uio.h>

#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"

void cli_drop_sock(qvsd_cli_ctx* conn) {
  if (cli_has_sock(conn)) {
    (void)net_close(&conn->nc);
    conn->nc.obj.sock = 0;
  }
}

void cli_sock_opened(qvsd_cli_ctx* conn) {
  (void)net_set_recv_buffer(&conn->nc, CLI_RECV_BUF_SIZE);
}

int cli_req_begin(qvsd_cli_ctx* conn) {
  return blob_buf_init(&conn->req, 2) == 0 ? CLI_OK : CLI_NO_MEMORY;
}

int cli_send_frame(qvsd_cli_ctx* conn, uint8_t code, const blob_attr* root) {
  if (!cli_has_sock(conn)) return CLI_NET_ERROR;
  const uint32_t r = blob_pad_len(root);
  if (r < 4) {
    LOGD(SDCLI_TAG, "reqest need len >= 4 [len=%d]\n", static_cast<int>(r));
    return CLI_OK;
  }
  uint8_t head[QVP_FRAME_HEAD];
  qvp_head_encode(head, QVP_CLIENT_PROTO, code, root);
  const int rest = static_cast<int>(r - 4);
  const iovec iov[2] = {{head, QVP_FRAME_HEAD},
                        {const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(root) + 4),
                         static_cast<size_t>(rest)}};
  // Header and body in one transfer: one segment, one wake-up of the server.
  const int n = net_writev(&conn->nc, iov, rest > 0 ? 2 : 1);
  if (n < static_cast<int>(QVP_FRAME_HEAD)) {
    LOGV(SDCLI_TAG, "net_write head len=%d error\n", static_cast<int>(QVP_FRAME_HEAD));
    return CLI_OK;
  }
  if (n != static_cast<int>(QVP_FRAME_HEAD) + rest)
    LOGV(SDCLI_TAG, "net_write data len=%d error\n", rest);
  return CLI_OK;
}

int client_send_request(qvsd_cli_ctx* conn, qvp_req code) {
  if (conn->fix_failed != 0) return CLI_TIMEOUT;
  if (conn->nc.req_stop.load() != 0) return CLI_USER_STOP;
  if (conn->fixing == 0) {
    conn->last_code = qvp_num(code);
    conn->send_count++;
    if (conn->fail_test == 2) return CLI_OK;
    // Without a socket the receive that follows fails and the recovery sends this again.
    if (!cli_has_sock(conn) && conn->recovery != 0) return CLI_OK;
  }
  return cli_send_frame(conn, qvp_num(code), static_cast<const blob_attr*>(conn->req.buf));
}

namespace {

// A failed read: the user's stop, the time-out, or another network failure.
int read_failure(const qvsd_cli_ctx* conn) {
  if (conn->nc.req_stop.load() != 0 || conn->nc.errp.code == -70) return CLI_USER_STOP;
  if (conn->nc.errp.code == -40) return CLI_TIMEOUT;
  return CLI_NET_ERROR;
}

}  // namespace

int client_recv_response_imp(qvsd_cli_ctx* conn, uint32_t* out) {
  if (conn->fixing == 0 && conn->fail_test != 0) return CLI_NET_ERROR;
  if (!cli_has_sock(conn)) return CLI_NET_ERROR;
  uint8_t head[QVP_FRAME_HEAD];
  // The request was just sent: the wait comes first.
  const int n = net_read_reply(&conn->nc, head, QVP_FRAME_HEAD);
  if (n < 0) return read_failure(conn);
  if (n == 0) return conn->nc.req_stop.load() != 0 ? CLI_USER_STOP : CLI_TIMEOUT;
  if (n < static_cast<int>(QVP_FRAME_HEAD)) {
    LOG_AT_FN("qvsd_recv_request_len", LV_VERB, SDCLI_TAG, "net_read head len=%d need=%d\n", n,
              static_cast<int>(QVP_FRAME_HEAD));
    return CLI_LEN_ERROR;
  }
  qvp_head h{};
  if (!qvp_head_decode(head, &h)) {
    LOGV(SDCLI_TAG, "magic error %02x %02x\n", head[0], head[1]);
    return CLI_DATA_ERROR;
  }
  if (conn->proto == 0) conn->proto = h.proto;
  const uint32_t len = h.len;
  // The length counts the root header itself: below 4 no message can be there.
  if (len < 4) {
    LOGV(SDCLI_TAG, "reply len=%u < 4\n", len);
    return CLI_LEN_ERROR;
  }
  const uint32_t r = h.padded;
  if (r + 3 >= conn->rbuf_cap) {
    auto* p = static_cast<uint8_t*>(os_malloc(r + 4));
    if (p == nullptr) {
      LOGE(SDCLI_TAG, "malloc [%d] erorr\n", static_cast<int>(r));
      conn->rbuf_cap = 0;
      return CLI_NO_MEMORY;
    }
    os_free(conn->rbuf);
    conn->rbuf = p;
    conn->rbuf_cap = r + 4;
  }
  const int need = static_cast<int>(r - 4);
  if (need > 0) {
    const int got = net_read(&conn->nc, conn->rbuf + 4, need);
    if (got < 0) return read_failure(conn);
    if (got != need) {
      LOGD(SDCLI_TAG, "net_read len=%d need=%d\n", got, need);
      return conn->nc.req_stop.load() != 0 ? CLI_USER_STOP : CLI_LEN_ERROR;
    }
  }
  memcpy(conn->rbuf, head + 4, 4);
  *out = r;
  return CLI_OK;
}

int client_recv_response(qvsd_cli_ctx* conn, uint32_t* r) {
  if (conn->fix_failed != 0) {
    LOGV(SDCLI_TAG, "have_fix_error_fail return\n");
    return CLI_TIMEOUT;
  }
  const int ret = client_recv_response_imp(conn, r);
  if (ret == CLI_OK) return ret;
  LOGV(SDCLI_TAG, "ret=%d error:[%s]\n", ret, qvsd_cli_err_name(ret));
  // Whatever is still on the way belongs to this call (also the body a failed allocation
  // left unread); nothing later may read it.
  cli_drop_sock(conn);
  // A stop asked by the caller ends the call; reconnecting would undo it.
  if (ret == CLI_NO_MEMORY || ret == CLI_USER_STOP) return ret;
  if (conn->recovery == 0) {
    LOGV(SDCLI_TAG, "!net_error_reconnect return\n");
    return ret;
  }
  if (conn->fixing != 0) {
    LOGV(SDCLI_TAG, "now_fix_last_error return\n");
    return ret;
  }
  LOGV(SDCLI_TAG, "start fix..\n");
  const int fr = client_fix_last_error(conn, r);
  if (fr == CLI_OK) return CLI_OK;
  LOGV(SDCLI_TAG, "ret=%d fix failed need reopen...\n", fr);
  conn->fix_failed = 1;
  return CLI_TIMEOUT;
}

const void* cli_reply_payload(const qvsd_cli_ctx* conn) { return conn->rbuf + 4; }

uint32_t cli_reply_payload_len(const qvsd_cli_ctx* conn) {
  return (qvp_word(conn->rbuf) & QVP_LEN_MASK) - 4;
}

int cli_blobmsg_parse(const blobmsg_policy* policy, int count, blob_attr** tb, const void* data,
                      uint32_t len) {
  if (blobmsg_parse(policy, count, tb, data, len) != 0) return -1;
  for (int i = 0; i < 2; i++) {
    if (tb[i] == nullptr) {
      LOGV(SDCLI_TAG, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  if (blobmsg_get_u32(tb[0]) != 0) return 0;
  for (int i = 2; i < count; i++) {
    if (tb[i] == nullptr) {
      LOGE(SDCLI_TAG, "ba[%d]=NULL error\n", i);
      return -1;
    }
  }
  return 0;
}

int cli_check_reply(qvsd_cli_ctx* conn, const blobmsg_policy* policy, int count, blob_attr** tb) {
  if (cli_blobmsg_parse(policy, count, tb, cli_reply_payload(conn), cli_reply_payload_len(conn)) !=
      0) {
    // A reply that does not fit its request leaves the stream in doubt.
    cli_drop_sock(conn);
    return CLI_DATA_ERROR;
  }
  const auto e = static_cast<int32_t>(blobmsg_get_u32(tb[0]));
  if (e != 0) {
    conn->srv_errno = e;
    const char* s = blobmsg_get_string(tb[1]);
    snprintf(conn->srv_error, sizeof conn->srv_error, "%s", s);
    return CLI_SRV_ERROR;
  }
  conn->srv_errno = 0;
  return CLI_OK;
}

int cli_request(qvsd_cli_ctx* conn, qvp_req code, const blobmsg_policy* policy, int count,
                blob_attr** tb) {
  int ret = client_send_request(conn, code);
  if (ret != CLI_OK) return ret;
  uint32_t r = 0;
  ret = client_recv_response(conn, &r);
  if (ret != CLI_OK) return ret;
  return cli_check_reply(conn, policy, count, tb);
}
