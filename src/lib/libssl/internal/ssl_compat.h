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

// PKCS #1 v1.5 with the public key over in_len bytes into a block of the key's length; 2.28 still
// takes the key side as an argument.
inline int rsa_v15_public_encrypt(mbedtls_rsa_context* rsa, mbedtls_ctr_drbg_context* rng,
                                  size_t in_len, const unsigned char* in, unsigned char* out) {
#if MBEDTLS_VERSION_MAJOR >= 3
  return mbedtls_rsa_rsaes_pkcs1_v15_encrypt(rsa, mbedtls_ctr_drbg_random, rng, in_len, in, out);
#else
  return mbedtls_rsa_rsaes_pkcs1_v15_encrypt(rsa, mbedtls_ctr_drbg_random, rng, MBEDTLS_RSA_PUBLIC,
                                             in_len, in, out);
#endif
}

// PKCS #1 v1.5 with the private key over a block of the key's length: the data length to *olen.
inline int rsa_v15_private_decrypt(mbedtls_rsa_context* rsa, mbedtls_ctr_drbg_context* rng,
                                   size_t* olen, const unsigned char* in, unsigned char* out,
                                   size_t out_max) {
#if MBEDTLS_VERSION_MAJOR >= 3
  return mbedtls_rsa_rsaes_pkcs1_v15_decrypt(rsa, mbedtls_ctr_drbg_random, rng, olen, in, out,
                                             out_max);
#else
  return mbedtls_rsa_rsaes_pkcs1_v15_decrypt(rsa, mbedtls_ctr_drbg_random, rng,
                                             MBEDTLS_RSA_PRIVATE, olen, in, out, out_max);
#endif
}

// Block type 1 over raw data (no digest info) with the private key, into a block of the key's
// length.
inline int rsa_v15_private_sign_raw(mbedtls_rsa_context* rsa, mbedtls_ctr_drbg_context* rng,
                                    size_t in_len, const unsigned char* in, unsigned char* out) {
#if MBEDTLS_VERSION_MAJOR >= 3
  return mbedtls_rsa_rsassa_pkcs1_v15_sign(rsa, mbedtls_ctr_drbg_random, rng, MBEDTLS_MD_NONE,
                                           static_cast<unsigned int>(in_len), in, out);
#else
  return mbedtls_rsa_rsassa_pkcs1_v15_sign(rsa, mbedtls_ctr_drbg_random, rng, MBEDTLS_RSA_PRIVATE,
                                           MBEDTLS_MD_NONE, static_cast<unsigned int>(in_len), in,
                                           out);
#endif
}

}  // namespace qv_tls
