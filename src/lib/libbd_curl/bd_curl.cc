// The "curl" driver: the open with its size probe, the option set-up of every transfer, range
// reads, and the masking of credentials in libcurl's debug output.
#include "libbd_curl/bd_curl.h"

#include <curl/curl.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libbd_curl/internal/bd_curl_opts.h"
#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "liblog/liblog.h"
#include "libnet/net_proxy.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_url.h"

namespace {

constexpr const char* kTag = "block2";
constexpr const char* kProtocols = "http,https,ftp,ftps,scp,sftp";
constexpr const char* kSecureProtocols = "https,ftps,sftp,scp";
constexpr int kProbeAttempts = 5;
// Each attempt of the HTTP size probe, connection included.
constexpr long kProbeMs = 300;

bool g_global_init = false;

// Scheme bits.
enum curl_url_kind : int32_t {
  CURL_KIND_HTTP = 1,
  CURL_KIND_HTTPS = 2,
  CURL_KIND_FTP = 4,
  CURL_KIND_FTPS = 8,
  CURL_KIND_SCP = 16,
  CURL_KIND_SFTP = 32,
};
struct scheme_row {
  const char* prefix;
  int32_t kind;
};
constexpr scheme_row kSchemes[] = {
    {"ftp://", CURL_KIND_FTP},     {"ftps://", CURL_KIND_FTPS}, {"http://", CURL_KIND_HTTP},
    {"https://", CURL_KIND_HTTPS}, {"scp://", CURL_KIND_SCP},   {"sftp://", CURL_KIND_SFTP},
};
constexpr int32_t kSecureKinds = CURL_KIND_HTTPS | CURL_KIND_FTPS | CURL_KIND_SCP | CURL_KIND_SFTP;

int32_t kind_of(const char* url) {
  for (const scheme_row& r : kSchemes) {
    if (std::strncmp(url, r.prefix, std::strlen(r.prefix)) == 0) return r.kind;
  }
  return 0;
}

// Query keys of the system's own: the driver's (below) and the block layer's (its open's and its
// layers'); they configure the open and never go to the server.
bool own_key(std::string_view k) {
  static constexpr std::string_view kKeys[] = {
      "connect_timeout", "read_timeout", "write_timeout", "read-timeout",
      "username",        "password",     "cookie",        "proxy",
      "proxy_url",       "ftpport",      "debug",         "host_key_sha256"};
  for (std::string_view o : kKeys) {
    if (k == o) return true;
  }
  return bd_url_key_own(k.data(), k.size());
}

// The query without the system's own keys ("" when nothing is left).
std::string server_query(std::string_view q) {
  std::string out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view item = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (item.empty()) continue;
    if (own_key(item.substr(0, item.find('=')))) continue;
    if (!out.empty()) out += '&';
    out += item;
  }
  return out;
}

void wipe(std::string& s) {
  pl_wipe(s.data(), s.size());
  s.clear();
}

struct curl_priv {
  CURL* easy = nullptr;
  CURL* easy_probe = nullptr;  // the size probe's transfer while it runs
  proxy_info proxy{};
  bool has_proxy = false;
  int32_t connect_timeout = 6;
  int32_t read_timeout = 15;
  std::string cookie;
  std::string username;
  std::string password;
  std::string ftpport;
  std::string host_key;  // SHA-256 of the SSH host key, base64
  std::string known_hosts;
  int32_t debug = 0;
  // Transfer state.
  uint8_t* buf = nullptr;
  int64_t cap = 0;
  int64_t received = 0;
  int64_t want_off = 0;
  bool whole = false;      // the read covers the whole image from offset 0
  bool bad_range = false;  // the server answered something other than the asked range
  long status = 0;
  // The size probe: the total a "Content-Range" of the answer names (-1: none seen), and whether
  // the probe stopped the transfer itself once the headers had told the size.
  int64_t probe_total = -1;
  bool probe_stopped = false;
  int32_t kind = 0;
  bool secure = false;
  std::string url;  // what libcurl fetches
  char errbuf[CURL_ERROR_SIZE] = {};

