// The UDP collector sink: binary log record packets sent over UDP to a collector ("udp://host:port"
// or, enciphered, "udps://host:port?key=..."). The socket is opened on the thread "bsvnet" so that
// name resolution never holds up the logger; the first packet logged meanwhile is kept and sent
// once the socket is open, later ones in that window are dropped. The connection record is shared
// with the opener thread and freed only after that thread has been joined.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/internal/log_ctx.h"
#include "liblog_sinks/log_sink_int.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_util_sock.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/string/str_url.h"

struct log_bsv_conn {
  char host[8192];
  int port = 514;
  std::atomic<uint64_t> sock{0};  // os_udp socket handle, 0 until open
  qv::mutex mu;                  // guards opening and the buffered packet
  bool opening GUARDED_BY(mu) = true;
  int buf_len GUARDED_BY(mu) = 0;
  int buf_flags GUARDED_BY(mu) = 0;
  uint8_t buf[8192] GUARDED_BY(mu);
  os_thread* th = nullptr;
};

namespace {

// Opens a connected datagram socket without logging (the opener must never wait on the logger's
// lock, which the closing thread may hold while it joins the opener). An os_udp handle, or 0.
uint64_t open_udp(const char* host, int port) {
  bool unresolved = false;
  const uint64_t sock = os_udp_open_quiet(host, port, &unresolved);
  if (unresolved) log_dbg("bsvnet: failed to resolve name %s port %d\n", host, port);
  return sock;
}

long opener(void* arg) {
  auto* c = static_cast<log_bsv_conn*>(arg);
  const uint64_t sock = open_udp(c->host, c->port);
  const qv::lock lk(c->mu);
  c->sock.store(sock, std::memory_order_release);
  if (sock != 0 && c->buf_len > 0) (void)os_udp_send(sock, c->buf, static_cast<size_t>(c->buf_len));
  c->buf_len = 0;
  c->opening = false;
  return 0;
}

// The key option: 32 hex digits or 16 characters, into key (16 bytes).
bool parse_key(const char* text, uint8_t* key) {
  const size_t n = std::strlen(text);
  if (n == 2 * BSV_NET_KEY_SIZE) {
    return str_hex_decode_bin(text, 0, key, BSV_NET_KEY_SIZE) == BSV_NET_KEY_SIZE;
  }
  if (n == BSV_NET_KEY_SIZE) {
    std::memcpy(key, text, n);
    return true;
  }
  return false;
}

// Sets the packet key from the URL's "key" option when it has one; false for a malformed key.
bool take_key(const char* url, bool* given) {
  char text[256];
  *given = url_get_query_val_imp(url, "key", "", text, sizeof(text)) == 0 && text[0] != '\0';
  if (!*given) return true;
  uint8_t key[BSV_NET_KEY_SIZE];
  const bool ok = parse_key(text, key) && bsv_net_set_key(key, sizeof(key)) == 0;
  pl_wipe(key, sizeof(key));
  pl_wipe(text, sizeof(text));
  return ok;
}

}  // namespace

int log_bsv_udp_open(log_sinks* s, const char* url) {
  (void)log_bsv_close(s);
  char shown[URL_BUF_SIZE];
  url_safe_fmt(url, shown);
  str_url u;
  char buf[URL_BUF_SIZE];
  if (url_parser(&u, buf, sizeof(buf), url) < 0) {
    LOGD("bsv", "url_parser%s failed\n", shown);
    return -1;
  }
  bool keyed = false;
  if (!take_key(url, &keyed)) {
    log_dbg("bsvlog [%s]: key must be 32 hex digits or 16 characters\n", shown);
    return -1;
  }
  if (strcasecmp(u.protocol, "udps") == 0 && bsv_net_set_crypt(1) != 0) {
    log_dbg("bsvlog [%s]: udps needs a key\n", shown);
    std::fprintf(stderr, "bsvlog [%s]: udps needs a key (option key=)\n", shown);
    return -1;
  }

  auto* c = new (std::nothrow) log_bsv_conn;
  if (c == nullptr) return -1;
  c->port = u.port != 0 ? u.port : 514;
  std::snprintf(c->host, sizeof(c->host), "%s", u.host);
  s->bsv = c;
  bsv_set_net_hook(log_bsv_udp_send, c);
  // The URL is kept for the information text, with a key masked.
  std::snprintf(s->bsvlog_url, sizeof(s->bsvlog_url), "%s", keyed ? shown : url);
  c->th = os_thread_init2("bsvnet", opener, c, 0, nullptr);
  if (c->th == nullptr) {
    const qv::lock lk(c->mu);
    c->opening = false;
  }
  return 0;
}

int log_bsv_udp_send(int, const void* pkt, int len, void* user) {
  auto* c = static_cast<log_bsv_conn*>(user);
  if (c == nullptr || pkt == nullptr || len <= 0) return 0;
  uint64_t sock = c->sock.load(std::memory_order_acquire);
  if (sock == 0) {
    const qv::lock lk(c->mu);
    if (c->opening) {
      if (c->buf_len == 0 && static_cast<size_t>(len) <= sizeof(c->buf)) {
        std::memcpy(c->buf, pkt, static_cast<size_t>(len));
        c->buf_len = len;
      }
      return 0;
    }
    sock = c->sock.load(std::memory_order_acquire);
  }
  if (sock == 0) return 0;
  return os_udp_send(sock, pkt, static_cast<size_t>(len));
}

int log_bsv_close(log_sinks* s) {
  log_bsv_conn* c = s->bsv;
  s->bsvlog_url[0] = '\0';
  if (c == nullptr) return 0;
  bsv_set_net_hook(nullptr, nullptr);
  if (c->th != nullptr) (void)os_thread_wait_kill_exit(c->th, -1, nullptr);
  os_udp_close(c->sock.load(std::memory_order_acquire));
  delete c;
  s->bsv = nullptr;
  return 0;
}
