// The choice of the AES block step, the key schedules of one key, and the mbed TLS step that
// runs where the processor has no AES instructions.
#include <atomic>
#include <cstring>

#include "libcrypt/internal/crypt_aes.h"
#include "libpal/env/pl_wipe.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__powerpc64__)
#include <sys/auxv.h>
#ifndef PPC_FEATURE2_VEC_CRYPTO
#define PPC_FEATURE2_VEC_CRYPTO 0x02000000  // the kernel's AT_HWCAP2 bit of the in-core AES
#endif
#endif

namespace {

// -1: the best step; otherwise the forced one.
std::atomic<int> g_forced{-1};

bool have_aesni() {
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  return (c & bit_AES) != 0 && (c & bit_SSE4_1) != 0;
#else
  return false;
#endif
}

bool have_vaes() {
#if defined(__x86_64__)
  // VAES and AVX-512F from the processor, and the 512-bit state enabled by the operating system
  // (XCR0: SSE, AVX, opmask and both halves of the upper registers).
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!have_aesni() || __get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0)
    return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  if ((b & bit_AVX512F) == 0 || (c & bit_VAES) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  return (lo & 0xE6u) == 0xE6u;
#else
  return false;
#endif
}

bool have_power_crypto() {
#if defined(__powerpc64__) && defined(PPC_FEATURE2_VEC_CRYPTO)
  return (getauxval(AT_HWCAP2) & PPC_FEATURE2_VEC_CRYPTO) != 0;
#else
  return false;
#endif
}

aes_impl current_impl() {
  const int f = g_forced.load(std::memory_order_relaxed);
  return f < 0 ? aes_impl_best() : static_cast<aes_impl>(f);
}

}  // namespace

aes_impl aes_impl_best() {
  static const aes_impl best = have_vaes()           ? AES_IMPL_VAES
                               : have_aesni()        ? AES_IMPL_AESNI
                               : have_power_crypto() ? AES_IMPL_POWER
                                                     : AES_IMPL_MBEDTLS;
  return best;
}

bool aes_impl_usable(aes_impl impl) {
  switch (impl) {
    case AES_IMPL_MBEDTLS:
      return true;
    case AES_IMPL_AESNI:
      return have_aesni();
    case AES_IMPL_POWER:
      return have_power_crypto();
    case AES_IMPL_VAES:
      return have_vaes();
  }
  return false;
}

const char* aes_impl_name(aes_impl impl) {
  switch (impl) {
    case AES_IMPL_MBEDTLS:
      return "mbedtls";
    case AES_IMPL_AESNI:
      return "aesni";
    case AES_IMPL_POWER:
      return "power";
    case AES_IMPL_VAES:
      return "vaes";
  }
  return "unknown";
}

int aes_impl_force(int impl) {
  if (impl < 0) {
    g_forced.store(-1);
    return 0;
  }
  if (impl > AES_IMPL_VAES || !aes_impl_usable(static_cast<aes_impl>(impl))) return -1;
  g_forced.store(impl);
  return 0;
}

int aes_key_block_set(aes_key_block* kb, const uint8_t key[32]) {
  aes_key_block_clear(kb);
  kb->impl = current_impl();
  kb->enc.rounds16 = 14 * 16;
  kb->dec.rounds16 = 14 * 16;
  switch (kb->impl) {
    case AES_IMPL_AESNI:
    case AES_IMPL_VAES:
      aes_setkey_aesni(kb, key);
      return 0;
    case AES_IMPL_POWER:
      aes_setkey_power(kb, key);
      return 0;
    case AES_IMPL_MBEDTLS:
      break;
  }
  mbedtls_aes_init(&kb->fb_enc);
  mbedtls_aes_init(&kb->fb_dec);
  kb->fb_ready = 1;
  if (mbedtls_aes_setkey_enc(&kb->fb_enc, key, 256) != 0 ||
      mbedtls_aes_setkey_dec(&kb->fb_dec, key, 256) != 0) {
    aes_key_block_clear(kb);
    return -1;
  }
  return 0;
}

void aes_key_block_clear(aes_key_block* kb) {
  if (kb->fb_ready != 0) {
    mbedtls_aes_free(&kb->fb_enc);  // zeroes the context
    mbedtls_aes_free(&kb->fb_dec);
  }
  pl_wipe(kb, sizeof *kb);
}

void aes_encrypt_block(const aes_key_block* kb, const uint8_t in[16], uint8_t out[16]) {
  switch (kb->impl) {
    case AES_IMPL_AESNI:
    case AES_IMPL_VAES:
      aes_encrypt_block_aesni(kb, in, out);
      return;
    case AES_IMPL_POWER:
      aes_encrypt_block_power(kb, in, out);
      return;
    case AES_IMPL_MBEDTLS:
      break;
  }
  // The context is only read; the call takes it as non-const.
  (void)mbedtls_aes_crypt_ecb(const_cast<mbedtls_aes_context*>(&kb->fb_enc), MBEDTLS_AES_ENCRYPT,
                              in, out);
}

void aes_xts_blocks(const aes_key_block* kb, uint8_t t[16], const uint8_t* in, uint8_t* out,
                    size_t n, bool decrypt) {
  switch (kb->impl) {
    case AES_IMPL_AESNI:
      aes_xts_blocks_aesni(kb, t, in, out, n, decrypt);
      return;
    case AES_IMPL_VAES:
      aes_xts_blocks_vaes(kb, t, in, out, n, decrypt);
      return;
    case AES_IMPL_POWER:
      aes_xts_blocks_power(kb, t, in, out, n, decrypt);
      return;
    case AES_IMPL_MBEDTLS:
      break;
  }
  aes_xts_blocks_mbedtls(kb, t, in, out, n, decrypt);
}

size_t aes_xts_units(const aes_key_block* data_keys, const aes_key_block* tweak_keys,
                     const uint8_t* in, uint8_t* out, uint64_t first_unit, size_t n,
                     bool decrypt) {
  if (data_keys->impl != AES_IMPL_VAES || tweak_keys->impl != AES_IMPL_VAES) return 0;
  return aes_xts_units_vaes(data_keys, tweak_keys, in, out, first_unit, n, decrypt);
}

void aes_xts_blocks_mbedtls(const aes_key_block* kb, uint8_t t[16], const uint8_t* in,
                            uint8_t* out, size_t n, bool decrypt) {
  auto* ctx = const_cast<mbedtls_aes_context*>(decrypt ? &kb->fb_dec : &kb->fb_enc);
  const int mode = decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT;
  uint8_t b[16];
  for (size_t i = 0; i < n; ++i, in += 16, out += 16) {
    for (int j = 0; j < 16; ++j) b[j] = static_cast<uint8_t>(in[j] ^ t[j]);
    (void)mbedtls_aes_crypt_ecb(ctx, mode, b, b);
    for (int j = 0; j < 16; ++j) out[j] = static_cast<uint8_t>(b[j] ^ t[j]);
    xts_mul_alpha(t);
  }
  pl_wipe(b, sizeof b);
}
