// Client framing: frames of libqvproto/qvp_proto.h with the client's protocol byte; replies come
// back the same way with the server's protocol byte.
#include "libqvsd_cli/internal/sd_cli_comm.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "libpack/zcomp.h"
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

namespace {

// Reads a reply frame's header into the receive buffer's first word and makes room for its body:
// *r gets the padded length.
int recv_head(qvsd_cli_ctx* conn, uint32_t* out) {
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
  memcpy(conn->rbuf, head + 4, 4);
  *out = r;
  return CLI_OK;
}

// Reads n bytes of the body into p: CLI_OK, or the failure.
int recv_body(qvsd_cli_ctx* conn, uint8_t* p, uint32_t n) {
  if (n == 0) return CLI_OK;
  const int got = net_read(&conn->nc, p, static_cast<int>(n));
  if (got < 0) return read_failure(conn);
  if (got != static_cast<int>(n)) {
    LOGD(SDCLI_TAG, "net_read len=%d need=%d\n", got, static_cast<int>(n));
    return conn->nc.req_stop.load() != 0 ? CLI_USER_STOP : CLI_LEN_ERROR;
  }
  return CLI_OK;
}

// The body of a frame of padded length r from byte at on into the receive buffer.
int recv_rest(qvsd_cli_ctx* conn, uint32_t r, uint32_t at) {
  return recv_body(conn, conn->rbuf + 4 + at, r - 4 - at);
}

// The bytes of a read reply's body read first: enough for its small fields and the head of its
// data field.
constexpr uint32_t kReadPrefix = 512;

// What the small fields of a read reply said, found in the body's first bytes.
struct read_fields {
  uint32_t seen = 0;  // bit per field: errno 0, errno_str, len, flags
  uint32_t len = 0;
  const blob_attr* data = nullptr;
  uint32_t data_at = 0;  // the data field's offset in the body
};

// Walks the fields of the body's first have bytes up to the data field; every field before it
// must lie wholly there and be valid.
read_fields walk_read_fields(const uint8_t* body, uint32_t have, uint32_t end) {
  static constexpr const char* kNames[] = {qvp_f::ERRNO, qvp_f::ERRNO_STR, qvp_f::LEN,
                                           qvp_f::FLAGS};
  read_fields f;
  for (uint32_t off = 0; off + 6 <= have && off < end;) {
    const auto* a = reinterpret_cast<const blob_attr*>(body + off);
    const uint32_t namelen = blobmsg_namelen(a);
    const uint32_t hdr = 4 + blobmsg_hdrlen(namelen);
    if (!blob_is_extended(a) || blob_raw_len(a) < hdr || off + hdr > have ||
        blobmsg_name(a)[namelen] != 0) {
      break;
    }
    if (strcmp(blobmsg_name(a), qvp_f::DATA) == 0) {
      f.data = a;
      f.data_at = off;
      break;
    }
    if (off + blob_raw_len(a) > have || !blobmsg_attr_valid(a, 1)) break;
    for (uint32_t i = 0; i < 4; ++i) {
      if (strcmp(blobmsg_name(a), kNames[i]) != 0) continue;
      if (i == 0 && blobmsg_get_u32(a) != 0) return read_fields{};
      if (i == 2) f.len = blobmsg_get_u32(a);
      f.seen |= 1u << i;
    }
    off += blob_pad_len(a);
  }
  return f;
}

// The data bytes of a data field of payload bytes sent as they are: payload itself for the codec
// "none", the bytes behind the literal head of a literal-only LZ4 block; *head gets the head's
// length. -1 for other codecs.
int64_t plain_block_len(int codec, uint32_t payload, uint32_t* head) {
  if (codec == ZCOMP_ID_NONE) {
    *head = 0;
    return payload;
  }
  if (codec != ZCOMP_ID_LZ4 || payload == 0 || payload == 16) return -1;
  // A block of l bytes takes l + 1 bytes up to 14 bytes, else l + 2 + (l - 15) / 255: with
  // l = 15 + 255 q + m (m below 255) that is 17 + 256 q + m.
  int64_t l = payload - 1;
  if (payload > 16) {
    const uint32_t q = (payload - 17) / 256, m = (payload - 17) % 256;
    if (m == 255) return -1;
    l = 15 + int64_t{255} * q + m;
  }
  *head = payload - static_cast<uint32_t>(l);
  return l;
}

// client_recv_read_reply without the recovery.
int recv_read_imp(qvsd_cli_ctx* conn, int codec, void* dst, uint32_t cap, int64_t* direct,
                  uint32_t* out) {
  *direct = -1;
  uint32_t r = 0;
  int ret = recv_head(conn, &r);
  if (ret != CLI_OK) return ret;
  *out = r;
  uint8_t* body = conn->rbuf + 4;
  const uint32_t size = r - 4;
  // The message's own end: the root's length covers its fields up to the last one's padding.
  const uint32_t end = std::min(size, blob_len(reinterpret_cast<const blob_attr*>(conn->rbuf)));
  uint32_t have = std::min(size, kReadPrefix);
  ret = recv_body(conn, body, have);
  if (ret != CLI_OK) return ret;
  const read_fields f = walk_read_fields(body, have, end);
  uint32_t head = 0;
  int64_t n = -1;
  uint32_t at = 0;
  uint32_t data_end = 0;  // where the data field's payload ends, its padding excluded
  if (f.data != nullptr && f.seen == 0xf && blob_id(f.data) == BLOBMSG_TYPE_BINARY &&
      f.data_at + blob_pad_len(f.data) == end) {
    at = f.data_at + 4 + blobmsg_hdrlen(blobmsg_namelen(f.data));
    data_end = f.data_at + blob_raw_len(f.data);
    n = plain_block_len(codec, data_end - at, &head);
  }
  if (n < 0 || n != f.len || n > cap) return recv_rest(conn, r, have);
  // The block's head whole in the buffer, and checked: any other form is read as usual.
  if (have < at + head) {
    ret = recv_body(conn, body + have, at + head - have);
    if (ret != CLI_OK) return ret;
    have = at + head;
  }
  if (codec == ZCOMP_ID_LZ4 && !zcomp_lz4_is_literal_head(body + at, head, static_cast<size_t>(n)))
    return recv_rest(conn, r, have);
  // The data: what came with the first bytes, then the rest straight into dst; then the padding.
  const uint32_t first = std::min(have, data_end) - (at + head);
  auto* d = static_cast<uint8_t*>(dst);
  memcpy(d, body + at + head, first);
  ret = recv_body(conn, d + first, static_cast<uint32_t>(n) - first);
  if (ret != CLI_OK) return ret;
  const uint32_t pad = size - std::max(have, data_end);
  ret = recv_body(conn, body + at + head, pad);
  if (ret != CLI_OK) return ret;
  *direct = n;
  return CLI_OK;
}

}  // namespace

