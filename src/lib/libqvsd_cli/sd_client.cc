// The connection handle: connect, log in, learn the server, pick the transfer block size, the
// last-error record, and the close that ends every open handle with the connection.
#include "libqvsd_cli/sd_client.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_ver.h"
#include "libpal/utils/int_check.h"
#include "libnet/net_connect.h"
#include "libnet/net_server.h"
#include "libpal/env/pl_wipe.h"
#include "libpwd/libpwd.h"
#include "libqvsd_cli/internal/sd_cli_comm.h"

namespace {

int g_cli_inited = 0;

void free_secret(char* s) {
  if (s != nullptr) {
    pl_wipe(s, strlen(s));
    os_free(s);
  }
}

constexpr blobmsg_policy k_err_policy[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING}};

// val cut to the field's size.
void cut_copy(char* out, size_t size, const char* val) {
  const size_t n = strnlen(val, size - 1);
  memcpy(out, val, n);
  out[n] = 0;
}

char* dup_or_empty(const char* s) { return os_strdup(s != nullptr ? s : ""); }

}  // namespace

// Login with the stored password form (request 1).
int cli_init1(qvsd_cli_ctx* conn, const char* user, const char* password) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::OS_TYPE, BLOBMSG_TYPE_INT32}};
  char stored[LIBPWD_HASH_SIZE] = "";
  if (libpwd_hash_pwd(password, stored, sizeof stored) != 0) return CLI_NO_MEMORY;
  int ret = cli_req_begin(conn);
  if (ret == CLI_OK && (blobmsg_add_string(&conn->req, qvp_f::USER, user) != 0 ||
                        blobmsg_add_string(&conn->req, qvp_f::PASSWD, stored) != 0))
    ret = CLI_NO_MEMORY;
  pl_wipe(stored, sizeof stored);
  if (ret != CLI_OK) return ret;
  blob_attr* tb[3] = {};
  ret = cli_request(conn, qvp_req::init, pol, 3, tb);
  if (tb[2] != nullptr && (ret == CLI_OK || ret == CLI_SRV_ERROR))
    conn->os_type = static_cast<int32_t>(blobmsg_get_u32(tb[2]));
  if (ret == CLI_DATA_ERROR)
    LOG_AT_FN("cli_init1", LV_VERB, SDCLI_TAG, "blobmsg_parse ret=%d\n", -1);
  else if (ret != CLI_OK && ret != CLI_SRV_ERROR)
    LOG_AT_FN("cli_init1", LV_VERB, SDCLI_TAG, "client_recv_response ret=%d error: %s\n", ret,
              qvsd_cli_err_name(ret));
  return ret;
}

// The challenge login: init2 brings the challenge, init3 answers it with the login key.
int cli_init2(qvsd_cli_ctx* conn, const char* user, const char* password) {
  static constexpr blobmsg_policy pol[] = {{qvp_f::ERRNO, BLOBMSG_TYPE_INT32},
                                           {qvp_f::ERRNO_STR, BLOBMSG_TYPE_STRING},
                                           {qvp_f::VER, BLOBMSG_TYPE_INT32},
                                           {qvp_f::CERT, BLOBMSG_TYPE_STRING}};
  int ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  if (blobmsg_add_string(&conn->req, qvp_f::USER, user) != 0 ||
      blobmsg_add_u32(&conn->req, qvp_f::VER, 1) != 0)
    return CLI_NO_MEMORY;
  blob_attr* tb[4] = {};
  ret = cli_request(conn, qvp_req::init2, pol, 4, tb);
  if (ret != CLI_OK) {
    LOG_AT_FN("cli_init2", LV_VERB, SDCLI_TAG, "client_recv_response ret=%d error: %s\n", ret,
              qvsd_cli_err_name(ret));
    return ret;
  }
  char chal[257];
  snprintf(chal, sizeof chal, "%s", blobmsg_get_string(tb[3]));
  if (libpwd_build_key(user, password, chal, conn->login_key, sizeof conn->login_key) != 0)
    return CLI_NO_MEMORY;
  ret = cli_req_begin(conn);
  if (ret != CLI_OK) return ret;
  const int add = blobmsg_add_string(&conn->req, qvp_f::LKEY, conn->login_key);
  if (add != 0) return CLI_NO_MEMORY;
  blob_attr* tb3[2] = {};
  ret = cli_request(conn, qvp_req::init3, k_err_policy, 2, tb3);
  if (ret != CLI_OK && ret != CLI_SRV_ERROR)
    LOG_AT_FN("cli_init3", LV_VERB, SDCLI_TAG, "client_recv_response ret=%d error: %s\n", ret,
              qvsd_cli_err_name(ret));
  return ret;
}

