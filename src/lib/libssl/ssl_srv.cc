// The server side: a TLS listener's configuration (certificate chain and key) and the server
// handshake of one accepted connection.
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>

#include "libnet/net_handle.h"
#include "libpal/env/malloc.h"
#include "libssl/internal/ssl_compat.h"
#include "libssl/internal/ssl_int.h"
#include "libssl/libssl.h"
#include "liblog/liblog.h"

struct ssl_srv_conf {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt chain;
  mbedtls_pk_context key;
};

ssl_srv_conf* ssl_srv_conf_new(const char* crt_file, const char* key_file) {
  LOGV("net", "==>");
  auto* c = static_cast<ssl_srv_conf*>(os_malloc0(sizeof(ssl_srv_conf)));
  if (c == nullptr) return nullptr;
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ctr_drbg_init(&c->drbg);
  mbedtls_entropy_init(&c->entropy);
  mbedtls_x509_crt_init(&c->chain);
  mbedtls_pk_init(&c->key);
  int r = 0;
  if (ssl_seed(&c->drbg, &c->entropy, "qvsd_srv") != 0) {
    LOGE("net", "mbedtls_ctr_drbg_seed failed");
  } else if (mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER,
                                         MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    LOGE("net", "mbedtls_ssl_config_defaults failed");
  } else if (mbedtls_x509_crt_parse_file(&c->chain, crt_file) != 0) {
    LOGE("net", "mbedtls_x509_crt_parse_file %s failed", crt_file);
  } else if (qv_tls::pk_parse_keyfile(&c->key, key_file, &c->drbg) != 0) {
    LOGE("net", "mbedtls_pk_parse_keyfile %s failed", key_file);
  } else {
    // Certificates after the first are the chain the server presents above its own.
    mbedtls_ssl_conf_ca_chain(&c->conf, c->chain.next, nullptr);
    r = mbedtls_ssl_conf_own_cert(&c->conf, &c->chain, &c->key);
    if (r != 0) {
      LOGE("net", "mbedtls_ssl_conf_own_cert returned %d", r);
    } else {
      qv_tls::conf_min_tls12(&c->conf);
      mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
      mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
      mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
      return c;
    }
  }
  (void)ssl_srv_conf_destroy(c);
  return nullptr;
}

int ssl_srv_conf_destroy(ssl_srv_conf* c) {
  if (c == nullptr) return 0;
  mbedtls_ssl_config_free(&c->conf);
  mbedtls_ctr_drbg_free(&c->drbg);
  mbedtls_entropy_free(&c->entropy);
  mbedtls_x509_crt_free(&c->chain);
  mbedtls_pk_free(&c->key);
  os_free(c);
  return 0;
}

ssl_context* ssl_srv_new(ssl_srv_conf* conf, net_handle* nc) {
  ssl_context* s = ssl_session_alloc();
  if (s == nullptr) return nullptr;
  int r = mbedtls_ssl_setup(&s->ssl, &conf->conf);
  if (r != 0) {
    LOGE("net", "mbedtls_ssl_setup returned %d", r);
    ssl_session_release(s);
    return nullptr;
  }
  (void)mbedtls_ssl_session_reset(&s->ssl);
  ssl_session_bind(s, nc);
  do {
    r = mbedtls_ssl_handshake(&s->ssl);
  } while (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
  if (r != 0) {
    char text[512];
    LOGE("net", "mbedtls_ssl_handshake eno=%d err=[%s]", r, ssl_err_text(r, text, sizeof(text)));
    ssl_session_release(s);
    return nullptr;
  }
  LOGV("net", "Proto=[%s] Cipher=[%s]", mbedtls_ssl_get_version(&s->ssl),
       mbedtls_ssl_get_ciphersuite(&s->ssl));
  net_set_ssl_proc(nc, ssl_recv_proc, ssl_send_proc);
  return s;
}