  ~curl_priv() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    wipe(cookie);
    wipe(username);
    wipe(password);
    pl_wipe(&proxy, sizeof proxy);
  }
};

bool is_http(const curl_priv* p, CURL* easy) {
  const char* scheme = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr) {
    return strncasecmp(scheme, "http", 4) == 0;
  }
  return (p->kind & (CURL_KIND_HTTP | CURL_KIND_HTTPS)) != 0;
}

// Content-Range "bytes A-B/C": true when the line is one; first and total (C, -1 for "*") out.
bool content_range(std::string_view line, int64_t* first, int64_t* total) {
  constexpr std::string_view kName = "content-range:";
  if (line.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) return false;
  }
  const std::string v(line.substr(kName.size()));
  long long a = -1, b = -1, c = -1;
  const int got = std::sscanf(v.c_str(), " bytes %lld-%lld/%lld", &a, &b, &c);
  if (got < 2) return false;
  *first = a;
  *total = got == 3 && c > b && b >= a && a >= 0 ? c : -1;
  return true;
}

size_t bd_curl_header(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<curl_priv*>(user);
  const std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {  // a new response (after a redirect)
    p->status = 0;
    p->probe_total = -1;
  }
  int64_t first = -1, total = -1;
  if (content_range(line, &first, &total)) {
    if (p->buf != nullptr && first == p->want_off) p->status = 206;
    if (p->buf == nullptr && first == 0) p->probe_total = total;
  }
  return size * n;
}

