// The client side: the process's client configuration and the client handshake.
//
// A connection that forces its cipher suite uses a second TLS configuration made beside the
// default one when the client configuration is created, so forcing a suite never changes the
// configuration other connections are handshaking with at the same time.
#include <mbedtls/ssl.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>

#include "libnet/net_handle.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libssl/internal/ssl_compat.h"
#include "libssl/internal/ssl_int.h"
#include "libssl/libssl.h"
#include "liblog/liblog.h"

struct ssl_cli_conf {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ssl_config conf;         // default suites
  mbedtls_ssl_config forced_conf;  // the single forced suite
  mbedtls_x509_crt ca;
  bool system_trust;
};

namespace {

// The one suite a connection may force: TLS_RSA_WITH_AES_256_CBC_SHA.
constexpr int kForcedSuites[2] = {0x35, 0};

qv::mutex g_lock;  // guards the two globals below
ssl_cli_conf* g_cli_conf GUARDED_BY(g_lock) = nullptr;
std::string& ca_file() REQUIRES(g_lock) {
  static std::string path;
  return path;
}

std::string ca_file_setting() {
  const qv::lock g(g_lock);
  return ca_file();
}

// Defaults for a client over a stream, TLS 1.2 at least, the server verified against ca.
int setup_conf(ssl_cli_conf* c, mbedtls_ssl_config* conf, const int* suites) {
  mbedtls_ssl_config_init(conf);
  if (mbedtls_ssl_config_defaults(conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                  MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
    LOGE("net", "mbedtls_ssl_config_defaults failed");
    return -1;
  }
  qv_tls::conf_min_tls12(conf);
  mbedtls_ssl_conf_ciphersuites(conf, suites);
  mbedtls_ssl_conf_rng(conf, mbedtls_ctr_drbg_random, &c->drbg);
  mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(conf, &c->ca, nullptr);
  return 0;
}

ssl_cli_conf* process_conf() {
  {
    const qv::lock g(g_lock);
    if (g_cli_conf != nullptr) return g_cli_conf;
  }
  (void)libssl_init();
  const qv::lock g(g_lock);
  return g_cli_conf;
}

}  // namespace

void libssl_set_ca_file(const char* path) {
  (void)pl_border_void([&] {
    const qv::lock g(g_lock);
    ca_file() = path != nullptr ? path : "";
  });
}

ssl_cli_conf* ssl_cli_conf_new() {
  LOGV("net", "==>");
  auto* c = static_cast<ssl_cli_conf*>(os_malloc0(sizeof(ssl_cli_conf)));
  if (c == nullptr) return nullptr;
  mbedtls_entropy_init(&c->entropy);
  mbedtls_ctr_drbg_init(&c->drbg);
  mbedtls_x509_crt_init(&c->ca);
  mbedtls_ssl_config_init(&c->conf);
  mbedtls_ssl_config_init(&c->forced_conf);
  std::string setting;
  if (!pl_border_void([&] { setting = ca_file_setting(); })) {
    ssl_cli_conf_free(c);
    return nullptr;
  }
  c->system_trust = setting.empty();
  const char* ca_path = c->system_trust ? SSL_SYSTEM_CA_FILE : setting.c_str();
  if (ssl_seed(&c->drbg, &c->entropy, "ssl_client") != 0) {
    LOGE("net", "mbedtls_ctr_drbg_seed failed");
    ssl_cli_conf_free(c);
    return nullptr;
  }
  // Certificates of the file that do not parse are skipped; an unreadable file leaves no trust
  // anchor, so every verification fails.
  if (mbedtls_x509_crt_parse_file(&c->ca, ca_path) < 0) {
    LOGE("net", "mbedtls_x509_crt_parse_file %s failed", ca_path);
  }
  if (setup_conf(c, &c->conf, mbedtls_ssl_list_ciphersuites()) != 0 ||
      setup_conf(c, &c->forced_conf, kForcedSuites) != 0) {
    ssl_cli_conf_free(c);
    return nullptr;
  }
  return c;
}

void ssl_cli_conf_free(ssl_cli_conf* c) {
  if (c == nullptr) return;
  mbedtls_ssl_config_free(&c->forced_conf);
  mbedtls_ssl_config_free(&c->conf);
  mbedtls_x509_crt_free(&c->ca);
  mbedtls_ctr_drbg_free(&c->drbg);
  mbedtls_entropy_free(&c->entropy);
  os_free(c);
}

bool ssl_cli_conf_system_trust(const ssl_cli_conf* conf) {
  if (conf == nullptr) conf = process_conf();
  return conf == nullptr || conf->system_trust;
}

int libssl_init() {
  {
    const qv::lock g(g_lock);
    if (g_cli_conf != nullptr) return 0;
  }
  ssl_cli_conf* c = ssl_cli_conf_new();
  if (c == nullptr) {
    LOGE("net", "ssl_cli_conf_new failed\n");
    return 0;
  }
  const qv::lock g(g_lock);
  if (g_cli_conf == nullptr) {
    g_cli_conf = c;
  } else {
    ssl_cli_conf_free(c);  // another thread made it meanwhile
  }
  return 0;
}

void libssl_exit() {
  ssl_cli_conf* c = nullptr;
  {
    const qv::lock g(g_lock);
    c = g_cli_conf;
    g_cli_conf = nullptr;
  }
  ssl_cli_conf_free(c);
}

ssl_context* ssl_cli_connect2(ssl_cli_conf* conf, net_handle* nc, const char* suite,
                              int /*timeout_ms*/, const char* host, int* code) {
  if (conf == nullptr) conf = process_conf();
  if (conf == nullptr) return nullptr;
  const mbedtls_ssl_config* tls = &conf->conf;
  if (suite != nullptr && strcasecmp(suite, "aes_256_ecb") == 0) {
    LOGD("net", "force_ciphersuite=%d", kForcedSuites[0]);
    tls = &conf->forced_conf;
  }
  ssl_context* s = ssl_session_alloc();
  if (s == nullptr) return nullptr;
  if (mbedtls_ssl_setup(&s->ssl, tls) != 0) {
    LOGE("net", "mbedtls_ssl_setup failed");
    ssl_session_release(s);
    return nullptr;
  }
  // No host name means none is compared (set explicitly: the 3.x line refuses to verify without).
  if (mbedtls_ssl_set_hostname(&s->ssl, host) != 0) {
    LOGE("net", "mbedtls_ssl_set_hostname failed");
    ssl_session_release(s);
    return nullptr;
  }
  ssl_session_bind(s, nc);
  int r = mbedtls_ssl_handshake(&s->ssl);
  if (r == 0) {
    net_set_ssl_proc(nc, ssl_recv_proc, ssl_send_proc);
    return s;
  }
  if (code != nullptr) *code = r == MBEDTLS_ERR_SSL_CONN_EOF ? -52 : -1;
  char text[512];
  LOGD("net", "mbedtls_ssl_handshake eno=%d err=[%s]", r, ssl_err_text(r, text, sizeof(text)));
  ssl_session_release(s);
  return nullptr;
}

ssl_context* ssl_cli_connect(ssl_cli_conf* conf, net_handle* nc, const char* suite,
                             int timeout_ms) {
  return ssl_cli_connect2(conf, nc, suite, timeout_ms, nullptr, nullptr);
}
