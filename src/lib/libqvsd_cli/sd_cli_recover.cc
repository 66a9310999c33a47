// Session recovery: with recovery enabled the server keeps this connection's context (open
// handles, jobs, its count of replies sent) when the network breaks. The first reply that cannot
// be read then reconnects, logs in again with the kept credentials, stops the old context's
// thread, and attaches the new connection to the old context. The server's reply count decides
// how to resume: equal to our send count, the reply of the interrupted request was sent and is
// asked for again (105); one behind, the request never arrived and goes again (104 and the
// request). A request is never sent twice when it may have been applied once.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_wipe.h"
#include "libnet/net_handle.h"
#include "libqvsd_cli/internal/sd_cli_ctl_priv.h"

namespace {

constexpr const char* FN_IMP = "client_fix_last_error_imp";
constexpr const char* FN = "client_fix_last_error";

// A kept copy of a message (request or reply), wiped and freed with its owner.
struct kept_msg {
  uint8_t* p = nullptr;
  size_t n = 0;
  kept_msg() = default;
  kept_msg(const void* src, size_t len) {
    p = static_cast<uint8_t*>(os_malloc(len > 0 ? len : 1));
    if (p != nullptr) {
      memcpy(p, src, len);
      n = len;
    }
  }
  ~kept_msg() {
    if (p != nullptr) pl_wipe(p, n);
    os_free(p);
  }
  kept_msg(const kept_msg&) = delete;
  kept_msg& operator=(const kept_msg&) = delete;
};

// A context sub-command with the id text; the answer text (terminated) into out.
int ctx_call(qvsd_cli_ctx* conn, qvp_ioctl2 cmd, const char* id, char* out, int size) {
  int got = 0;
  const int ret = cli_ioctl2_imp(conn, 0, qvp_num(cmd), id, -1, out,
                                 out != nullptr ? size - 1 : 0, &got, nullptr, true);
  if (out != nullptr) out[ret == CLI_OK ? got : 0] = 0;
  return ret;
}

bool read_u64(const char* text, uint64_t* v) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = strtoull(text, &end, 10);
  if (errno != 0 || *end != 0) return false;
  *v = x;
  return true;
}

// Steps after a successful reconnect: stop the old context's thread, check it stopped, read its
// reply count, attach, and read the reply of the interrupted request.
int resume(qvsd_cli_ctx* conn, uint32_t code, const kept_msg& req, uint32_t* r) {
  char id[32];
  snprintf(id, sizeof id, "%lu", static_cast<unsigned long>(conn->srv_ctx_id));
  int ret = ctx_call(conn, qvp_ioctl2::ctx_req_stop, id, nullptr, 0);
  if (ret != CLI_OK) {
    LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "QVSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", id,
              ret, qvsd_cli_err_name(ret));
    return ret;
  }
  sleep(1);
  char status[4096];
  ret = ctx_call(conn, qvp_ioctl2::ctx_run_status, id, status, sizeof status);
  if (ret != CLI_OK) {
    LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "QVSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", id,
              ret);
    return ret;
  }
  LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "run status=[%s]\n", status);
  if (atoi(status) == 1) {
    LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "ctx thread now is runing\n");
    return CLI_TIMEOUT;
  }
  char count[4096];
  ret = ctx_call(conn, qvp_ioctl2::last_idx, id, count, sizeof count);
  uint64_t srv_idx = 0;
  if (ret == CLI_OK && !read_u64(count, &srv_idx)) ret = CLI_DATA_ERROR;
  if (ret != CLI_OK) {
    LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "QVSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", id,
              ret);
    return ret;
  }
  const uint64_t sent = conn->send_count;
  if (srv_idx == sent) {
    // The server answered the interrupted request: it sends that reply again on the attach.
    LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "QVSD_IOCTL2_ATTACH_CTX_REPLY\n");
    ret = ctx_call(conn, qvp_ioctl2::attach_ctx_reply, id, nullptr, 0);
    if (ret != CLI_OK) {
      LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "QVSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n",
                id, ret);
      return ret;
    }
  } else if (sent == srv_idx + 1) {
    // The request never reached the server: attach, then send it again.
    LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "QVSD_IOCTL2_ATTACH_CTX\n");
    ret = ctx_call(conn, qvp_ioctl2::attach_ctx, id, nullptr, 0);
    if (ret == CLI_OK)
      ret = cli_send_frame(conn, static_cast<uint8_t>(code),
                           reinterpret_cast<const blob_attr*>(req.p));
    if (ret != CLI_OK) {
      LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "QVSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", id,
                ret);
      return ret;
    }
  } else {
    LOG_AT_FN(FN_IMP, LV_ERR, SDCLI_TAG, "cmd_send_count=%lu srv_last_idx=%lu [%s]\n",
              static_cast<unsigned long>(sent), static_cast<unsigned long>(srv_idx), count);
    return CLI_DATA_ERROR;
  }
  return client_recv_response_imp(conn, r);
}

