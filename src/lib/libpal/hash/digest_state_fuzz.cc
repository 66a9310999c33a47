// Fuzz target for the saved-state restores: the text comes from clients resuming a hashing job.
// Every family restores the same text; whatever is accepted must then absorb more data and give a
// digest without touching memory outside the context.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"

namespace {

const uint8_t kMore[300] = {1, 2, 3};

template <typename Ctx>
void exercise(void (*init)(Ctx*), int (*set)(Ctx*, const char*),
              void (*update)(Ctx*, const void*, size_t), void (*final)(Ctx*, uint8_t*),
              const char* text) {
  Ctx ctx;
  init(&ctx);
  if (set(&ctx, text) != 0) return;
  update(&ctx, kMore, 1);
  update(&ctx, kMore, sizeof kMore);
  uint8_t out[64];
  final(&ctx, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an inner NUL
  const char* t = text.c_str();
  exercise(pl_md5_init, pl_md5_set_ctx, pl_md5_update, pl_md5_final, t);
  exercise(pl_sha1_init, pl_sha1_set_ctx, pl_sha1_update, pl_sha1_final, t);
  exercise(pl_sha256_init, pl_sha256_set_ctx, pl_sha256_update, pl_sha256_final, t);
  exercise(pl_sha512_init, pl_sha512_set_ctx, pl_sha512_update, pl_sha512_final, t);
  exercise(pl_sm3_init, pl_sm3_set_ctx, pl_sm3_update, pl_sm3_final, t);

  pl_xxh3_128_ctx* x = pl_xxh3_128_new();
  if (x != nullptr) {
    (void)pl_xxh3_128_set_ctx(x, t);
    pl_xxh3_128_update(x, kMore, sizeof kMore);
    uint8_t out[16];
    (void)pl_xxh3_128_final(x, out);
    pl_xxh3_128_free(x);
  }
  return 0;
}