// The login choice: a probe login as ":" tells whether the server wants a login at all, and its
// protocol byte which login it speaks. The stored-password login goes only over TLS or when the
// URL allows it; otherwise the challenge login is used.
int cli_init(qvsd_cli_ctx* conn, const char* user, const char* password) {
  const int ret = cli_init1(conn, ":", "");
  if (ret != CLI_SRV_ERROR || conn->srv_errno != 1) return ret;
  if (conn->proto == 1 && (conn->tls != 0 || conn->pwd_login != 0))
    return cli_init1(conn, user, password);
  return cli_init2(conn, user, password);
}


int qvsd_cli_init() {
  if (g_cli_inited != 0) return 0;
  g_cli_inited = 1;
  (void)zcomp_init();
  LOGV(SDCLI_TAG, "==>\n");
  return 0;
}

void qvsd_cli_lib_exit() {
  if (g_cli_inited == 0) return;
  g_cli_inited = 0;
  libnet_exit();
}

const char* qvsd_cli_err_name(int result) {
  static constexpr const char* names[] = {"ok",          "net error",          "net data error",
                                          "timeout error", "qvsd srv error",   "memory error",
                                          "user stop error", "unpack data error", "data len error"};
  return result >= 0 && result <= 8 ? names[result] : "unkown error";
}

void qvsd_cli_set_last_error(qvsd_cli_ctx* conn, int result) {
  pl_errp* e = conn->errp;
  switch (result) {
    case CLI_OK:
      ERRP_SET(e, VINF_SUCCESS, nullptr);
      break;
    case CLI_NET_ERROR: {
      const int eno = errno;
      char text[256];
      if (eno == 0)
        ERRP_SET(e, VERR_NET_IO_ERROR, "read data net error");
      else
        ERRP_SET(e, os_verr_get(eno), "%s", os_errno_2_str(eno, text, sizeof text));
      break;
    }
    case CLI_DATA_ERROR:
    case CLI_LEN_ERROR:
      ERRP_SET(e, VERR_NET_PROTOCOL_ERROR, "read data content error");
      break;
    case CLI_TIMEOUT:
      ERRP_SET(e, VERR_TIMEOUT, "read data timeout");
      break;
    case CLI_SRV_ERROR:
      ERRP_SET(e, conn->srv_errno, "%s", conn->srv_error);
      break;
    case CLI_NO_MEMORY:
      ERRP_SET(e, VERR_NO_MEMORY, "memory allocation failed");
      break;
    case CLI_NOT_SUPPORTED:
      ERRP_SET(e, VERR_NOT_SUPPORTED, "%s", verr2str(VERR_NOT_SUPPORTED));
      break;
    default:
      ERRP_SET(e, VERR_GENERAL_FAILURE, "unkown error=%d", result);
      break;
  }
}

qvsd_cli_ctx* cli_get_ctx(void* handle, int64_t* fd) {
  if (handle == nullptr) return nullptr;
  const uint32_t kind = *static_cast<const uint32_t*>(handle);
  if (kind == 0) return static_cast<qvsd_cli_ctx*>(handle);
  if (kind == 1) {
    auto* f = static_cast<qvsd_cli_file*>(handle);
    if (fd != nullptr) *fd = f->fd;
    return f->conn;
  }
  if (kind == 2) {
    auto* d = static_cast<qvsd_cli_dir_ctx*>(handle);
    if (fd != nullptr) *fd = d->fd;
    return d->conn;
  }
  LOGE(SDCLI_TAG, "invalid handle=%p\n", handle);
  return nullptr;
}

