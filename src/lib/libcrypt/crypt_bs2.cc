// The sector cipher context (see crypt_bs2.h): the algorithm list, the context with its worker
// pool, the key rule of "aes", the split of large buffers over the pool, and XTS over 512-byte
// data units with the unit number as the tweak.
#include "libcrypt/crypt_bs2.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "libcrypt/internal/crypt_aes.h"
#include "libcrypt/internal/crypt_bs_test_hooks.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/os/os_host.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/string/str_vec.h"
#include "libpal/tframe/thread_pool.h"
#include "liblog/liblog.h"

namespace {

constexpr const char* kTag = "tag";
constexpr uint32_t kBlocksPerUnit = CIPHER_BS_UNIT / 16;

// What a context's pool_lock points to: its pooled calls take turns (the task slots are the
// context's), and the call waits for its own slices, not for the whole pool, which every other
// context posts to as well.
struct ctx_calls {
  std::mutex call;
  std::mutex m;
  std::condition_variable done;
  int left = 0;  // slices of the current call not yet finished
};

ctx_calls* calls_of(cipher_bs_ctx* ctx) { return static_cast<ctx_calls*>(ctx->pool_lock); }

// The process's one pool, one worker per processor, started with the first context; a start
// that fails is tried again by the next open.
std::mutex g_pool_mu;
thread_pool* g_pool = nullptr;

thread_pool* process_pool() {
  std::scoped_lock g(g_pool_mu);
  if (g_pool == nullptr) {
    thread_pool_param param{.count = os_cpu_count(), .name = "cipher_thread_pool", .opts = nullptr};
    g_pool = thread_pool_init(&param);
    if (g_pool == nullptr) LOGE(kTag, "thread_pool_init failed\n");
  }
  return g_pool;
}

// XTS from in to out (in == out for in place) over the whole blocks of len bytes; the bytes past
// the last whole block are not touched.
void xts_run(const uint8_t* in, uint8_t* out, int64_t len, uint64_t unit, uint32_t first_block,
             const aes_key_block* data_keys, const aes_key_block* tweak_keys, bool decrypt) {
  if (len <= 0) return;
  uint64_t blocks = static_cast<uint64_t>(len) / 16;
  unit += first_block / kBlocksPerUnit;
  uint32_t pos = first_block % kBlocksPerUnit;
  uint8_t t[16];
  if (pos == 0 && blocks >= kBlocksPerUnit) {
    // Whole units at once where the step has a kernel for them.
    const uint64_t units = blocks / kBlocksPerUnit;
    const uint64_t done = aes_xts_units(data_keys, tweak_keys, in, out, unit, units, decrypt);
    in += done * CIPHER_BS_UNIT;
    out += done * CIPHER_BS_UNIT;
    blocks -= done * kBlocksPerUnit;
    unit += done;
  }
  while (blocks > 0) {
    // The tweak: the unit number as a little-endian u64 and eight zero bytes, encrypted with the
    // tweak key, then advanced to the first block's position.
    for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(unit >> (8 * i));
    memset(t + 8, 0, 8);
    aes_encrypt_block(tweak_keys, t, t);
    for (uint32_t i = 0; i < pos; ++i) xts_mul_alpha(t);
    const uint64_t n = std::min<uint64_t>(kBlocksPerUnit - pos, blocks);
    aes_xts_blocks(data_keys, t, in, out, static_cast<size_t>(n), decrypt);
    in += n * 16;
    out += n * 16;
    blocks -= n;
    ++unit;
    pos = 0;
  }
  pl_wipe(t, sizeof t);
}

void task_run(cipher_bs_task* k, bool decrypt) {
  const aes_key_block* keys = k->ctx->keys;
  const uint64_t unit = static_cast<uint64_t>(k->offset) / CIPHER_BS_UNIT;
  xts_run(k->src != nullptr ? k->src : k->data, k->data, k->len, unit, 0, keys, keys, decrypt);
}

// One slice on a worker: the call's task, then the call learns it is done.
void slice_run(void* arg) {
  auto* k = static_cast<cipher_bs_task*>(arg);
  k->fn(k);
  ctx_calls* calls = calls_of(k->ctx);
  std::scoped_lock g(calls->m);
  if (--calls->left == 0) calls->done.notify_all();
}

// The pool split of cipher_bs, from src (NULL: in place) into buf.
void pool_run(cipher_bs_ctx* ctx, int64_t offset, const uint8_t* src, uint8_t* buf, int64_t len,
              cipher_bs_task_fn task) {
  ctx_calls* calls = calls_of(ctx);
  std::scoped_lock turn(calls->call);
  const int64_t workers = ctx->workers;
  const int64_t per = (len / static_cast<int64_t>(CIPHER_BS_UNIT)) / workers;
  for (int64_t i = 0; i < workers; ++i) {
    const int64_t pos = i * per * static_cast<int64_t>(CIPHER_BS_UNIT);
    const int64_t n = i + 1 < workers ? per * static_cast<int64_t>(CIPHER_BS_UNIT) : len - pos;
    cipher_bs_task* k = &ctx->tasks[i];
    *k = cipher_bs_task{.offset = offset + pos,
                        .data = buf + pos,
                        .len = n,
                        .ctx = ctx,
                        .src = src != nullptr ? src + pos : nullptr,
                        .fn = task};
    if (n == 0) continue;
    {
      std::scoped_lock g(calls->m);
      ++calls->left;
    }
    if (thead_ctx_create(ctx->pool, slice_run, k) != 0) {
      // Not posted: it runs here.
      {
        std::scoped_lock g(calls->m);
        --calls->left;
      }
      task(k);
    }
  }
  std::unique_lock g(calls->m);
  if (!calls->done.wait_for(g, std::chrono::milliseconds(CIPHER_BS_WAIT_MS),
                            [&] { return calls->left == 0; })) {
    LOGC(kTag, "thread_pool_wait_idle ret=%d", -2);
  }
}

cipher_bs_ctx* open_ctx(const char* alg, int32_t workers) {
  if (alg == nullptr || strcmp(alg, "aes") != 0) return nullptr;
  auto* ctx = static_cast<cipher_bs_ctx*>(os_malloc0(sizeof(cipher_bs_ctx)));
  if (ctx == nullptr) return nullptr;
  ctx->kind = CIPHER_KIND_AES;
  ctx->workers = workers > 0 ? workers : 1;
  ctx->keys = static_cast<aes_key_block*>(os_malloc0_align(sizeof(aes_key_block), 16));
  ctx->tasks = static_cast<cipher_bs_task*>(
      os_calloc(static_cast<size_t>(ctx->workers), sizeof(cipher_bs_task)));
  ctx->pool_lock = new (std::nothrow) ctx_calls;
  if (ctx->keys == nullptr || ctx->tasks == nullptr || ctx->pool_lock == nullptr) {
    cipher_bs_free(ctx);
    return nullptr;
  }
  ctx->pool = process_pool();
  if (ctx->pool == nullptr) {
    cipher_bs_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

str_vector* cipher_bs_list() {
  str_vector* v = str_vector_new(STR_VEC_F_OWN);
  if (v != nullptr && str_vector_push_back(v, "aes") != 0) {
    str_vector_free(v);
    return nullptr;
  }
  return v;
}

cipher_bs_ctx* cipher_bs_open(const char* alg) { return open_ctx(alg, os_cpu_count()); }

cipher_bs_ctx* cipher_bs_open_workers(const char* alg, int32_t workers) {
  return open_ctx(alg, workers);
}

int cipher_bs_set_key(cipher_bs_ctx* ctx, uint8_t key[CIPHER_BS_KEY_BUF]) {
  int r = -1;
  if (ctx->kind == CIPHER_KIND_AES) r = aes_key_block_set(ctx->keys, key);
  pl_wipe(key, CIPHER_BS_KEY_BUF);
  return r;
}

int64_t cipher_bs_key_from_hex(const char* hex, uint8_t key[CIPHER_BS_KEY_BUF]) {
  pl_wipe(key, CIPHER_BS_KEY_BUF);
  if (hex == nullptr || hex[0] == '\0') return -1;
  const int64_t n = str_hex_decode_bin(hex, 0, key, CIPHER_BS_KEY_BUF);
  if (n <= 0) {
    pl_wipe(key, CIPHER_BS_KEY_BUF);
    return -1;
  }
  if (n != 32)
    LOGW(kTag,
         "aes key of %lld bytes: the volume key is 32 bytes (shorter keys are padded with zero "
         "bytes, bytes past 32 are not used)\n",
         static_cast<long long>(n));
  return n;
}

void cipher_bs_encrypt_task(void* task) { task_run(static_cast<cipher_bs_task*>(task), false); }

void cipher_bs_decrypt_task(void* task) { task_run(static_cast<cipher_bs_task*>(task), true); }

void cipher_bs(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, int64_t len,
               cipher_bs_task_fn task) {
  pool_run(ctx, offset, nullptr, buf, len, task);
}

void cipher_bs_encrypt(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, int64_t len) {
  if (len > static_cast<int64_t>(CIPHER_BS_POOL_MIN)) {
    pool_run(ctx, offset, nullptr, buf, len, cipher_bs_encrypt_task);
    return;
  }
  cipher_xts_encrypt(buf, len, static_cast<uint64_t>(offset) / CIPHER_BS_UNIT, 0, ctx->keys,
                     ctx->keys, ctx->kind);
}

void cipher_bs_decrypt(cipher_bs_ctx* ctx, int64_t offset, uint8_t* buf, int64_t len) {
  if (len > static_cast<int64_t>(CIPHER_BS_POOL_MIN)) {
    pool_run(ctx, offset, nullptr, buf, len, cipher_bs_decrypt_task);
    return;
  }
  cipher_xts_decrypt(buf, len, static_cast<uint64_t>(offset) / CIPHER_BS_UNIT, 0, ctx->keys,
                     ctx->keys, ctx->kind);
}

void cipher_bs_encrypt_to(cipher_bs_ctx* ctx, int64_t offset, const uint8_t* src, uint8_t* dst,
                          int64_t len) {
  if (len <= 0) return;
  const int64_t whole = len & ~int64_t{15};
  if (whole < len) memcpy(dst + whole, src + whole, static_cast<size_t>(len - whole));
  if (ctx->kind != CIPHER_KIND_AES) {
    memcpy(dst, src, static_cast<size_t>(whole));
    return;
  }
  if (len > static_cast<int64_t>(CIPHER_BS_POOL_MIN)) {
    pool_run(ctx, offset, src, dst, len, cipher_bs_encrypt_task);
    return;
  }
  xts_run(src, dst, len, static_cast<uint64_t>(offset) / CIPHER_BS_UNIT, 0, ctx->keys, ctx->keys,
          false);
}

void cipher_bs_free(cipher_bs_ctx* ctx) {
  if (ctx == nullptr) return;
  // The pool is the process's: it stays for the next context.
  os_free(ctx->tasks);
  if (ctx->keys != nullptr) {
    aes_key_block_clear(ctx->keys);
    os_free_align(ctx->keys);
  }
  delete calls_of(ctx);
  os_free(ctx);
}

void cipher_xts_encrypt(uint8_t* buf, int64_t len, uint64_t first_unit, uint32_t first_block,
                        const aes_key_block* data_keys, const aes_key_block* tweak_keys,
                        int32_t kind) {
  if (kind != CIPHER_KIND_AES) return;
  xts_run(buf, buf, len, first_unit, first_block, data_keys, tweak_keys, false);
}

void cipher_xts_decrypt(uint8_t* buf, int64_t len, uint64_t first_unit, uint32_t first_block,
                        const aes_key_block* data_keys, const aes_key_block* tweak_keys,
                        int32_t kind) {
  if (kind != CIPHER_KIND_AES) return;
  xts_run(buf, buf, len, first_unit, first_block, data_keys, tweak_keys, true);
}
