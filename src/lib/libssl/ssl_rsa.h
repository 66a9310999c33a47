// Raw RSA operations with PKCS #1 v1.5 padding on a key of k bytes (k = the modulus length). Each
// takes the key, the output buffer with its room in *out_size, and the input; on success
// *out_size is set to the bytes written. Random padding bytes and the blinding of private-key
// operations come from a CTR-DRBG seeded from the library's entropy collector. All four return 0,
// the TLS library's negative error, or -1 when a length condition fails (nothing is written
// then). Safe from any thread: each call has its own generator.
#pragma once

#include <cstddef>

struct mbedtls_rsa_context;

// Public key over 0x00 0x02, non-zero random bytes, 0x00, data: in_len + 11 <= k and
// *out_size >= k; *out_size := k.
[[nodiscard]] int rsa_pkcs1_public_encrypt(mbedtls_rsa_context* key, unsigned char* out,
                                           size_t* out_size, const unsigned char* in,
                                           size_t in_len);
// Public key over a k-byte block, whose form 0x00 0x01, at least eight 0xFF, 0x00, data is
// checked; the data goes to out when it fits; *out_size := its length.
[[nodiscard]] int rsa_pkcs1_public_decrypt(mbedtls_rsa_context* key, unsigned char* out,
                                           size_t* out_size, const unsigned char* in,
                                           size_t in_len);
// Private key over 0x00 0x01, 0xFF bytes (at least eight), 0x00, data: in_len + 11 <= k and
// *out_size >= k; *out_size := k.
[[nodiscard]] int rsa_pkcs1_private_encrypt(mbedtls_rsa_context* key, unsigned char* out,
                                            size_t* out_size, const unsigned char* in,
                                            size_t in_len);
// Private key over a k-byte block, whose form 0x00 0x02, at least eight non-zero bytes, 0x00,
// data is checked by the library without a branch on the secret bytes; the data goes to out
// when it fits (else the library's "output too large"); *out_size := its length.
[[nodiscard]] int rsa_pkcs1_private_decrypt(mbedtls_rsa_context* key, unsigned char* out,
                                            size_t* out_size, const unsigned char* in,
                                            size_t in_len);
