// The AES block step behind the volume cipher: the key schedules of one AES-256 key and the
// routines that run XTS blocks with them. Three ways to run the block step exist, picked once per
// key when its schedules are set: the processor's AES instructions (AES-NI on x86-64, the in-core
// AES of POWER8 and later), each detected at run time, and mbed TLS's AES where neither is there.
// Round keys are kept in the byte order of FIPS-197 (round key r at rk[16 r]).
#pragma once

#include <mbedtls/aes.h>

#include <cstddef>
#include <cstdint>

// Ways to run the block step.
enum aes_impl : uint8_t {
  AES_IMPL_MBEDTLS = 0,  // mbed TLS's mbedtls_aes_crypt_ecb, one block per call
  AES_IMPL_AESNI = 1,    // x86-64 AES-NI, eight blocks in flight
  AES_IMPL_POWER = 2,    // POWER8 in-core AES (vcipher, vncipher), eight blocks in flight
  AES_IMPL_VAES = 3,     // x86-64 VAES on 512-bit registers: a whole 512-byte unit in flight
                         // (AES-NI's schedules; partial units and single blocks through AES-NI)
};

// One direction's schedule: 60 32-bit words of round keys, then the number of rounds times 16
// (224 for AES-256).
struct aes_key_sched {
  alignas(16) uint8_t rk[240];
  uint8_t rounds16;
};

// The schedules of one key (one heap block, wiped and freed with the cipher context): the
// encryption schedule, then the decryption schedule in the form the chosen step's inverse rounds
// take (AES-NI: the equivalent inverse cipher's keys, last round first; POWER: the encryption
// keys, last round first). The mbed TLS step keeps its own contexts beside them.
struct aes_key_block {
  aes_key_sched enc;
  aes_key_sched dec;
  aes_impl impl;
  uint8_t fb_ready;  // 1 while fb_enc and fb_dec hold keys (they are freed with the block)
  mbedtls_aes_context fb_enc;
  mbedtls_aes_context fb_dec;
};

// The best step this processor has.
aes_impl aes_impl_best();
// True when the step can run on this processor (mbed TLS always can).
bool aes_impl_usable(aes_impl impl);
// "mbedtls", "aesni", "power" or "vaes".
const char* aes_impl_name(aes_impl impl);
// For tests and benchmarks: the step that aes_key_block_set picks from now on; -1 goes back to
// aes_impl_best. A step this processor lacks is refused (-1); 0 otherwise.
int aes_impl_force(int impl);

// Sets both schedules of the 256-bit key (32 bytes) with the current step. 0, or -1 when the mbed
// TLS contexts refuse the key (not for a 256-bit key). The key bytes are not kept.
int aes_key_block_set(aes_key_block* kb, const uint8_t key[32]);
// Wipes the schedules (and frees the mbed TLS contexts); the block may be set again.
void aes_key_block_clear(aes_key_block* kb);

// AES encryption of one block with the block's encryption schedule.
void aes_encrypt_block(const aes_key_block* kb, const uint8_t in[16], uint8_t out[16]);

// XTS over n consecutive whole blocks of one data unit from in to out (in == out allowed): each
// block is XORed with the tweak *t, run through the data key's block step (decrypt selects the
// inverse cipher) and XORed again, and *t is multiplied by the primitive element after each
// block, so that on return it is the next block's tweak. *t is a 128-bit little-endian number.
void aes_xts_blocks(const aes_key_block* kb, uint8_t t[16], const uint8_t* in, uint8_t* out,
                    size_t n, bool decrypt);

// XTS over n whole 512-byte units from unit number first_unit (tweaks encrypted with tweak_keys):
// the number of units done, all n where the step has a kernel for whole units (VAES), else 0.
size_t aes_xts_units(const aes_key_block* data_keys, const aes_key_block* tweak_keys,
                     const uint8_t* in, uint8_t* out, uint64_t first_unit, size_t n,
                     bool decrypt);
size_t aes_xts_units_vaes(const aes_key_block* data_keys, const aes_key_block* tweak_keys,
                          const uint8_t* in, uint8_t* out, uint64_t first_unit, size_t n,
                          bool decrypt);

// The same for each step (aes_xts_blocks picks by the block's step).
void aes_xts_blocks_mbedtls(const aes_key_block* kb, uint8_t t[16], const uint8_t* in,
                            uint8_t* out, size_t n, bool decrypt);
void aes_xts_blocks_aesni(const aes_key_block* kb, uint8_t t[16], const uint8_t* in, uint8_t* out,
                          size_t n, bool decrypt);
void aes_xts_blocks_power(const aes_key_block* kb, uint8_t t[16], const uint8_t* in, uint8_t* out,
                          size_t n, bool decrypt);
void aes_xts_blocks_vaes(const aes_key_block* kb, uint8_t t[16], const uint8_t* in, uint8_t* out,
                         size_t n, bool decrypt);
// Schedules and single blocks of the hardware steps; each only where its step is usable.
void aes_setkey_aesni(aes_key_block* kb, const uint8_t key[32]);
void aes_setkey_power(aes_key_block* kb, const uint8_t key[32]);
void aes_encrypt_block_aesni(const aes_key_block* kb, const uint8_t in[16], uint8_t out[16]);
void aes_encrypt_block_power(const aes_key_block* kb, const uint8_t in[16], uint8_t out[16]);

// The AES-256 key expansion (FIPS-197 5.2) into 15 round keys, with SubWord given by the caller
// (the processor's S-box instruction), so that no S-box table is read with key bytes.
using aes_subword_fn = uint32_t (*)(uint32_t w);
void aes256_expand(const uint8_t key[32], uint8_t rk[240], aes_subword_fn subword);

// Multiplies the 128-bit little-endian tweak by the primitive element (x) of GF(2^128).
inline void xts_mul_alpha(uint8_t t[16]) {
  uint64_t lo = 0, hi = 0;
  for (int i = 7; i >= 0; --i) {
    lo = lo << 8 | t[i];
    hi = hi << 8 | t[8 + i];
  }
  const uint64_t carry = hi >> 63;
  hi = hi << 1 | lo >> 63;
  lo = lo << 1 ^ (0x87 & (0 - carry));
  for (int i = 0; i < 8; ++i) {
    t[i] = static_cast<uint8_t>(lo >> (8 * i));
    t[8 + i] = static_cast<uint8_t>(hi >> (8 * i));
  }
}