const char* qvsd_cli_get_last_error(void* handle) {
  qvsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
  return c == nullptr ? "invalid handle" : errp_get_msg(c->errp);
}

int qvsd_cli_get_last_errno(void* handle) {
  qvsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
  return c == nullptr ? -1 : c->errp->code;
}

int qvsd_cli_set_last_errno(void* handle, int code) {
  qvsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
  if (c != nullptr) ERRP_SET(c->errp, code, nullptr);
  return 0;
}

void qvsd_cli_copy_last_error(void* handle, pl_errp* errp) {
  qvsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
  if (c != nullptr) errp_set_from(errp, c->errp);
}

const char* qvsd_cli_log_path(qvsd_cli_ctx* conn) {
  if (conn->from_1_8_2 == 0) {
    ERRP_SET(conn->errp, VERR_NOT_IMPLEMENTED, "not supported, please upgrade qvsd to the latest version");
    return nullptr;
  }
  return conn->log_file;
}

int qvsd_cli_log_path_supported(void* handle) {
  const qvsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
  return c != nullptr ? c->from_1_8_2 : 0;
}

int qvsd_cli_shell_allowed(void* handle) {
  const qvsd_cli_ctx* c = cli_get_ctx(handle, nullptr);
  return c != nullptr ? c->allow_shell : 0;
}

int qvsd_cli_is_windows(const qvsd_cli_ctx* conn) { return conn->windows; }

int qvsd_cli_get_pack_type(const qvsd_cli_file* file) {
  return file->conn->zc.zc != nullptr ? zcomp_id(file->conn->zc.zc) : 0;
}

int qvsd_cli_connected(const qvsd_cli_ctx* conn) { return cli_has_sock(conn) ? 1 : 0; }

int qvsd_cli_req_stop(qvsd_cli_ctx* conn) {
  net_stop(&conn->nc);
  return 0;
}

void qvsd_cli_clear_abort_hook(qvsd_cli_ctx* conn) { conn->nc.abort_hook = nullptr; }

void qvsd_cli_free(qvsd_cli_ctx* conn) {
  if (conn == nullptr) return;
  cli_drop_sock(conn);
  (void)zcomp_close_ex(&conn->zc);
  // The request buffer held the login's password form and key.
  if (conn->req.buf != nullptr) pl_wipe(conn->req.buf, static_cast<size_t>(conn->req.buflen));
  blob_buf_free(&conn->req);
  os_free(conn->rbuf);
  os_free(conn->host);
  os_free(conn->user);
  free_secret(conn->password);
  pl_wipe(conn->login_key, sizeof conn->login_key);
  pl_wipe(conn->url, sizeof conn->url);  // holds the password for a reconnect
  os_free(conn->files);
  os_free(conn->dirs);
  os_free(conn);
}