// The receive callback: the body of a range answer goes into the target buffer. Anything that
// is not the asked range stops the transfer at its first bytes.
size_t bd_curl_receive(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<curl_priv*>(user);
  const size_t len = size * n;
  if (p->buf == nullptr) {
    // The size probe over HTTP: the first byte of a range answer is taken; a whole-image answer
    // (200) is stopped at its first bytes, its headers have told the size. Other schemes' size
    // queries carry no body.
    if (p->easy_probe == nullptr || !is_http(p, p->easy_probe)) return len;
    long code = 0;
    (void)curl_easy_getinfo(p->easy_probe, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206) return len;
    p->probe_stopped = true;
    return 0;
  }
  if (is_http(p, p->easy)) {
    long code = 0;
    (void)curl_easy_getinfo(p->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool range_ok = code == 206 && p->status == 206;
    if (!range_ok && !(code == 200 && p->whole)) {
      p->bad_range = true;
      p->status = code;
      return 0;
    }
  }
  if (static_cast<int64_t>(len) > p->cap - p->received) {
    p->bad_range = true;  // more than asked for
    return 0;
  }
  std::memcpy(p->buf + p->received, data, len);
  p->received += static_cast<int64_t>(len);
  return len;
}

// libcurl's debug lines at dbg, with the values of credential headers masked.
int bd_curl_debug(CURL*, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string_view all(data, size);
  while (!all.empty()) {
    const size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string text(line);
    static constexpr std::string_view kSecret[] = {
        "authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view s : kSecret) {
      if (lower.compare(0, s.size(), s) == 0) {
        text = text.substr(0, s.size()) + " ***";
        break;
      }
    }
    LOGD(kTag, "curl %s %s\n",
         type == CURLINFO_HEADER_OUT  ? ">"
         : type == CURLINFO_HEADER_IN ? "<"
                                      : "*",
         text.c_str());
  }
  return 0;
}

// SSH host keys: only a key known_hosts names for the host passes; unknown or changed keys are
// refused.
int bd_curl_sshkey(CURL*, const curl_khkey*, const curl_khkey*, curl_khmatch match, void*) {
  if (match == CURLKHMATCH_OK) return CURLKHSTAT_FINE;
  LOGE(kTag, "ssh host key %s: refused\n", match == CURLKHMATCH_MISMATCH ? "changed" : "unknown");
  return CURLKHSTAT_REJECT;
}

// The options of every transfer handle.
CURLcode bd_curl_setopt(curl_priv* p, CURL* c) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, o, v);
  };
  set(CURLOPT_URL, p->url.c_str());
  set(CURLOPT_ERRORBUFFER, p->errbuf);
  if (!p->cookie.empty()) set(CURLOPT_COOKIE, p->cookie.c_str());
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(p->connect_timeout));
  set(CURLOPT_TIMEOUT, static_cast<long>(p->read_timeout));
  set(CURLOPT_AUTOREFERER, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 16L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FAILONERROR, 1L);
  // Reads are large ranges: fewer, larger pieces from the socket.
  set(CURLOPT_BUFFERSIZE, 512L * 1024);
  set(CURLOPT_WRITEFUNCTION, bd_curl_receive);
  set(CURLOPT_WRITEDATA, static_cast<void*>(p));
  set(CURLOPT_HEADERFUNCTION, bd_curl_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(p));
  set(CURLOPT_PRIVATE, static_cast<void*>(p));
  if ((p->kind & (CURL_KIND_FTP | CURL_KIND_FTPS)) != 0) {
    if (!p->username.empty() && !p->password.empty()) {
      const std::string up = p->username + ":" + p->password;
      set(CURLOPT_USERPWD, up.c_str());  // libcurl keeps its own copy
    }
    if (!p->ftpport.empty()) set(CURLOPT_FTPPORT, p->ftpport.c_str());
  } else {
    if (!p->username.empty()) set(CURLOPT_USERNAME, p->username.c_str());
    if (!p->password.empty()) set(CURLOPT_PASSWORD, p->password.c_str());
  }
  if (p->has_proxy && p->proxy.host[0] != '\0') {
    char hp[1100];
    std::snprintf(hp, sizeof hp, "%s:%d", p->proxy.host, p->proxy.port);
    set(CURLOPT_PROXY, hp);
    set(CURLOPT_PROXYTYPE, p->proxy.type == 2   ? static_cast<long>(CURLPROXY_SOCKS4)
                           : p->proxy.type == 3 ? static_cast<long>(CURLPROXY_SOCKS5)
                                                : static_cast<long>(CURLPROXY_HTTP));
    if (p->proxy.user[0] != '\0') set(CURLOPT_PROXYUSERNAME, p->proxy.user);
    if (p->proxy.passwd[0] != '\0') set(CURLOPT_PROXYPASSWORD, p->proxy.passwd);
    if (p->secure) set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else {
    // The system's proxy settings decide; libcurl's own look at the environment stays off.
    set(CURLOPT_PROXY, "");
  }
  set(CURLOPT_PROTOCOLS_STR, kProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, p->secure ? kSecureProtocols : kProtocols);
  if ((p->kind & (CURL_KIND_SCP | CURL_KIND_SFTP)) != 0) {
    if (!p->host_key.empty()) {
      set(CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, p->host_key.c_str());
    } else {
      set(CURLOPT_SSH_KNOWNHOSTS, p->known_hosts.c_str());
      set(CURLOPT_SSH_KEYFUNCTION, bd_curl_sshkey);
    }
  }
  if (p->debug != 0) {
    set(CURLOPT_DEBUGFUNCTION, bd_curl_debug);
    set(CURLOPT_VERBOSE, 1L);
  }
  return rc;
}

const char* curl_text(const curl_priv* p, CURLcode rc) {
  return p->errbuf[0] != '\0' ? p->errbuf : curl_easy_strerror(rc);
}

