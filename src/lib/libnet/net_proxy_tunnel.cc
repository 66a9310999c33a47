// Tunnels through a proxy: HTTP CONNECT, SOCKS4 (and its SOCKS4a form) and SOCKS5 with user name
// and password. Every request is checked against its buffer before it is built; texts that a
// SOCKS length byte cannot carry (over 255 bytes) are refused. Bytes the proxy sends after its
// reply stay unread for the caller.
#include <arpa/inet.h>

#include <cstring>

#include "libnet/net_handle.h"
#include "libnet/net_proxy.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/string/str_conv_check.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/string/str_safe.h"
#include "liblog/liblog.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/network/os_socket_owner.h"

namespace {

constexpr size_t kBufSize = 4096;
constexpr size_t kSocksTextMax = 255;

int proxy_http_init(net_handle* nc, const char* host, int port, const proxy_info* px,
                    pl_errp* errp) {
  LOGV("net", "==>\n");
  char req[kBufSize];
  // The request carries the proxy credentials.
  const qv::wipe_guard req_wipe(req, sizeof(req));
  const char* fmt = str_maybe_ipv6(host) != 0 ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                              : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
  if (str_sprintf_s(req, sizeof(req), fmt, host, port, host, port) >= static_cast<int>(sizeof(req))) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  // The request is logged without its credentials line.
  LOGV("net", "[%s]", req);
  if (px->user[0] != '\0') {
    char cred[8192 + 2];
    char b64[11000];
    const qv::wipe_guard cred_wipe(cred, sizeof(cred));
    const qv::wipe_guard b64_wipe(b64, sizeof(b64));
    if (str_sprintf_s(cred, sizeof(cred), "%s:%s", px->user, px->passwd) >= static_cast<int>(sizeof(cred)) ||
        str_base64_encode_str(cred, b64, sizeof(b64)) != 0 ||
        strcat_printf(req, sizeof(req), "Proxy-Authorization: Basic %s\r\n", b64) < 0) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
      return -1;
    }
  }
  if (strcat_printf(req, sizeof(req), "\r\n") < 0) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  const int len = static_cast<int>(strlen(req));
  const int w = net_write(nc, req, len);
  if (w != len) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy send error");
    return -1;
  }
  char head[13] = {0};
  int r = net_read(nc, head, 12);
  LOGV("net", "ret=%d\n", r);
  if (r != 12) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy recv len error");
    LOGD("net", "net_read ret=%d !=12 error\n", r);
    return -1;
  }
  if (head[9] != '2') {
    head[11] = '\0';
    LOGD("net", "net_read [%s] buf[9]=%c !=2 error\n", head, head[9]);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, head[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
    return -1;
  }
  LOGV("net", "read last...\n");
  // The header block ends at a line feed right after a carriage return, once a CR LF pair has
  // been seen since the last other byte (CR LF CR LF, and also CR LF LF).
  bool cr = false;
  bool pair = false;
  for (;;) {
    char c;
    if (net_read(nc, &c, 1) < 1) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
      return -1;
    }
    if (c == '\r') {
      cr = true;
    } else if (c == '\n') {
      if (cr && pair) break;
      if (cr) {
        pair = true;
      } else if (pair) {
        break;
      } else {
        pair = false;
      }
      cr = false;
    } else {
      cr = false;
      pair = false;
    }
  }
  LOGD("net", "proxy init ok!!\n");
  return 0;
}

int proxy_sock4_init(net_handle* nc, const char* host, int port, const proxy_info* px,
                     pl_errp* errp) {
  LOGV("net", "==>\n");
  os_ipaddr addr;
  os_ipaddr_clear(&addr);
  if (!os_addrinfo_addr(host, &addr)) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "addrinfo_addr %s error", host);
    return -1;
  }
  if (str_maybe_ipv6(host) != 0 || os_ipaddr_family(&addr) == OS_FAMILY_IPV6) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "SOCK4 does not support IPv6");
    return -1;
  }
  const size_t ulen = strlen(px->user);
  const size_t hlen = strlen(host);
  if (ulen > kSocksTextMax || hlen > kSocksTextMax) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy user or host too long");
    return -1;
  }
  uint8_t buf[kBufSize];
  const os_ipv4* v4 = os_ipaddr_ipv4(&addr);
  uint8_t ip[4];
  memcpy(ip, v4, 4);
  uint32_t word;
  memcpy(&word, ip, 4);
  buf[0] = 4;
  buf[1] = 1;
  buf[2] = static_cast<uint8_t>(port >> 8);
  buf[3] = static_cast<uint8_t>(port);
  LOGV("net", "hostaddr=%x\n", word);
  const bool socks4a = ip[0] == 255 && ip[1] == 255 && ip[2] == 255 && ip[3] == 255;
  if (socks4a) {
    LOGV("net", "use socks4a\n");
    ip[0] = ip[1] = ip[2] = 0;
    ip[3] = 1;
  }
  memcpy(buf + 4, ip, 4);
  size_t len = 8;
  memcpy(buf + len, px->user, ulen + 1);
  len += ulen + 1;
  if (socks4a) {
    memcpy(buf + len, host, hlen + 1);
    len += hlen + 1;
  }
  (void)net_write(nc, buf, static_cast<int>(len));
  int r = net_read(nc, buf, 8);
  if (r != 8 || buf[0] != 0 || buf[1] != 90) {
    LOGD("net", "ret=%d error\n", r);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy read return error");
    return -1;
  }
  return 0;
}

