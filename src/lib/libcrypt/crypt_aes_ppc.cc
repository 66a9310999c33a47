// The in-core AES block step of POWER8 and later (ppc64le): the key schedules from the
// processor's S-box (vsbox), and XTS with eight blocks in flight. The AES instructions take the
// state in the register's big-endian byte order, so blocks and round keys are loaded and stored
// in that order (vec_xl_be, vec_xst_be). Built for POWER8 with the crypto facility; run only where
// aes_impl_usable says so.
#include "libcrypt/internal/crypt_aes.h"

#if defined(__powerpc64__)

#include <altivec.h>

#include <cstring>

#define QV_P8 __attribute__((target("cpu=power8,crypto")))

namespace {

using v2u64 = __vector unsigned long long;
using v16u8 = __vector unsigned char;

QV_P8 inline v2u64 load(const uint8_t* p) {
  return reinterpret_cast<v2u64>(vec_xl_be(0, const_cast<unsigned char*>(p)));
}

QV_P8 inline void store(v2u64 v, uint8_t* p) { vec_xst_be(reinterpret_cast<v16u8>(v), 0, p); }

QV_P8 uint32_t subword_power(uint32_t w) {
  // vsbox substitutes every byte where it lies, so the word's position does not matter.
  v2u64 v = {w, 0};
  v = __builtin_crypto_vsbox(v);
  return static_cast<uint32_t>(v[0]);
}

template <bool Decrypt, int N>
QV_P8 inline void run(const v2u64* k, uint8_t* t, const uint8_t* in, uint8_t* out) {
  v2u64 tw[N];
  v2u64 b[N];
  for (int j = 0; j < N; ++j) {
    tw[j] = load(t);
    xts_mul_alpha(t);
    b[j] = load(in + 16 * j) ^ tw[j] ^ k[0];
  }
  for (int r = 1; r < 14; ++r) {
    for (int j = 0; j < N; ++j)
      b[j] = Decrypt ? __builtin_crypto_vncipher(b[j], k[r]) : __builtin_crypto_vcipher(b[j], k[r]);
  }
  for (int j = 0; j < N; ++j) {
    b[j] = Decrypt ? __builtin_crypto_vncipherlast(b[j], k[14])
                   : __builtin_crypto_vcipherlast(b[j], k[14]);
    store(b[j] ^ tw[j], out + 16 * j);
  }
}

template <bool Decrypt>
QV_P8 void xts(const aes_key_sched* s, uint8_t* t, const uint8_t* in, uint8_t* out, size_t n) {
  v2u64 k[15];
  for (int r = 0; r < 15; ++r) k[r] = load(s->rk + 16 * r);
  for (; n >= 8; n -= 8, in += 128, out += 128) run<Decrypt, 8>(k, t, in, out);
  for (; n > 0; --n, in += 16, out += 16) run<Decrypt, 1>(k, t, in, out);
  for (v2u64& x : k) x = v2u64{0, 0};
}

}  // namespace

QV_P8 void aes_setkey_power(aes_key_block* kb, const uint8_t key[32]) {
  aes256_expand(key, kb->enc.rk, subword_power);
  // vncipher adds the round key before InvMixColumns, so decryption takes the encryption round
  // keys as they are, last round first.
  for (int r = 0; r < 15; ++r) memcpy(kb->dec.rk + 16 * r, kb->enc.rk + 16 * (14 - r), 16);
}

QV_P8 void aes_encrypt_block_power(const aes_key_block* kb, const uint8_t in[16],
                                   uint8_t out[16]) {
  v2u64 b = load(in) ^ load(kb->enc.rk);
  for (int r = 1; r < 14; ++r) b = __builtin_crypto_vcipher(b, load(kb->enc.rk + 16 * r));
  store(__builtin_crypto_vcipherlast(b, load(kb->enc.rk + 16 * 14)), out);
}

void aes_xts_blocks_power(const aes_key_block* kb, uint8_t t[16], const uint8_t* in, uint8_t* out,
                          size_t n, bool decrypt) {
  if (decrypt)
    xts<true>(&kb->dec, t, in, out, n);
  else
    xts<false>(&kb->enc, t, in, out, n);
}

#else  // not POWER: never chosen

void aes_setkey_power(aes_key_block*, const uint8_t*) {}
void aes_encrypt_block_power(const aes_key_block*, const uint8_t*, uint8_t*) {}
void aes_xts_blocks_power(const aes_key_block*, uint8_t*, const uint8_t*, uint8_t*, size_t,
                          bool) {}

#endif