// One attempt of the size probe on transfer handle c: the length, or -1 when it stays unknown;
// -2 with errp filled when the transfer failed.
//
// HTTP(S): a GET of the first byte, the whole attempt (connection included) capped at 300 ms, so
// a server that serves only GET answers too; the size is the total of the answer's
// Content-Range, or the Content-Length of a whole-image answer (stopped at its first bytes).
// A time-out after the headers is no failure. FTP(S), SCP and SFTP ask the protocol's own size
// query (SIZE, stat) with the transfer's own time-outs.
int64_t probe_once(curl_priv* p, CURL* c, pl_errp* errp) {
  const bool http = (p->kind & (CURL_KIND_HTTP | CURL_KIND_HTTPS)) != 0;
  p->errbuf[0] = '\0';
  p->buf = nullptr;
  p->probe_total = -1;
  p->probe_stopped = false;
  p->easy_probe = c;
  CURLcode rc = bd_curl_setopt(p, c);
  if (http) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_RANGE, "0-0");
    if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kProbeMs);
  } else if (rc == CURLE_OK) {
    rc = curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(c);
  p->easy_probe = nullptr;
  const bool stopped = rc == CURLE_WRITE_ERROR && p->probe_stopped;
  if (rc != CURLE_OK && !stopped && !(http && rc == CURLE_OPERATION_TIMEDOUT)) {
    LOGD(kTag, "error: %s\n", curl_text(p, rc));
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", curl_text(p, rc));
    return -2;
  }
  long code = 0;
  (void)curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (http && code == 206) return p->probe_total;
  if (http && code != 200) return -1;
  curl_off_t len = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
  return len;
}

// The size probe: at most five attempts while the length stays unknown; the 64-bit length.
int64_t curl_get_len(curl_priv* p, pl_errp* errp) {
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    CURL* c = curl_easy_init();
    if (c == nullptr) {
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
    const int64_t len = probe_once(p, c, errp);
    curl_easy_cleanup(c);
    if (len == -2) return -1;
    if (len >= 0) {
      if (len == 0) break;
      return len;
    }
  }
  ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unknown file size or zero-length file");
  return -1;
}

void* curl_open_imp(const char* url, bd_open_arg* arg) {
  bd_dev* dev = arg->dev;
  pl_errp* errp = &dev->errp;
  if ((arg->flags & 7) != OS_PF_RO) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
    return nullptr;
  }
  if (!g_global_init) {
    g_global_init = true;
    (void)curl_global_init(CURL_GLOBAL_ALL);
  }
  auto p = std::make_unique<curl_priv>();
  p->connect_timeout = url_get_query_int(url, "connect_timeout", 6);
  p->read_timeout = url_get_query_int(url, "read_timeout", 15);
  p->kind = kind_of(url);
  p->secure = (p->kind & kSecureKinds) != 0;
  const char* q = std::strchr(url, '?');
  p->url.assign(url, q != nullptr ? static_cast<size_t>(q - url) : std::strlen(url));
  {
    std::unique_ptr<char[]> buf(new char[URL_BUF_SIZE]);
    str_url u{};
    if (url_parser(&u, buf.get(), URL_BUF_SIZE, p->url.c_str()) == 0) {
      if (u.user[0] != '\0') p->username = u.user;
      if (u.passwd[0] != '\0') p->password = u.passwd;
    }
    pl_wipe(buf.get(), URL_BUF_SIZE);
  }
  if (q != nullptr) {
    curl_url_opts o;
    o.username = p->username;
    o.password = p->password;
    if (qv::curl_url_options(url, &o, errp) != 0) return nullptr;
    const int pr = conf_proxy_get(o.proxy_url.empty() ? nullptr : o.proxy_url.c_str(),
                                  o.proxy_name.empty() ? nullptr : o.proxy_name.c_str(), &p->proxy,
                                  errp);
    if (pr < 0) return nullptr;
    p->has_proxy = pr == 0;
    p->connect_timeout = o.connect_timeout;
    p->read_timeout = o.read_timeout;
    p->username = o.username;
    p->password = o.password;
    p->cookie = o.cookie;
    p->ftpport = o.ftpport;
    p->host_key = o.host_key;
    p->debug = o.debug;
    // For HTTP the query is part of the resource; the system's own keys stay here.
    if ((p->kind & (CURL_KIND_HTTP | CURL_KIND_HTTPS)) != 0) {
      const std::string kept = server_query(q + 1);
      if (!kept.empty()) p->url += "?" + kept;
    }
  } else {
    const int pr = conf_proxy_get(nullptr, nullptr, &p->proxy, errp);
    if (pr < 0) return nullptr;
    p->has_proxy = pr == 0;
  }
  if ((p->kind & (CURL_KIND_SCP | CURL_KIND_SFTP)) != 0) {
    const char* pf = std::getenv("QV_PROXY_FILE");
    std::string dir;
    if (pf != nullptr && std::strrchr(pf, '/') != nullptr) {
      dir.assign(pf, static_cast<size_t>(std::strrchr(pf, '/') - pf));
    } else {
      char exe[4096];
      dir = os_exe_get_dir(exe, sizeof exe) == 0 ? exe : ".";
    }
    p->known_hosts = dir + "/known_hosts";
  }
  const int64_t len = curl_get_len(p.get(), errp);
  if (len < 0) return nullptr;
  dev->size = len;
  dev->kind = BD_KIND_IMAGE;
  p->easy = curl_easy_init();
  if (p->easy == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  const CURLcode rc = bd_curl_setopt(p.get(), p->easy);
  if (rc != CURLE_OK) {
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", curl_easy_strerror(rc));
    return nullptr;
  }
  return p.release();
}