int client_recv_response_imp(qvsd_cli_ctx* conn, uint32_t* out) {
  const int ret = recv_head(conn, out);
  return ret != CLI_OK ? ret : recv_rest(conn, *out, 0);
}

namespace {

// After a failed receive (ret): the connection is closed, so that whatever is still on the way
// is never read as the next call's answer (also the body a failed allocation left unread); with
// recovery enabled a recovery follows, whose success leaves the reply in conn->rbuf.
int recv_failed(qvsd_cli_ctx* conn, int ret, uint32_t* r) {
  LOGV(SDCLI_TAG, "ret=%d error:[%s]\n", ret, qvsd_cli_err_name(ret));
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

}  // namespace

int client_recv_response(qvsd_cli_ctx* conn, uint32_t* r) {
  if (conn->fix_failed != 0) {
    LOGV(SDCLI_TAG, "have_fix_error_fail return\n");
    return CLI_TIMEOUT;
  }
  const int ret = client_recv_response_imp(conn, r);
  return ret == CLI_OK ? ret : recv_failed(conn, ret, r);
}

int client_recv_read_reply(qvsd_cli_ctx* conn, void* dst, uint32_t cap, int64_t* direct,
                           uint32_t* r) {
  *direct = -1;
  if (conn->fix_failed != 0) {
    LOGV(SDCLI_TAG, "have_fix_error_fail return\n");
    return CLI_TIMEOUT;
  }
  const int codec = conn->zc.zc != nullptr ? zcomp_id(conn->zc.zc) : -1;
  const int ret = recv_read_imp(conn, codec, dst, cap, direct, r);
  if (ret == CLI_OK) return ret;
  *direct = -1;
  return recv_failed(conn, ret, r);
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
