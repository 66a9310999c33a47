// Records shared by the TLS files of this module.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

struct net_handle;

// One session: the TLS library's context.
struct ssl_context {
  mbedtls_ssl_context ssl;
};

// New zero-filled, 8-byte aligned session set up on conf, or NULL ("mbedtls_ssl_setup ..."
// logged by the caller).
ssl_context* ssl_session_alloc();
// Frees the library state and the block (no close notification).
void ssl_session_release(ssl_context* s);
// Binds the session's transport to the handle.
void ssl_session_bind(ssl_context* s, net_handle* nc);
// The library's text of an error code into buf.
const char* ssl_err_text(int err, char* buf, size_t size);
// Seeds drbg from entropy with the personalisation text; 0 or the library's error.
int ssl_seed(mbedtls_ctr_drbg_context* drbg, mbedtls_entropy_context* entropy, const char* pers);