int bd_curl_probe(const char* url, uint32_t, void*) {
  return url != nullptr && kind_of(url) != 0 ? 0 : -1;
}

void* bdrv_curl_open(const char* url, bd_open_arg* arg) {
  void* p = pl_border<void*>(nullptr, [&] { return curl_open_imp(url, arg); });
  if (p == nullptr && arg->dev->errp.code == 0) ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, nullptr);
  return p;
}

int bd_curl_free(void* priv) {
  std::unique_ptr<curl_priv> p(static_cast<curl_priv*>(priv));
  return 0;
}

int64_t url_read_file(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  auto* p = static_cast<curl_priv*>(priv);
  if (off < 0 || off >= dev->size) return 0;
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(len), dev->size - off);
  if (n <= 0) return 0;
  p->buf = static_cast<uint8_t*>(buf);
  p->cap = n;
  p->received = 0;
  p->want_off = off;
  p->whole = off == 0 && n == dev->size;
  p->bad_range = false;
  p->status = 0;
  p->errbuf[0] = '\0';
  char range[64];
  std::snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, off, off + n - 1);
  CURLcode rc = curl_easy_setopt(p->easy, CURLOPT_RANGE, range);
  if (rc == CURLE_OK) rc = curl_easy_perform(p->easy);
  p->buf = nullptr;
  if (p->bad_range) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "the server did not answer the byte range %s (status %ld)", range,
             p->status);
    LOGE(kTag, "error=%s\n", errp_get_msg(&dev->errp));
    return -1;
  }
  if (rc != CURLE_OK) {
    LOGE(kTag, "error=%s\n", curl_text(p, rc));
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "%s", curl_text(p, rc));
    return -1;
  }
  return p->received;
}

int64_t bdrv_curl_write(bd_dev* dev, void*, int64_t, const void*, size_t) {
  ERRP_SET(&dev->errp, VERR_NOT_SUPPORTED, nullptr);
  return -1;
}

int64_t bd_curl_size(bd_dev* dev, void*) {
  return dev->size;
}

int64_t bdrv_curl_ioctl(bd_dev* dev, void*, int code, void* buf, size_t len) {
  return bd_image_ctl_answer(dev, code, buf, len, "bd_type=curl");
}

void bd_curl_exit() {
  if (g_global_init) curl_global_cleanup();
  g_global_init = false;
}

}  // namespace

const bd_drv bd_curl_drv = {
    .rec_size = sizeof(bd_drv),
    .version = BD_DRV_VERSION,
    .type = BD_DRV_CURL,
    .user = nullptr,
    .name = "curl",
    .exts = nullptr,
    .flag = 0,
    .layer = 0,
    .caps = 0,
    .probe = bd_curl_probe,
    .open = bdrv_curl_open,
    .close = bd_curl_free,
    .read = url_read_file,
    .bdrv_readz = nullptr,
    .write = bdrv_curl_write,
    .bdrv_writez = nullptr,
    .size = bd_curl_size,
    .ioctl = bdrv_curl_ioctl,
    .exit = bd_curl_exit,
};

int bd_curl_register(pl_errp* errp) {
  static bool done = false;
  if (done) return 0;
  (void)libblock_init();
  done = true;
  return bd_drv_register(&bd_curl_drv, errp);
}