int fix_imp(qvsd_cli_ctx* conn, uint32_t code, const kept_msg& req, uint32_t* r) {
  for (int round = 1;; round++) {
    if (qvsd_cli_reconnect(conn) == 0) break;
    LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "qvsd_cli_reconnect eno=%d erorr: %s\n", conn->errp->code,
              errp_get_msg(conn->errp));
    // Only a time-out is worth another try; a refused login ends the recovery.
    if (conn->errp->code != -40 || round >= 3) return CLI_NET_ERROR;
  }
  LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "qvsd_cli_reconnect ok\n");
  return resume(conn, code, req, r);
}

}  // namespace

int client_fix_last_error(qvsd_cli_ctx* conn, uint32_t* r) {
  LOG_AT_FN(FN, LV_DBG, SDCLI_TAG, "==>\n");
  LOG_AT_FN(FN_IMP, LV_DBG, SDCLI_TAG, "==>\n");
  const uint32_t code = conn->last_code;
  const auto* root = static_cast<const blob_attr*>(conn->req.buf);
  kept_msg req(root, root != nullptr ? blob_pad_len(root) : 0);
  if (root == nullptr || req.p == nullptr) return CLI_NO_MEMORY;
  conn->fixing = 1;
  int ret = fix_imp(conn, code, req, r);
  conn->fixing = 0;
  if (ret != CLI_OK) return ret;
  conn->fail_test = 0;
  // The reply goes aside while the reply count is asked for, and back afterwards.
  const uint32_t rlen = *r;
  kept_msg reply(conn->rbuf, rlen);
  if (reply.p == nullptr) return CLI_NO_MEMORY;
  char count[4096];
  conn->fixing = 1;
  ret = ctx_call(conn, qvp_ioctl2::last_idx, "0", count, sizeof count);
  conn->fixing = 0;
  uint64_t k = 0;
  if (ret == CLI_OK && !read_u64(count, &k)) ret = CLI_DATA_ERROR;
  if (ret != CLI_OK) {
    LOG_AT_FN(FN, LV_ERR, SDCLI_TAG, "QVSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", "0",
              ret);
    return ret;
  }
  conn->send_count = k + 1;
  if (conn->rbuf_cap < rlen) return CLI_NO_MEMORY;
  memcpy(conn->rbuf, reply.p, rlen);
  *r = rlen;
  LOG_AT_FN(FN, LV_DBG, SDCLI_TAG, "last_cmd_len=%d cmd_send_count=%lu fix ok\n",
            static_cast<int>(rlen), static_cast<unsigned long>(conn->send_count));
  return CLI_OK;
}

int qvsd_cli_reconnect(qvsd_cli_ctx* conn) {
  cli_drop_sock(conn);
  net_clear(&conn->nc);
  if (net_open3(&conn->nc, conn->url, nullptr, conn->errp) != 0) {
    conn->nc.obj.sock = 0;
    return -1;
  }
  cli_sock_opened(conn);
  conn->proto = 0;
  const int ret = cli_init(conn, conn->user, conn->password);
  if (ret != CLI_OK) {
    qvsd_cli_set_last_error(conn, ret);
    return -1;
  }
  return 0;
}

int qvsd_cli_enable_recovery(qvsd_cli_ctx* conn) {
  int ret = ctx_call(conn, qvp_ioctl2::keep_ctx, "0", nullptr, 0);
  char id[4096] = "";
  if (ret == CLI_OK) ret = ctx_call(conn, qvp_ioctl2::ctx_id, nullptr, id, sizeof id);
  uint64_t v = 0;
  if (ret == CLI_OK && !read_u64(id, &v)) ret = CLI_DATA_ERROR;
  if (cli_done(conn, ret) != 0) return -1;
  conn->srv_ctx_id = v;
  conn->recovery = 1;
  return 0;
}

int qvsd_cli_disable_recovery(qvsd_cli_ctx* conn) {
  conn->recovery = 0;
  return 0;
}

int qvsd_cli_set_fail_test(qvsd_cli_ctx* conn, int mode) {
  conn->fail_test = mode;
  return 0;
}