qvsd_cli_ctx* qvsd_cli_connect3_imp(const char* url, net_abort_hook* abort_hook, int login_flag,
                                    char* scratch, pl_errp* errp) {
  if (errp == nullptr) {
    LOGE(SDCLI_TAG, "errp!=NULL\n");
    return nullptr;
  }
  str_url u{};
  if (url == nullptr || url_parser(&u, scratch, URL_BUF_SIZE, url) != 0) {
    pl_wipe(scratch, URL_BUF_SIZE);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, nullptr);
    return nullptr;
  }
  const bool tls = strcasecmp(u.protocol, "qvps") == 0;
  if (u.port == 0) u.port = tls ? 6686 : 6688;
  const int conn_s =
      var_int_check(url_get_query_int(u.query, "connect_timeout", 6), "conn_timeout", 1, 600, 6);
  const int rd_s =
      var_int_check(url_get_query_int(u.query, "read_timeout", 15), "read_timeout", 1, 600, 15);
  const int wr_s =
      var_int_check(url_get_query_int(u.query, "write_timeout", 8), "write_timeout", 1, 600, 8);
  auto* conn = static_cast<qvsd_cli_ctx*>(os_malloc0(sizeof(qvsd_cli_ctx)));
  if (conn == nullptr) {
    pl_wipe(scratch, URL_BUF_SIZE);
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  conn->nc.type = NET_SOCKET_TYPE;
  conn->nc.read_timeout = rd_s * 1000;
  conn->nc.abort_hook = abort_hook;
  (void)url_fmt(&u, conn->url);
  net_connect_opt opt{};
  opt.connect_timeout = conn_s * 1000;
  opt.buff_size = 0x200000;
  opt.abort_hook = abort_hook;
  if (net_open3(&conn->nc, conn->url, &opt, errp) != 0) {
    LOGV(SDCLI_TAG, "connect ip=%s port=%d failed\n", u.host, u.port);
    conn->nc.obj.sock = 0;
    pl_wipe(conn->url, sizeof conn->url);
    pl_wipe(scratch, URL_BUF_SIZE);
    os_free(conn);
    return nullptr;
  }
  cli_sock_opened(conn);
  url_get_query_val(u.query, "pack", "lz4", conn->zc.name, sizeof conn->zc.name);
  conn->kind = 0;
  conn->errp = errp;
  conn->host = dup_or_empty(u.host);
  conn->user = dup_or_empty(u.user);
  conn->password = dup_or_empty(u.passwd);
  conn->port = u.port;
  conn->read_timeout_ms = rd_s * 1000;
  conn->write_timeout_ms = wr_s * 1000;
  conn->tls = tls ? 1 : 0;
  conn->pwd_login = url_get_query_int(u.query, "pwd_login", 0) != 0 ? 1 : 0;
  pl_wipe(scratch, URL_BUF_SIZE);
  if (conn->host == nullptr || conn->user == nullptr || conn->password == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, "memory allocation failed");
    qvsd_cli_free(conn);
    return nullptr;
  }
  if (login_flag != 0) {
    const int ret = cli_init(conn, conn->user, conn->password);
    if (ret != CLI_OK) {
      LOGV(SDCLI_TAG, "cli_init ret=%d\n", ret);
      qvsd_cli_set_last_error(conn, ret);
      qvsd_cli_free(conn);
      return nullptr;
    }
  }
  char codec[sizeof conn->zc.name];
  snprintf(codec, sizeof codec, "%s", conn->zc.name);
  const int codec_len = static_cast<int>(strlen(codec) + 1);
  char info[4096] = "";
  if (qvsd_cli_ioctl(conn, qvp_num(qvp_ioctl::pack), codec, codec_len) != 0 ||
      cli_done(conn, cli_info(conn, qvp_info::ASK_IDS, info, sizeof info)) != 0) {
    qvsd_cli_free(conn);
    return nullptr;
  }
  char val[4096];
  if (str_kv_get_bracket(info, "ver", val, sizeof val) == 0)
    cut_copy(conn->version, sizeof conn->version, val);
  char plat[64] = "";
  if (str_kv_get_bracket(info, "plat", val, sizeof val) == 0) cut_copy(plat, sizeof plat, val);
  // The ids the connect asks for: an id of other length or digits names no instance or kernel,
  // as if the server gave none.
  const auto id_of = [&](const char* key, char* out, size_t digits) {
    if (str_kv_get_bracket(info, key, val, sizeof val) == 0 && strlen(val) == digits &&
        strspn(val, "0123456789abcdef") == digits)
      cut_copy(out, digits + 1, val);
  };
  id_of(qvp_info::SRV_ID, conn->srv_id, sizeof conn->srv_id - 1);
  id_of(qvp_info::BOOT_ID, conn->boot_id, sizeof conn->boot_id - 1);
  if (str_kv_get_bracket(info, "log_file", val, sizeof val) == 0)
    snprintf(conn->log_file, sizeof conn->log_file, "%s", val);
  if (str_ver_cmp(conn->version, "1.8.7") >= 0 &&
      str_kv_get_bracket(info, "allow_shell", val, sizeof val) == 0)
    conn->allow_shell = strcmp(val, "1") == 0 ? 1 : 0;
  conn->from_1_5_3 = str_ver_cmp(conn->version, "1.5.3") >= 0 ? 1 : 0;
  conn->from_1_6_4 = str_ver_cmp(conn->version, "1.6.4") >= 0 ? 1 : 0;
  conn->from_1_8_2 = str_ver_cmp(conn->version, "1.8.2") >= 0 ? 1 : 0;
  conn->from_1_8_5 = str_ver_cmp(conn->version, "1.8.5") >= 0 ? 1 : 0;
  conn->windows = strcmp(plat, "windows") == 0 ? 1 : 0;
  double rtt = 0;
  const int bs = net_measure_rtt_bs(qvsd_cli_rtt_probe, conn, &rtt);
  if (bs <= 0) {
    qvsd_cli_free(conn);
    return nullptr;
  }
  conn->block_size = static_cast<uint32_t>(bs);
  LOGV(SDCLI_TAG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt);
  LOGV(SDCLI_TAG, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n",
       conn->host, conn->port, conn->read_timeout_ms, conn->write_timeout_ms, bs, conn->zc.name);
  return conn;
}

