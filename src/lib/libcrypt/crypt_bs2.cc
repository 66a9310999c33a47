// The sector cipher context (see crypt_bs2.h): the algorithm list, the context with its worker
// pool, the key rule of "aes", the split of large buffers over the pool, and XTS over 512-byte
// data units with the unit number as the tweak.
#include "libcrypt/crypt_bs2.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <vector>

#include "libcrypt/internal/crypt_aes.h"
#include "libcrypt/internal/crypt_bs_test_hooks.h"
#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/env/pl_wipe.h"
#include "libpal/os/os_host.h"
#include "libpal/string/str_conv_hex.h"
#include "libpal/string/str_vec.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr const char* kTag = "tag";
constexpr uint32_t kBlocksPerUnit = CIPHER_BS_UNIT / 16;

// What a context's pool_lock points to: its pooled calls take turns on its task slots (which
// show the last call's split). call guards the slots, ctx->tasks; they are a field of the
// header's record, which cannot name this lock, so pool_run is where the rule is kept.
struct ctx_calls {
  qv::mutex call;
};

ctx_calls* calls_of(cipher_bs_ctx* ctx) { return static_cast<ctx_calls*>(ctx->pool_lock); }

// The processors this process may run on (its affinity mask), else every online one: a pool
// with more workers than that only makes its workers take turns on the same processors.
int32_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return std::min<int32_t>(n, os_cpu_count());
  }
  return os_cpu_count();
}

// The process's one pool, one worker per usable processor, started with the first context; a
// start that fails is tried again by the next open.
constinit qv::mutex g_pool_mu;
thread_pool* g_pool GUARDED_BY(g_pool_mu) = nullptr;

