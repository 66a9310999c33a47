// RC4 key schedule and keystream.
#include "libpal/utils/rc4.h"

#include <utility>

#include "libpal/basic/pl_check.h"

void pl_rc4_init(pl_rc4_ctx* ctx, const uint8_t* key, size_t keylen) {
  PL_CHK_ASSERT_VOID("pal", keylen >= 1);
  ctx->i = 0;
  ctx->j = 0;
  for (int k = 0; k < 256; ++k) ctx->s[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (size_t k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + ctx->s[k] + key[k % keylen]);
    std::swap(ctx->s[k], ctx->s[j]);
  }
}

void pl_rc4_crypt(pl_rc4_ctx* ctx, const uint8_t* in, uint8_t* out, size_t len) {
  uint8_t i = 0, j = 0;
  uint8_t* s = ctx->s;
  for (size_t k = 0; k < len; ++k) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    out[k] = in[k] ^ s[static_cast<uint8_t>(s[i] + s[j])];
  }
}