qvsd_cli_ctx* qvsd_cli_connect3(const char* url, net_abort_hook* abort_hook, int login_flag,
                                pl_errp* errp) {
  char scratch[URL_BUF_SIZE];
  return qvsd_cli_connect3_imp(url, abort_hook, login_flag, scratch, errp);
}

qvsd_cli_ctx* qvsd_cli_connect(const char* url, net_abort_hook* abort_hook, pl_errp* errp) {
  return qvsd_cli_connect3(url, abort_hook, 1, errp);
}

qvsd_cli_ctx* qvsd_cli_connect_url(const char* url, pl_errp* errp) {
  return qvsd_cli_connect3(url, nullptr, 1, errp);
}

qvsd_cli_ctx* qvsd_cli_connect_nologin(const char* url, pl_errp* errp) {
  return qvsd_cli_connect3(url, nullptr, 0, errp);
}

int qvsd_cli_exit_imp(qvsd_cli_ctx* conn, int send) {
  if (conn == nullptr) return 0;
  LOGV(SDCLI_TAG, "==>\n");
  while (conn->nfiles > 0) {
    // Each close takes the handle off the list.
    qvsd_cli_file* f = conn->files[conn->nfiles - 1];
    if (send != 0 && cli_has_sock(conn)) {
      (void)qvsd_cli_close(f);
    } else {
      conn->nfiles--;
      os_free(f->path);
      os_free(f);
    }
  }
  while (conn->ndirs > 0) {
    qvsd_cli_dir_ctx* d = conn->dirs[conn->ndirs - 1];
    if (send != 0 && cli_has_sock(conn)) {
      (void)qvsd_cli_closedir(d);
    } else {
      conn->ndirs--;
      cli_free_dir_ctx(d);
    }
  }
  int ret = 0;
  if (send != 0 && cli_has_sock(conn)) {
    ret = cli_req_begin(conn);
    if (ret == CLI_OK) ret = client_send_request(conn, qvp_req::exit);
  }
  qvsd_cli_free(conn);
  LOGV(SDCLI_TAG, "<==\n");
  return ret;
}

int qvsd_cli_exit(qvsd_cli_ctx* conn) { return qvsd_cli_exit_imp(conn, 1); }
int qvsd_cli_exit_local(qvsd_cli_ctx* conn) { return qvsd_cli_exit_imp(conn, 0); }