thread_pool* process_pool() {
  const qv::lock g(g_pool_mu);
  if (g_pool == nullptr) {
    thread_pool_param param{.count = usable_cpus(), .name = "cipher_thread_pool", .opts = nullptr};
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

// One pooled call. Each slice is run in chunks that whoever comes first claims from its cursor:
// its worker, then the caller and the other workers once their own slice is claimed, so that a
// worker that starts late or is held up holds back at most the chunk it is running. The caller
// and every posted task hold the record; the last to let go frees it, so a task that starts after
// the call ended finds nothing to claim and never touches freed memory.
struct pool_call;

struct pool_slice {
  cipher_bs_task task{};         // the whole slice
  std::atomic<int64_t> next{0};  // bytes of the slice claimed so far
  pool_call* call = nullptr;
};

struct pool_call {
  // Guards no field (left is atomic): it orders the last worker's wake-up against the caller's
  // look at left before it sleeps, so the wake-up cannot fall between the two.
  qv::mutex m;
  std::condition_variable done;
  std::atomic<int64_t> left{0};  // chunks not yet finished (reaches 0 under m on a worker)
  std::atomic<int> refs{1};      // the caller and each posted task
  std::vector<pool_slice> slices;
};

// Bytes claimed at a time: whole units, small beside a slice of a 1 MiB call on a few workers.
constexpr int64_t kChunk = 64 << 10;

int64_t chunks_of(int64_t len) { return (len + kChunk - 1) / kChunk; }

void call_release(pool_call* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

// Claims and runs chunks of s until none is left; the number run here.
int64_t drain(pool_slice* s) {
  int64_t ran = 0;
  for (;;) {
    const int64_t at = s->next.fetch_add(kChunk, std::memory_order_relaxed);
    if (at >= s->task.len) return ran;
    cipher_bs_task piece = s->task;
    piece.offset += at;
    piece.data += at;
    if (piece.src != nullptr) piece.src += at;
    piece.len = std::min(kChunk, s->task.len - at);
    piece.fn(&piece);
    ++ran;
  }
}

// Its own slice first, then what is left of the others; the chunks run here.
int64_t drain_from(pool_call* c, size_t first) {
  int64_t ran = drain(&c->slices[first]);
  for (pool_slice& s : c->slices) ran += drain(&s);
  return ran;
}

// A posted slice on a worker.
void slice_run(void* arg) {
  auto* s = static_cast<pool_slice*>(arg);
  pool_call* c = s->call;
  const int64_t ran = drain_from(c, static_cast<size_t>(s - c->slices.data()));
  if (ran > 0) {
    const qv::lock g(c->m);
    if (c->left.fetch_sub(ran, std::memory_order_release) == ran) c->done.notify_all();
  }
  call_release(c);
}

// How long a caller that found nothing more to claim watches for the end of the chunks still
// running before it sleeps: they end within a chunk's time unless a worker was held up, and a
// sleep and a wake-up of the caller would cost about as much.
constexpr auto kCallSpin = std::chrono::microseconds(100);

// Waits for the chunks the workers run: watches left for kCallSpin, then sleeps on done.
void wait_slices(pool_call* c) {
  const auto spin_end = std::chrono::steady_clock::now() + kCallSpin;
  while (c->left.load(std::memory_order_acquire) != 0 &&
         std::chrono::steady_clock::now() < spin_end) {
    for (int i = 0; i < 32; ++i) thread_pool_relax();
    // A worker held up on this processor gets it.
    sched_yield();
  }
  if (c->left.load(std::memory_order_acquire) == 0) return;
  qv::lock g(c->m);
  if (!c->done.wait_for(g.std_lock(), std::chrono::milliseconds(CIPHER_BS_WAIT_MS),
                        [&] { return c->left.load(std::memory_order_acquire) == 0; })) {
    LOGC(kTag, "thread_pool_wait_idle ret=%d", -2);
  }
}

// The pool split of cipher_bs, from src (NULL: in place) into buf: the caller posts every slice
// but the last, slice i to worker i on every call (so the workers of the last call, still
// watching their queues, take the next one without a wake-up), runs the last itself, helps with
// the others and waits only for chunks that workers are running.
void pool_run(cipher_bs_ctx* ctx, int64_t offset, const uint8_t* src, uint8_t* buf, int64_t len,
              cipher_bs_task_fn task) {
  const qv::lock turn(calls_of(ctx)->call);
  const int64_t workers = ctx->workers;
  const int64_t per = (len / static_cast<int64_t>(CIPHER_BS_UNIT)) / workers;
  for (int64_t i = 0; i < workers; ++i) {
    const int64_t pos = i * per * static_cast<int64_t>(CIPHER_BS_UNIT);
    const int64_t n = i + 1 < workers ? per * static_cast<int64_t>(CIPHER_BS_UNIT) : len - pos;
    ctx->tasks[i] = cipher_bs_task{.offset = offset + pos,
                                   .data = buf + pos,
                                   .len = n,
                                   .ctx = ctx,
                                   .src = src != nullptr ? src + pos : nullptr,
                                   .fn = task};
  }
  pool_call* c = pl_border(static_cast<pool_call*>(nullptr), [&] {
    auto* call = new pool_call;
    call->slices = std::vector<pool_slice>(static_cast<size_t>(workers));
    return call;
  });
  if (c == nullptr) {
    // No record to share with the workers: every slice here.
    for (int64_t i = 0; i < workers; ++i) task(&ctx->tasks[i]);
    return;
  }
  int64_t chunks = 0;
  for (int64_t i = 0; i < workers; ++i) {
    pool_slice& s = c->slices[static_cast<size_t>(i)];
    s.task = ctx->tasks[i];
    s.call = c;
    chunks += chunks_of(s.task.len);
  }
  c->left.store(chunks, std::memory_order_relaxed);
  for (int64_t i = 0; i + 1 < workers; ++i) {
    pool_slice& s = c->slices[static_cast<size_t>(i)];
    if (s.task.len == 0) continue;
    c->refs.fetch_add(1, std::memory_order_relaxed);
    // Not posted: the caller claims it below.
    if (thread_pool_post_to(ctx->pool, static_cast<uint32_t>(i), slice_run, &s) != 0)
      c->refs.fetch_sub(1);
  }
  c->left.fetch_sub(drain_from(c, static_cast<size_t>(workers - 1)), std::memory_order_relaxed);
  wait_slices(c);
  call_release(c);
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

cipher_bs_ctx* cipher_bs_open(const char* alg) { return open_ctx(alg, usable_cpus()); }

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
