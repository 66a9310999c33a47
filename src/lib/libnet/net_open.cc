// Opening a network handle from a URL: memory handles, TCP connections (directly or through a
// proxy) and TLS sessions over them.
#include <cstring>

#include "libnet/net_connect.h"
#include "libnet/net_handle.h"
#include "libnet/internal/net_mem.h"
#include "libnet/net_proxy.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/network/os_socket_owner.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libpal/utils/int_check.h"
#include "libssl/libssl.h"
#include "liblog/liblog.h"

namespace {

// A time-out query key in seconds, checked against 1..600, in milliseconds.
int query_seconds_ms(const char* url, const char* key, int def) {
  const int v = url_get_query_int(url, key, def);
  return var_int_check(v, key, 1, 600, def) * 1000;
}

}  // namespace

int net_open3(net_handle* nc, const char* url, net_connect_opt* opt, pl_errp* errp) {
  PL_CHK_ASSERT_T("net", errp != nullptr, "errp!=NULL", -1);
  char buf[URL_BUF_SIZE];
  str_url u;
  if (url_parser(&u, buf, sizeof(buf), url) != 0) {
    LOGE("net", "url [%s] syntax error\n", url);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url syntax error");
    return -1;
  }
  if (strcmp(u.protocol, "net") == 0 && strcmp(u.host, "mem") == 0) {
    net_mem* m = net_mem_new();
    if (m == nullptr) {
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    nc->type = NET_MEM_TYPE;
    nc->obj.mem = m;
    return 0;
  }
  if (nc->read_timeout == 0) nc->read_timeout = query_seconds_ms(url, "read_timeout", 15);
  if (!url_is_net_scheme(&u)) {
    LOGE("net", "unkouwn protocol [%s]\n", u.protocol);
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "unkouwn protocol");
    return -1;
  }
  net_connect_opt own{};
  if (opt == nullptr) {
    own.connect_timeout = query_seconds_ms(url, "connect_timeout", 6);
    own.abort_hook = nc->abort_hook;
    opt = &own;
  }
  char proxy_name[256];
  char proxy_url[256];
  url_get_query_val(url, "proxy", "", proxy_name, sizeof(proxy_name));
  url_get_query_val(url, "proxy_url", "", proxy_url, sizeof(proxy_url));
  errp_clear(errp);
  int pr = conf_proxy_get(proxy_url, proxy_name, &opt->proxy, errp);
  if (pr < 0) {
    LOGE("net", "conf_proxy_get [%s] error: %s", proxy_name, errp_get_msg(errp));
    if (errp->code == 0) ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy failed");
    return pr;
  }
  const int port = url_get_port(&u);
  if (port == 0) {
    LOGE("net", "needs to specify the port");
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "needs to specify the port");
    return -1;
  }
  const bool tls = url_is_tls_scheme(&u);
  // https always compares the host name. The other TLS schemes compare it when the trust anchors
  // are the system's store; a trust file given by the operator holds the server's own
  // certificate, whose fixed subject names no host.
  const bool check_host = strcmp(u.protocol, "https") == 0 ||
                          (tls && ssl_cli_conf_system_trust(nullptr));
  for (int attempt = 0;; attempt++) {
    nc->type = NET_SOCKET_TYPE;
    qv::unique_sock own(sock_tcp_connect(u.host, port, opt, errp));
    if (!own) {
      char safe[URL_BUF_SIZE];
      LOGD("net", "tcp_connect %s error: %s\n", url_safe_fmt(url, safe), errp_get_msg(errp));
      return -1;
    }
    nc->obj.sock = own.get();  // the handshake talks through the handle; the owner keeps it
    if (!tls) {
      (void)own.release();
      return 0;
    }
    int code = 0;
    ssl_context* ssl = ssl_cli_connect2(nullptr, nc, "RC4-SHA", opt->connect_timeout,
                                        check_host ? u.host : nullptr, &code);
    if (ssl != nullptr) {
      nc->ssl = ssl;
      (void)own.release();
      return 0;
    }
    LOGD("net", "ssl_cli_connect failed");
    own.reset();
    nc->obj.sock = 0;
    if (code == VERR_TRY_AGAIN && attempt == 0) {
      LOGD("net", "ssl_cli_connect aggin ...");
      net_clear(nc);
      continue;
    }
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "ssl connection failed");
    return -1;
  }
}

int net_open_timeout(net_handle* nc, const char* url, int connect_ms) {
  char copy[URL_BUF_SIZE];
  if (str_safecopy(copy, sizeof(copy), url) != 0) return -1;
  if (url_put_query_int(copy, "connect_timeout", connect_ms / 1000) != 0) return -1;
  pl_errp errp;
  errp_clear(&errp);
  return net_open3(nc, copy, nullptr, &errp);
}