constexpr const char* kSocks5Errors[] = {
    nullptr,
    "General SOCKS server failure!",
    "Connection not allowed by ruleset!",
    "Network unreachable!",
    "Host unreachable!",
    "Connection refused!",
    "TTL (packet time to live) expired!",
    "SOCKS Command not supported!",
    "Address type not supported!",
};

int proxy_sock5_init(net_handle* nc, const char* host, int port, const proxy_info* px,
                     pl_errp* errp) {
  LOGV("net", "=>\n");
  const size_t ulen = strlen(px->user);
  const size_t plen = strlen(px->passwd);
  const size_t hlen = strlen(host);
  if (ulen > kSocksTextMax || plen > kSocksTextMax || hlen > kSocksTextMax) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy user, password or host too long");
    return -1;
  }
  uint8_t buf[kBufSize];
  const bool auth = ulen != 0;
  const uint8_t greet_none[] = {5, 1, 0};
  const uint8_t greet_auth[] = {5, 2, 0, 2};
  if (auth) {
    (void)net_write(nc, greet_auth, sizeof(greet_auth));
  } else {
    (void)net_write(nc, greet_none, sizeof(greet_none));
  }
  int r = net_read(nc, buf, 2);
  uint8_t method = r == 2 ? buf[1] : 0xFF;
  if (!auth && method != 0) method = 0xFF;
  if (r != 2 || buf[0] != 5 || method == 0xFF) {
    LOGD("net", "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", r, buf[0], buf[1]);
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy read return error");
    return -1;
  }
  if (method == 2) {
    size_t len = 0;
    buf[len++] = 1;
    buf[len++] = static_cast<uint8_t>(ulen);
    memcpy(buf + len, px->user, ulen);
    len += ulen;
    buf[len++] = static_cast<uint8_t>(plen);
    memcpy(buf + len, px->passwd, plen);
    len += plen;
    (void)net_write(nc, buf, static_cast<int>(len));
    pl_wipe(buf, len);
    r = net_read(nc, buf, 2);
    if (r != 2 || buf[1] != 0) {
      ERRP_SET(errp, VERR_INVALID_PARAMETER, "Proxy password or user name error");
      return -1;
    }
  }
  size_t len = 0;
  buf[len++] = 5;
  buf[len++] = 1;
  buf[len++] = 0;
  in_addr v4{};
  os_ipv6 v6{};
  if (inet_aton(host, &v4) != 0 && v4.s_addr != INADDR_NONE) {
    buf[len++] = 1;
    memcpy(buf + len, &v4.s_addr, 4);
    len += 4;
  } else if (str_maybe_ipv6(host) != 0 && os_ipv6_cstr_set(&v6, host)) {
    buf[len++] = 4;
    memcpy(buf + len, v6.addr, 16);
    len += 16;
  } else {
    buf[len++] = 3;
    buf[len++] = static_cast<uint8_t>(hlen);
    memcpy(buf + len, host, hlen);
    len += hlen;
  }
  buf[len++] = static_cast<uint8_t>(port >> 8);
  buf[len++] = static_cast<uint8_t>(port);
  (void)net_write(nc, buf, static_cast<int>(len));
  r = net_read(nc, buf, 4);
  if (r == 4 && buf[0] == 5 && buf[1] == 0) {
    int rest = 0;
    if (buf[3] == 1) {
      rest = 6;
    } else if (buf[3] == 4) {
      rest = 18;
    } else if (buf[3] == 3) {
      if (net_read(nc, buf, 1) != 1) return -1;
      rest = buf[0] + 2;
    } else {
      // The length of an unknown address kind is unknown too: the tunnel cannot be trusted.
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy unkown address type: %d", buf[3]);
      return -1;
    }
    return net_read(nc, buf, rest) == rest ? 0 : -1;
  }
  if (r == 4 && buf[0] == 5) {
    if (buf[1] < sizeof(kSocks5Errors) / sizeof(kSocks5Errors[0])) {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", kSocks5Errors[buf[1]]);
    } else {
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "proxy unkown error: %d", buf[1]);
    }
  }
  return -1;
}

}  // namespace

uint64_t proxy_tcp_connect(const char* host, int port, net_connect_opt* opt, pl_errp* errp) {
  LOGV("net", "==>\n");
  const int type = opt->proxy.type;
  opt->proxy.type = PROXY_NONE;
  qv::unique_sock own(sock_tcp_connect(opt->proxy.host, opt->proxy.port, opt, errp));
  const uint64_t sock = own.get();
  if (sock == 0) {
    LOGD("net", "connect proxy server %s:%d failed\n", opt->proxy.host, opt->proxy.port);
    opt->proxy.type = type;
    return 0;
  }
  LOGD("net", "connect proxy ip=%s port=%d ok!\n", opt->proxy.host, opt->proxy.port);
  net_handle nc{};
  nc.type = NET_SOCKET_TYPE;
  nc.obj.sock = sock;
  nc.read_timeout = opt->connect_timeout;
  int r = -1;
  switch (type) {
    case PROXY_HTTP:
      r = proxy_http_init(&nc, host, port, &opt->proxy, errp);
      break;
    case PROXY_SOCKS4:
      r = proxy_sock4_init(&nc, host, port, &opt->proxy, errp);
      break;
    case PROXY_SOCKS5:
      r = proxy_sock5_init(&nc, host, port, &opt->proxy, errp);
      break;
    default:
      ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported proxy type=%d", type);
      break;
  }
  opt->proxy.type = type;
  return r != 0 ? 0 : own.release();
}
