// Key and certificate generation for the TLS listener: a 2048-bit RSA key (exponent 65537) and a
// self-signed X.509 v3 certificate for it, subject and issuer "CN=CA,O=mavex,C=CN", serial 1,
// SHA-256, valid from 1 January of the current local year to 31 December ten years later. The
// key file holds the key's DER form and is created readable by its owner alone; the certificate
// file holds PEM text. Errors are the TLS library's negative codes (logged with its text) or -1.
#pragma once

#include <cstddef>

struct mbedtls_rsa_context;

// Makes the key file, then the certificate file: 0, or a negative value. A failure leaves no
// certificate file; a key file already written stays.
[[nodiscard]] int ssl_create_key_x509_file(const char* key_file, const char* crt_file);
// Generates a key: its PEM text into pem (pem_size bytes) and its DER form into der (*der_size
// in: room, out: length). The DER length, or a negative value.
[[nodiscard]] int ssl_create_pem_der(char* pem, size_t pem_size, unsigned char* der,
                                     size_t* der_size);
// The self-signed certificate of the key given as PEM text, into out (size bytes) as PEM: 0, or
// a negative value. A local clock in 2023 or earlier fails with -1 ("Please set the correct time
// for the system").
[[nodiscard]] int ssl_create_x509(const char* key_pem, char* out, size_t size);
// As ssl_create_x509 with the given calendar year.
[[nodiscard]] int ssl_create_x509_year(const char* key_pem, char* out, size_t size, int year);

// Key type of a key pair: bits 12 to 14 set select the private key.
inline constexpr int SSL_KEY_TYPE_RSA_KEY_PAIR = 0x7001;
// The RSA key as PEM: the private key when bits 12-14 of key_type are all set, else the public
// key. 0, or the library's error.
int mbedtls_psa_rsa_export_key_pem(int key_type, mbedtls_rsa_context* rsa, unsigned char* out,
                                   size_t size);
// The same key as DER (*size in: room, out: length): the DER length, the PEM writer's error, or
// -1.
int mbedtls_psa_rsa_export_key_der(int key_type, mbedtls_rsa_context* rsa, unsigned char* out,
                                   size_t* size);
// Decodes the Base64 body between the PEM begin and end boundaries into out (*size in: room,
// out: decoded length). 0; the decoder's invalid-character error; -1 when a boundary is missing
// or the body is empty or does not fit.
int pem_body_to_der(const char* pem, size_t len, unsigned char* out, size_t* size);
