// The few TLS-library calls whose names or forms differ between the 2.28 line (what the build
// uses) and 3.x. Everything else is called directly.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>

namespace qv_tls {

// TLS 1.2 as the lowest version of a configuration.
inline void conf_min_tls12(mbedtls_ssl_config* conf) {
#if MBEDTLS_VERSION_MAJOR >= 3
  mbedtls_ssl_conf_min_tls_version(conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
}

// Parses a key file without password; 3.x takes the random generator for blinding.
inline int pk_parse_keyfile(mbedtls_pk_context* pk, const char* path, mbedtls_ctr_drbg_context* rng) {
#if MBEDTLS_VERSION_MAJOR >= 3
  return mbedtls_pk_parse_keyfile(pk, path, nullptr, mbedtls_ctr_drbg_random, rng);
#else
  (void)rng;
  return mbedtls_pk_parse_keyfile(pk, path, nullptr);
#endif
}

inline int pk_parse_key(mbedtls_pk_context* pk, const unsigned char* key, size_t len,
                        mbedtls_ctr_drbg_context* rng) {
#if MBEDTLS_VERSION_MAJOR >= 3
  return mbedtls_pk_parse_key(pk, key, len, nullptr, 0, mbedtls_ctr_drbg_random, rng);
#else
  (void)rng;
  return mbedtls_pk_parse_key(pk, key, len, nullptr, 0);
#endif
}

// An RSA context with PKCS #1 v1.5 padding.
inline void rsa_init_v15(mbedtls_rsa_context* rsa) {
#if MBEDTLS_VERSION_MAJOR >= 3
  mbedtls_rsa_init(rsa);
#else
  mbedtls_rsa_init(rsa, MBEDTLS_RSA_PKCS_V15, 0);
#endif
}

}  // namespace qv_tls
