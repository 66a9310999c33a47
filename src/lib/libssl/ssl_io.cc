// Sessions: their blocks, their transport over the handle's socket transfers, and the TLS
// procedures that net_read and net_write call once a handshake has succeeded.
#include <mbedtls/error.h>

#include <cstring>

#include "libnet/net_handle.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libssl/internal/ssl_int.h"
#include "libssl/libssl.h"
#include "liblog/liblog.h"

ssl_context* ssl_session_alloc() {
  auto* s = static_cast<ssl_context*>(os_malloc0_align(sizeof(ssl_context), 8));
  if (s != nullptr) mbedtls_ssl_init(&s->ssl);
  return s;
}

void ssl_session_release(ssl_context* s) {
  if (s == nullptr) return;
  mbedtls_ssl_free(&s->ssl);
  os_free_align(s);
}

void ssl_session_bind(ssl_context* s, net_handle* nc) {
  mbedtls_ssl_set_bio(&s->ssl, nc, net_sock_write_wrap, net_sock_read_wrap, nullptr);
}

void ssl_context_rebind(ssl_context* ssl, net_handle* nc) {
  if (ssl != nullptr) ssl_session_bind(ssl, nc);
}

const char* ssl_err_text(int err, char* buf, size_t size) {
  mbedtls_strerror(err, buf, size);
  return buf;
}

int ssl_seed(mbedtls_ctr_drbg_context* drbg, mbedtls_entropy_context* entropy, const char* pers) {
  return mbedtls_ctr_drbg_seed(drbg, mbedtls_entropy_func, entropy,
                               reinterpret_cast<const unsigned char*>(pers), strlen(pers));
}

int net_sock_read_wrap(void* ctx, unsigned char* buf, size_t len) {
  int r = net_sock_read(static_cast<net_handle*>(ctx), buf, static_cast<int>(len));
  return r < 0 ? -1 : r;
}

int net_sock_write_wrap(void* ctx, const unsigned char* data, size_t len) {
  int r = net_sock_write(static_cast<net_handle*>(ctx), data, static_cast<int>(len));
  return r < 0 ? -1 : r;
}

void ssl_context_free(ssl_context* ssl) {
  if (ssl == nullptr) return;
  (void)mbedtls_ssl_close_notify(&ssl->ssl);
  ssl_session_release(ssl);
}

void ssl_context_close(ssl_context* ssl) {
  ssl_context_free(ssl);
}

namespace {

// A read of the transport that ran out of time without the peer closing: the library sees it as
// an ended connection, but the session stays usable and the caller gets the bytes so far.
bool transport_timed_out(const net_handle* nc, int r) {
  return r == MBEDTLS_ERR_SSL_CONN_EOF && nc->eof == 0 && nc->errp.code == VERR_TIMEOUT;
}

}  // namespace

int ssl_send_proc(net_handle* nc, const void* data, int len) {
  const uint64_t start = os_clock_ms();
  const auto* p = static_cast<const unsigned char*>(data);
  int done = 0;
  for (;;) {
    int r = mbedtls_ssl_write(&nc->ssl->ssl, p + done, static_cast<size_t>(len - done));
    if (r > 0) {
      done += r;
      if (done >= len) return done;
    } else if (r < 0 && r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
      LOGV("net", "mbedtls_ssl_write = %d\n", r);
      return -1;
    }
    if (os_clock_ms() - start >= static_cast<uint64_t>(nc->read_timeout > 0 ? nc->read_timeout : 0)) {
      return done;
    }
  }
}

bool ssl_has_pending(const ssl_context* ssl) {
  return ssl != nullptr && mbedtls_ssl_check_pending(&ssl->ssl) != 0;
}

int ssl_recv_proc(net_handle* nc, void* buf, int len) {
  const uint64_t start = os_clock_ms();
  auto* p = static_cast<unsigned char*>(buf);
  int done = 0;
  for (;;) {
    errp_clear(&nc->errp);
    int r = mbedtls_ssl_read(&nc->ssl->ssl, p + done, static_cast<size_t>(len - done));
    if (r > 0) {
      done += r;
      if (done >= len) return done;
    } else if (r < 0 && r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
      if (transport_timed_out(nc, r)) return done;
      LOGV("net", "mbedtls_ssl_read = %d\n", r);
      return -1;
    }
    if (os_clock_ms() - start >= static_cast<uint64_t>(nc->read_timeout > 0 ? nc->read_timeout : 0)) {
      return done;
    }
  }
}

void my_debug(void* /*ctx*/, int /*level*/, const char* file, int line, const char* text) {
  LOGD("net", "%s:%04d: %s", file, line, text);
}

void mbedtls_ssl_ciphersuite_dump() {
  for (const int* id = mbedtls_ssl_list_ciphersuites(); *id != 0; id++) {
    LOGD("tag", "[%s]", mbedtls_ssl_get_ciphersuite_name(*id));
  }
}
