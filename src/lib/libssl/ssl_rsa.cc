// Raw PKCS #1 v1.5 RSA operations. Encryption, decryption and the private-key block of type 1
// are the TLS library's own padding calls; only the public-key check of a type 1 block is done
// here, since the library offers no signature recovery and nothing in that block is secret.
#include "libssl/ssl_rsa.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <vector>

#include "libssl/internal/ssl_compat.h"
#include "libssl/internal/ssl_int.h"

namespace {

// PKCS #1 v1.5: 0x00, the block type, at least eight padding bytes, 0x00.
constexpr size_t kMinPad = 8;
constexpr size_t kOverhead = 3 + kMinPad;

// A generator seeded for one call.
class call_rng {
 public:
  call_rng() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    seeded_ = ssl_seed(&drbg_, &entropy_, "rsa_pkcs1") == 0;
  }
  ~call_rng() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  call_rng(const call_rng&) = delete;
  call_rng& operator=(const call_rng&) = delete;
  mbedtls_ctr_drbg_context* get() { return seeded_ ? &drbg_ : nullptr; }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  bool seeded_ = false;
};

// The conditions of a padding operation: room for the block and for the padding.
bool encrypt_fits(mbedtls_rsa_context* key, size_t out_size, size_t in_len) {
  const size_t k = mbedtls_rsa_get_len(key);
  return in_len <= k && k - in_len >= kOverhead && out_size >= k;
}

}  // namespace

int rsa_pkcs1_public_encrypt(mbedtls_rsa_context* key, unsigned char* out, size_t* out_size,
                             const unsigned char* in, size_t in_len) {
  if (!encrypt_fits(key, *out_size, in_len)) return -1;
  call_rng rng;
  if (rng.get() == nullptr) return -1;
  const int r = qv_tls::rsa_v15_public_encrypt(key, rng.get(), in_len, in, out);
  if (r == 0) *out_size = mbedtls_rsa_get_len(key);
  return r;
}

int rsa_pkcs1_private_encrypt(mbedtls_rsa_context* key, unsigned char* out, size_t* out_size,
                              const unsigned char* in, size_t in_len) {
  if (!encrypt_fits(key, *out_size, in_len)) return -1;
  call_rng rng;
  if (rng.get() == nullptr) return -1;
  const int r = qv_tls::rsa_v15_private_sign_raw(key, rng.get(), in_len, in, out);
  if (r == 0) *out_size = mbedtls_rsa_get_len(key);
  return r;
}

int rsa_pkcs1_public_decrypt(mbedtls_rsa_context* key, unsigned char* out, size_t* out_size,
                             const unsigned char* in, size_t in_len) {
  const size_t k = mbedtls_rsa_get_len(key);
  if (in_len != k || k < kOverhead) return -1;
  // A modulus is never longer than the library's largest number.
  unsigned char block[MBEDTLS_MPI_MAX_SIZE];
  if (k > sizeof block) return -1;
  const int r = mbedtls_rsa_public(key, in, block);
  if (r != 0) return r;
  if (block[0] != 0x00 || block[1] != 0x01) return -1;
  size_t i = 2;
  while (i < k && block[i] == 0xFF) i++;
  if (i == k || block[i] != 0x00 || i - 2 < kMinPad) return -1;
  const size_t len = k - i - 1;
  if (len > *out_size) return -1;
  memcpy(out, block + i + 1, len);
  *out_size = len;
  return 0;
}

int rsa_pkcs1_private_decrypt(mbedtls_rsa_context* key, unsigned char* out, size_t* out_size,
                              const unsigned char* in, size_t in_len) {
  // The library reads a whole block from in.
  if (in_len != mbedtls_rsa_get_len(key)) return -1;
  call_rng rng;
  if (rng.get() == nullptr) return -1;
  size_t len = 0;
  const int r = qv_tls::rsa_v15_private_decrypt(key, rng.get(), &len, in, out, *out_size);
  if (r == 0) *out_size = len;
  return r;
}
