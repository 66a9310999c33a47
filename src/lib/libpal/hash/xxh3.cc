// XXH3-128 over the xxHash library. The state is the library's own record, allocated here through
// the system's heap (64-byte aligned, as the library requires) with a flag beside it that marks a
// state spoiled by a failed restore.
//
// A saved state is the 576 state bytes in hex. Such a text comes from clients, so a restore never
// copies it wholesale: the record also holds the library's pointer to its secret and the sizes
// that bound its buffer walks. Only the running data is taken over into a freshly reset state,
// after checking that it is what an unseeded, default-secret hash could have produced. For the
// same reason the pointer is written as zeros when a state is saved, so no process address ever
// leaves the daemon.
#define XXH_STATIC_LINKING_ONLY
#include "libpal/hash/xxh3.h"

#include <xxhash.h>
#ifdef QV_HAVE_XXH_DISPATCH
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxh_x86dispatch.h>
#endif

#include <cstddef>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_conv_hex.h"

struct pl_xxh3_128_ctx {
  XXH3_state_t state;
  bool spoiled;
};

namespace {

constexpr size_t kStateBytes = 576;
static_assert(sizeof(XXH3_state_t) == kStateBytes, "the saved-state text is 576 state bytes");

// The library's block geometry for its default secret: 192 secret bytes, 64-byte stripes, eight
// secret bytes consumed per stripe.
constexpr size_t kSecretLimit = XXH3_SECRET_DEFAULT_SIZE - 64;
constexpr size_t kStripesPerBlock = kSecretLimit / 8;

// The library's bulk loops. Where it was built with a run-time choice of vector unit, its
// dispatching entry points run the widest one the processor has; they keep the same state record
// and give the same results as the plain ones, which are compiled for the oldest processor.
void absorb(XXH3_state_t* state, const void* data, size_t len) {
#ifdef QV_HAVE_XXH_DISPATCH
  (void)XXH3_128bits_update_dispatch(state, data, len);
#else
  (void)XXH3_128bits_update(state, data, len);
#endif
}

XXH128_hash_t one_shot(const void* data, size_t len) {
#ifdef QV_HAVE_XXH_DISPATCH
  return XXH3_128bits_dispatch(data, len);
#else
  return XXH3_128bits(data, len);
#endif
}

void reset(pl_xxh3_128_ctx* ctx) {
  std::memset(&ctx->state, 0, sizeof ctx->state);
  (void)XXH3_128bits_reset(&ctx->state);
  ctx->spoiled = false;
}

// A decoded state is plausible when it describes an unseeded, default-secret hash whose buffer
// and stripe counters are inside their bounds and agree with its total length.
bool plausible(const XXH3_state_t& s) {
  if (s.useSeed != 0 || s.seed != 0) return false;
  if (s.secretLimit != kSecretLimit || s.nbStripesPerBlock != kStripesPerBlock) return false;
  if (s.bufferedSize > XXH3_INTERNALBUFFER_SIZE || s.nbStripesSoFar >= kStripesPerBlock)
    return false;
  if (s.bufferedSize > s.totalLen) return false;
  // Until the buffer first overflows, everything hashed is still in it.
  if (s.totalLen <= XXH3_INTERNALBUFFER_SIZE &&
      (s.bufferedSize != s.totalLen || s.nbStripesSoFar != 0))
    return false;
  if (s.totalLen > XXH3_INTERNALBUFFER_SIZE && s.bufferedSize == 0) return false;
  return true;
}

}  // namespace

pl_xxh3_128_ctx* pl_xxh3_128_new() {
  void* mem = os_malloc_align(sizeof(pl_xxh3_128_ctx), 64);
  if (mem == nullptr) return nullptr;
  auto* ctx = static_cast<pl_xxh3_128_ctx*>(mem);
  reset(ctx);
  return ctx;
}

void pl_xxh3_128_free(pl_xxh3_128_ctx* ctx) {
  os_free_align(ctx);
}

void pl_xxh3_128_update(pl_xxh3_128_ctx* ctx, const void* data, size_t len) {
  if (ctx == nullptr || ctx->spoiled || len == 0) return;
  absorb(&ctx->state, data, len);
}

int pl_xxh3_128_final(pl_xxh3_128_ctx* ctx, uint8_t* out) {
  if (ctx == nullptr || ctx->spoiled) {
    std::memset(out, 0, PL_XXH3_128_DIGEST_LEN);
    LOGE("pal", "xxh3 state invalid after a failed restore\n");
    return -1;
  }
  XXH128_canonical_t canon;
  XXH128_canonicalFromHash(&canon, XXH3_128bits_digest(&ctx->state));
  std::memcpy(out, canon.digest, PL_XXH3_128_DIGEST_LEN);
  return 0;
}

int pl_xxh3_128_get_ctx(const pl_xxh3_128_ctx* ctx, char* text, size_t size) {
  if (ctx == nullptr || ctx->spoiled) {
    if (text != nullptr && size > 0) text[0] = '\0';
    return -1;
  }
  XXH3_state_t copy;
  std::memcpy(&copy, &ctx->state, sizeof copy);
  copy.extSecret = nullptr;
  if (str_bin_encode_hex(&copy, kStateBytes, text, size) < 0) {
    LOGE("pal", "str_bin_encode_hex failed\n");
    if (text != nullptr && size > 0) text[0] = '\0';
    return -1;
  }
  return 0;
}

int pl_xxh3_128_set_ctx(pl_xxh3_128_ctx* ctx, const char* text) {
  if (ctx == nullptr) return -1;
  alignas(64) XXH3_state_t in;
  if (text == nullptr || std::strlen(text) != 2 * kStateBytes ||
      str_hex_decode_bin(text, 0, &in, sizeof in) != static_cast<int64_t>(kStateBytes)) {
    LOGE("pal", "str_hex_decode_bin failed\n");
    ctx->spoiled = true;
    return -1;
  }
  if (!plausible(in)) {
    LOGE("pal", "xxh3 saved state rejected\n");
    ctx->spoiled = true;
    return -1;
  }
  reset(ctx);
  XXH3_state_t& s = ctx->state;
  std::memcpy(s.acc, in.acc, sizeof s.acc);
  std::memcpy(s.buffer, in.buffer, sizeof s.buffer);
  s.bufferedSize = in.bufferedSize;
  s.nbStripesSoFar = in.nbStripesSoFar;
  s.totalLen = in.totalLen;
  return 0;
}

void pl_xxh3_128_sum(const void* data, size_t len, uint8_t* out) {
  XXH128_canonical_t canon;
  XXH128_canonicalFromHash(&canon, one_shot(data, len));
  std::memcpy(out, canon.digest, PL_XXH3_128_DIGEST_LEN);
}
