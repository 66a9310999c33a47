// The AES-256 key expansion over the S-box step its caller gives: the processor-specific key
// set-ups (crypt_aes_x86.cc, crypt_aes_ppc.cc) build their round keys with it.
#include "libcrypt/internal/crypt_aes.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/env/pl_wipe.h"

void aes256_expand(const uint8_t key[32], uint8_t rk[240], aes_subword_fn subword) {
  // Words are read little-endian, so byte 0 of a word is its low byte: RotWord is a right
  // rotation by 8 and Rcon goes into the low byte.
  uint32_t w[60];
  for (int i = 0; i < 8; ++i) w[i] = pl_load_le32(key + 4 * i);
  uint32_t rcon = 1;
  for (int i = 8; i < 60; ++i) {
    uint32_t t = w[i - 1];
    if (i % 8 == 0) {
      t = subword((t >> 8) | (t << 24)) ^ rcon;
      rcon <<= 1;
    } else if (i % 8 == 4) {
      t = subword(t);
    }
    w[i] = w[i - 8] ^ t;
  }
  for (int i = 0; i < 60; ++i) pl_store_le32(rk + 4 * i, w[i]);
  pl_wipe(w, sizeof w);
}
