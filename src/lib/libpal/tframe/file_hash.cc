// Hashing jobs: set-up, the two chunk loops (a ring of blocks with the worker "hash_cal", or one
// pool task per block), saved-state lines, per-block lines and final results.
#include "libpal/tframe/file_hash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/hash/crc.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mem_add.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_vec.h"
#include "libpal/tframe/file_reader.h"
#include "libpal/tframe/internal/file_job_hook.h"
#include "libpal/tframe/internal/file_job_parts.h"
#include "libpal/tframe/thread_pool.h"

namespace {

constexpr int kPerBlock = 6;
constexpr uint32_t kRunningBits = FILE_HASH_CRC32C | FILE_HASH_MD5 | FILE_HASH_SHA1 |
                                  FILE_HASH_SHA256 | FILE_HASH_SHA512 | FILE_HASH_SM3 |
                                  FILE_HASH_XXH3;

// The per-block algorithms in line order.
struct per_block_algo {
  uint32_t bit;
  const char* name;
  int32_t len;
  void (*sum)(const void*, size_t, uint8_t*);
};
constexpr per_block_algo kPerBlockAlgos[kPerBlock] = {
    {FILE_HASH_PMD5, "pmd5", 16, pl_md5_sum},
    {FILE_HASH_PSHA1, "psha1", 20, pl_sha1_sum},
    {FILE_HASH_PSHA256, "psha256", 32, pl_sha256_sum},
    {FILE_HASH_PSHA512, "psha512", 64, pl_sha512_sum},
    {FILE_HASH_PSM3, "psm3", 32, pl_sm3_sum},
    {FILE_HASH_PXXH3, "pxxh3", 16, pl_xxh3_128_sum},
};

// Names in the order of file_hash_flag_str.
struct flag_name {
  uint32_t bit;
  const char* name;
};
constexpr flag_name kFlagNames[] = {
    {FILE_HASH_CRC32C, "crc32c"}, {FILE_HASH_MD5, "md5"},       {FILE_HASH_SHA1, "sha1"},
    {FILE_HASH_SHA256, "sha256"}, {FILE_HASH_SHA512, "sha512"}, {FILE_HASH_SM3, "sm3"},
    {FILE_HASH_XXH3, "xxh3"},     {FILE_HASH_PMD5, "pmd5"},     {FILE_HASH_PSHA1, "psha1"},
    {FILE_HASH_PSHA256, "psha256"}, {FILE_HASH_PSHA512, "psha512"}, {FILE_HASH_PSM3, "psm3"},
    {FILE_HASH_PXXH3, "pxxh3"},
};

constexpr size_t kStateMax = 4096;

// Bytes of blocks between the caller and the worker "hash_cal" in single-thread mode.
constexpr uint64_t kRingBytes = 8u << 20;

// Digests that run about as fast as the copy that reads the data. A job of only these is hashed
// by the caller itself, piece by piece as it reads, while each piece is still in the processor's
// cache: handed to the worker, a block would be read again out of another processor's cache,
// which costs more than hashing it.
constexpr uint32_t kCopySpeedBits = FILE_HASH_CRC32C | FILE_HASH_XXH3;
// The piece such a job reads and hashes at a time, well inside a processor's own cache; its
// read-ahead buffer is two pieces, so whole pieces are read straight into the piece buffer.
constexpr uint32_t kPieceBytes = 256u << 10;

bool caller_hashes(uint32_t flags) { return (flags & ~kCopySpeedBits) == 0; }

}  // namespace

std::atomic<file_job_block_fn> file_job_block_hook{nullptr};

// The blocks between the caller and the worker "hash_cal": a ring of slots that the caller
// fills in order and the worker hashes in order, each slot carrying its length and its number
// within the chunk. A few slots keep both threads busy; being few, they are still in the
// processor's cache when the caller's copy lands in them and when the worker reads them, where
// a block array of a whole chunk would go out to memory twice.
struct hash_ring {
  qv::mutex mu;
  std::condition_variable filled;   // the worker waits for a committed slot
  std::condition_variable drained;  // the caller waits for a free slot or an empty ring
  // A slot's bytes belong to the caller from ring_acquire to ring_commit and to the worker from
  // then until it counts the slot hashed: they move with head and tail, not under the lock.
  uint8_t* data = nullptr;  // slots * block_size bytes
  uint64_t* lens PT_GUARDED_BY(mu) = nullptr;
  uint64_t* idxs PT_GUARDED_BY(mu) = nullptr;
  uint64_t slots = 0;
  uint64_t block_size = 0;
  uint64_t head GUARDED_BY(mu) = 0;  // slots committed since the start
  uint64_t tail GUARDED_BY(mu) = 0;  // slots hashed since the start

  // Arrays that could not be had stay NULL.
  hash_ring(uint64_t n, uint64_t bs) : slots(n), block_size(bs) {
    data = static_cast<uint8_t*>(os_malloc(slots * block_size));
    lens = static_cast<uint64_t*>(os_malloc(slots * sizeof(uint64_t)));
    idxs = static_cast<uint64_t*>(os_malloc(slots * sizeof(uint64_t)));
  }
  // True when every array was had.
  bool whole() const { return data != nullptr && lens != nullptr && idxs != nullptr; }
  ~hash_ring() {
    os_free(data);
    os_free(lens);
    os_free(idxs);
  }
};

struct file_hash {
  uint32_t flags;
  file_job_src src;
  pl_errp* errp;
  uint32_t block_size;
  uint32_t block_count;
  uint64_t max_len;  // chunk capacity
  char* saved;       // copy of the saved lines, or NULL
  uint8_t pool_mode;
  uint32_t timeout_ms;
  mem_add* padd[kPerBlock];
  uint32_t crc32c;
  pl_md5_ctx md5;
  pl_sha1_ctx sha1;
  pl_sha256_ctx sha256;
  pl_sha512_ctx sha512;
  pl_sm3_ctx sm3;
  pl_xxh3_128_ctx* xxh3;
  os_thread_opts opts;
  const os_thread_opts* opts_ptr;
  file_reader* reader;
  hash_ring* ring;  // single-thread mode
  mbuf2* mb2;
  uint8_t pool_is_callers;
  thread_pool* pool;
  os_thread* worker;
  std::atomic<uint8_t> stop;
  uint8_t* direct;        // one block when no ring could be made, or the caller's piece
  uint8_t ready;          // set-up done
  uint8_t state_only;     // unsized, with the digest state set up by empty chunks
  uint8_t failed;         // a chunk failed: no state or result until reopened
  std::atomic<int32_t> pool_err;  // a pool task's failure
  // Holds on the job: the caller's (from open to close) and the worker's (while it runs). A
  // worker that outlives the close's wait is let go, so the last hold frees the job and
  // everything the worker hashes into.
  std::atomic<int32_t> refs;
};

namespace {

void job_release(file_hash* h);

// The state text of one algorithm from saved lines: the rest of the first line that starts with
// "name ". Empty when there is none.
std::string_view saved_line(const char* saved, const char* name) {
  if (saved == nullptr) return {};
  std::string_view all(saved);
  const size_t nlen = strlen(name);
  while (!all.empty()) {
    const size_t eol = all.find('\n');
    std::string_view line = all.substr(0, eol);
    if (line.size() > nlen && line.compare(0, nlen, name) == 0 && line[nlen] == ' ') {
      line.remove_prefix(nlen + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line.substr(0, kStateMax);
    }
    if (eol == std::string_view::npos) break;
    all.remove_prefix(eol + 1);
  }
  return {};
}

// Reads "%08x"-style CRC-32C state: 1 to 8 hex digits. -1 otherwise.
int parse_crc(std::string_view s, uint32_t* out) {
  if (s.empty() || s.size() > 8) return -1;
  uint32_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return 0;
}

// Restores (or, with an empty line, starts) each running algorithm. 0, or -1 at the first line
// that does not restore.
int restore_running(file_hash* h, const char* saved) {
  char buf[kStateMax + 1];
  auto line = [&](const char* name) -> const char* {
    std::string_view s = saved_line(saved, name);
    if (!s.empty()) memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    return buf;
  };
  const uint32_t f = h->flags;
  if (f & FILE_HASH_CRC32C) {
    const char* s = line("crc32c");
    h->crc32c = 0;
    if (*s != '\0' && parse_crc(s, &h->crc32c) != 0) return -1;
  }
  if (f & FILE_HASH_MD5) {
    const char* s = line("md5");
    pl_md5_init(&h->md5);
    if (*s != '\0' && pl_md5_set_ctx(&h->md5, s) != 0) {
      LOGE("pal", "pl_md5_set_ctx [%s] failed\n", s);
      return -1;
    }
  }
  if (f & FILE_HASH_SHA1) {
    const char* s = line("sha1");
    pl_sha1_init(&h->sha1);
    if (*s != '\0' && pl_sha1_set_ctx(&h->sha1, s) != 0) return -1;
  }
  if (f & FILE_HASH_SHA256) {
    const char* s = line("sha256");
    pl_sha256_init(&h->sha256);
    if (*s != '\0' && pl_sha256_set_ctx(&h->sha256, s) != 0) return -1;
  }
  if (f & FILE_HASH_SHA512) {
    const char* s = line("sha512");
    pl_sha512_init(&h->sha512);
    if (*s != '\0' && pl_sha512_set_ctx(&h->sha512, s) != 0) return -1;
  }
  if (f & FILE_HASH_SM3) {
    const char* s = line("sm3");
    pl_sm3_init(&h->sm3);
    if (*s != '\0' && pl_sm3_set_ctx(&h->sm3, s) != 0) return -1;
  }
  if (f & FILE_HASH_XXH3) {
    const char* s = line("xxh3");
    pl_xxh3_128_free(h->xxh3);
    h->xxh3 = pl_xxh3_128_new();
    if (h->xxh3 == nullptr) return -1;
    if (*s != '\0' && pl_xxh3_128_set_ctx(h->xxh3, s) != 0) return -1;
  }
  return 0;
}

int restore_per_block(file_hash* h, const char* saved) {
  char buf[kStateMax + 1];
  for (int i = 0; i < kPerBlock; ++i) {
    if (h->padd[i] == nullptr) continue;
    mem_add_reset(h->padd[i]);
    std::string_view s = saved_line(saved, kPerBlockAlgos[i].name);
    if (s.empty()) continue;
    memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    if (mem_add_set_sum(h->padd[i], buf) != 0) return -1;
  }
  return 0;
}

// One block into every algorithm of the job; idx is the block's number within the chunk.
void hash_update(file_hash* h, const uint8_t* data, size_t len, uint64_t idx) {
  file_job_block_seen();
  const uint32_t f = h->flags;
  if (f & FILE_HASH_CRC32C) h->crc32c = hash_crc32c(data, len, h->crc32c);
  if (f & FILE_HASH_MD5) pl_md5_update(&h->md5, data, len);
  if (f & FILE_HASH_SHA1) pl_sha1_update(&h->sha1, data, len);
  if (f & FILE_HASH_SHA256) pl_sha256_update(&h->sha256, data, len);
  if (f & FILE_HASH_SHA512) pl_sha512_update(&h->sha512, data, len);
  if (f & FILE_HASH_SM3) pl_sm3_update(&h->sm3, data, len);
  if (f & FILE_HASH_XXH3) pl_xxh3_128_update(h->xxh3, data, len);
  for (int i = 0; i < kPerBlock; ++i) {
    if (h->padd[i] == nullptr) continue;
    uint8_t d[64];
    kPerBlockAlgos[i].sum(data, len, d);
    mem_add_buf(h->padd[i], d, static_cast<int32_t>(idx));
  }
}

// The worker "hash_cal": hashes committed blocks in order until its stop flag is set. A short
// block does not end the worker: a caller may feed chunks of any length.
long hash_worker(void* arg) {
  auto* h = static_cast<file_hash*>(arg);
  hash_ring* r = h->ring;
  LOGV("pal", "==>\n");
  while (!h->stop.load() && !os_thread_should_stop()) {
    uint64_t slot = 0;
    uint64_t len = 0;
    uint64_t idx = 0;
    {
      qv::lock lk(r->mu);
      if (!r->filled.wait_for(lk.std_lock(), std::chrono::milliseconds(1), [&] {
            r->mu.assert_held();
            return r->tail < r->head;
          })) {
        continue;
      }
      slot = r->tail % r->slots;
      len = r->lens[slot];
      idx = r->idxs[slot];
    }
    hash_update(h, r->data + slot * r->block_size, len, idx);
    {
      qv::lock lk(r->mu);
      ++r->tail;
    }
    r->drained.notify_one();
  }
  LOGV("pal", "<==\n");
  job_release(h);
  return 0;
}

// A ring of min(blocks per chunk, max(2, about 8 MiB)) slots; NULL without memory.
hash_ring* ring_new(uint64_t chunk, uint64_t block_size) {
  const uint64_t blocks = (chunk + block_size - 1) / block_size;
  const uint64_t slots = std::min(blocks, std::max<uint64_t>(2, kRingBytes / block_size));
  auto* r = pl_border(static_cast<hash_ring*>(nullptr),
                      [&] { return new hash_ring(slots, block_size); });
  if (r != nullptr && !r->whole()) {
    delete r;
    return nullptr;
  }
  return r;
}

std::chrono::steady_clock::time_point deadline_after(uint32_t ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// The caller's next slot, waiting up to timeout_ms for the worker to free one; NULL on time-out.
uint8_t* ring_acquire(hash_ring* r, uint32_t timeout_ms) {
  qv::lock lk(r->mu);
  auto has_room = [&] {
    r->mu.assert_held();
    return r->head - r->tail < r->slots;
  };
  if (!has_room() && !r->drained.wait_until(lk.std_lock(), deadline_after(timeout_ms), has_room)) {
    return nullptr;
  }
  return r->data + (r->head % r->slots) * r->block_size;
}

// Hands the slot from ring_acquire to the worker.
void ring_commit(hash_ring* r, uint64_t len, uint64_t idx) {
  {
    qv::lock lk(r->mu);
    const uint64_t slot = r->head % r->slots;
    r->lens[slot] = len;
    r->idxs[slot] = idx;
    ++r->head;
  }
  r->filled.notify_one();
}

// Waits up to timeout_ms for the worker to hash every committed slot.
bool ring_wait_empty(hash_ring* r, uint32_t timeout_ms) {
  qv::lock lk(r->mu);
  return r->drained.wait_until(lk.std_lock(), deadline_after(timeout_ms), [&] {
    r->mu.assert_held();
    return r->tail == r->head;
  });
}

// Stops what works for the job: waits for its pool tasks, stops a pool of its own, and stops the
// worker, which is let go (still holding the job) when it does not end within 1000 ms.
void stop_env(file_hash* h) {
  if (h->pool != nullptr) {
    // Tasks hold the block array and the accumulators: let them end before anything goes.
    (void)thread_pool_wait_idle(h->pool, -1);
    if (!h->pool_is_callers) thread_ctx_exit(h->pool);
    h->pool = nullptr;
  }
  if (h->worker != nullptr) {
    h->stop.store(1);
    (void)os_thread_wait_kill_exit(h->worker, 1000, nullptr);
    h->worker = nullptr;
  }
}

// Frees the digest state and the blocks; nothing may work for the job any more.
void free_env(file_hash* h) {
  mbuf2_exit(h->mb2);
  h->mb2 = nullptr;
  delete h->ring;
  h->ring = nullptr;
  os_free(h->direct);
  h->direct = nullptr;
  for (auto*& a : h->padd) {
    mem_add_exit(a);
    a = nullptr;
  }
  pl_xxh3_128_free(h->xxh3);
  h->xxh3 = nullptr;
}

// Lets go of one hold on the job; the last one frees it.
void job_release(file_hash* h) {
  if (h->refs.fetch_sub(1) != 1) return;
  free_env(h);
  file_reader_free(h->reader);
  os_free(h->saved);
  os_free(h);
}

// Set-up of the digest state: the running digests and the per-block accumulators with room for
// the records of one chunk (one record while the job is not sized). 0, or a status code (errp
// filled).
int init_state(file_hash* h) {
  const uint64_t records = std::max<uint64_t>(1, (h->max_len + h->block_size - 1) / h->block_size);
  if (restore_running(h, h->saved) != 0) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "saved state does not restore");
    return VERR_INVALID_PARAMETER;
  }
  if (h->flags & kRunningBits) h->pool_mode = 0;
  for (int i = 0; i < kPerBlock; ++i) {
    if (!(h->flags & kPerBlockAlgos[i].bit)) continue;
    h->padd[i] = mem_add_malloc(kPerBlockAlgos[i].len, static_cast<int32_t>(records), nullptr);
    if (h->padd[i] == nullptr) {
      ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
      return VERR_NO_MEMORY;
    }
  }
  if (restore_per_block(h, h->saved) != 0) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "saved state does not restore");
    return VERR_INVALID_PARAMETER;
  }
  return 0;
}

// Set-up of the digest state and the block array for the chunk capacity. 0, or a status code
// (errp filled).
int init_env(file_hash* h) {
  if (const int rc = init_state(h); rc != 0) return rc;
  if (h->pool_mode) {
    if (h->pool == nullptr) {
      thread_pool_param p{0, "phash_thread_pool", h->opts_ptr};
      h->pool = thread_pool_init(&p);
      if (h->pool == nullptr) {
        LOGE("pal", "thread_pool_init failed\n");
        ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
        return VERR_NO_MEMORY;
      }
    }
    h->mb2 = mbuf2_init(h->max_len, h->block_size);
    if (h->mb2 == nullptr) {
      LOGE("pal", "mbuf_init(len=%d) failed\n", static_cast<int>(h->max_len));
      ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
      return VERR_NO_MEMORY;
    }
    return 0;
  }
  if (caller_hashes(h->flags)) {
    h->direct = static_cast<uint8_t*>(os_malloc(kPieceBytes));
    if (h->direct == nullptr) {
      ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
      return VERR_NO_MEMORY;
    }
    return 0;
  }
  h->ring = ring_new(h->max_len, h->block_size);
  if (h->ring == nullptr) {
    LOGE("pal", "mbuf_init(len=%d) failed\n", static_cast<int>(h->max_len));
    h->direct = static_cast<uint8_t*>(os_malloc(h->block_size));
    if (h->direct == nullptr) {
      ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
      return VERR_NO_MEMORY;
    }
    return 0;
  }
  // Without a worker every chunk times out (the job then fails), as the block array is never
  // drained.
  h->refs.fetch_add(1);
  h->worker = os_thread_init2("hash_cal", hash_worker, h, 0, nullptr);
  if (h->worker == nullptr) h->refs.fetch_sub(1);
  return 0;
}

// Fills errp after a failed read (n < 0) or a read of 0 bytes inside the range.
void read_failed(file_hash* h, int64_t n) { file_job_read_failed(h->src, n, h->errp); }

// A chunk of a job the caller hashes itself (caller_hashes): piece by piece, each hashed as soon
// as it is read. The chunk ends at the object's end as it does in blocks (cal_loop): a short
// block ends it, and a block with nothing to read fails it, so an end on a block boundary
// inside the range fails the chunk here too.
int cal_pieces(file_hash* h, int64_t off, uint32_t len) {
  uint64_t done = 0;
  while (done < len) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, len - done));
    const int64_t n = file_reader_read(h->reader, h->direct, want, off + static_cast<int64_t>(done));
    if (n < 0) {
      read_failed(h, n);
      return -1;
    }
    if (n > 0) hash_update(h, h->direct, static_cast<size_t>(n), 0);
    done += static_cast<uint64_t>(n);
    if (static_cast<uint32_t>(n) < want) {
      if (done % h->block_size != 0) break;
      read_failed(h, 0);
      return -1;
    }
  }
  return 0;
}

int cal_loop(file_hash* h, int64_t off, uint32_t len) {
  if (caller_hashes(h->flags)) return cal_pieces(h, off, len);
  hash_ring* r = h->ring;
  uint64_t done = 0;
  uint64_t idx = 0;
  while (done < len) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(h->block_size, len - done));
    uint8_t* block = r != nullptr ? ring_acquire(r, h->timeout_ms) : h->direct;
    if (block == nullptr) {  // a worker that fell behind by the time-out, or never started
      ERRP_SET(h->errp, VERR_TIMEOUT, nullptr);
      return -1;
    }
    const int64_t n = file_reader_read(h->reader, block, want, off + static_cast<int64_t>(done));
    if (n <= 0) {
      read_failed(h, n);
      // The worker may still hash earlier blocks of this chunk: let it finish with them.
      if (r != nullptr) (void)ring_wait_empty(r, h->timeout_ms);
      return -1;
    }
    if (r != nullptr) {
      ring_commit(r, static_cast<uint64_t>(n), idx);
    } else {
      hash_update(h, block, static_cast<size_t>(n), idx);
    }
    ++idx;
    done += static_cast<uint64_t>(n);
    if (static_cast<uint32_t>(n) < h->block_size) break;
  }
  if (r == nullptr) return 0;
  if (!ring_wait_empty(r, h->timeout_ms)) {
    ERRP_SET(h->errp, VERR_TIMEOUT, nullptr);
    return -1;
  }
  if (h->stop.load()) return -1;
  return 0;
}

void pool_task(void* arg) {
  auto* b = static_cast<mbuf2_block*>(arg);
  auto* h = static_cast<file_hash*>(b->user);
  hash_update(h, b->data, b->len, b->idx);
}

int64_t reader_read(void* reader, void* buf, size_t len, int64_t off) {
  return file_reader_read(static_cast<file_reader*>(reader), buf, len, off);
}

int cal_pool(file_hash* h, int64_t off, uint32_t len) {
  if (thread_pool_pending(h->pool) != 0) {
    LOGE("pal", "thread_pool must empty");
    ERRP_SET(h->errp, VERR_GENERAL_FAILURE, "thread_pool must empty");
    return -1;
  }
  return file_job_pool_cal({.src = &h->src,
                            .read = reader_read,
                            .read_ctx = h->reader,
                            .blocks = h->mb2,
                            .pool = h->pool,
                            .task = pool_task,
                            .user = h,
                            .block_size = h->block_size,
                            .timeout_ms = h->timeout_ms,
                            .no_block_text = "mbuf2_get_block failed",
                            .timeout_log = nullptr,
                            .errp = h->errp},
                           off, len);
}

// Waits up to the job's time-out for what may still hash for a failed job (the worker's committed
// blocks, the pool's tasks) to end, so that the caller may change the digest state. A job that is
// not failed has nothing outstanding: every chunk that succeeds waited for its blocks. true once
// nothing hashes for the job; false (errp filled) when something still does.
bool wait_job_idle(file_hash* h) {
  if (!h->failed) return true;
  // The worker counts a slot hashed only after hashing it, so an empty ring means it is idle.
  bool idle = h->ring == nullptr || h->worker == nullptr || ring_wait_empty(h->ring, h->timeout_ms);
  if (idle && h->pool_mode && h->pool != nullptr) {
    idle = thread_pool_wait_idle(h->pool, static_cast<int>(h->timeout_ms)) == 0;
  }
  if (!idle) ERRP_SET(h->errp, VERR_TIMEOUT, "the failed job is still hashing");
  return idle;
}

// True once the job holds a digest state (set up, or set up by empty chunks).
bool has_state(const file_hash* h) { return h->ready != 0 || h->state_only != 0; }

// Copies text into out with the strict rule (too small: empty) and drops its last character.
int put_text(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  if (text.size() + 1 > size) {
    out[0] = '\0';
    return -1;
  }
  memcpy(out, text.data(), text.size());
  out[text.empty() ? 0 : text.size() - 1] = '\0';
  return 0;
}

}  // namespace

file_hash* file_hash_open(const file_hash_param* param, pl_errp* errp) {
  PL_ASSERT_T("pal", param != nullptr, "param!=NULL");
  PL_ASSERT_T("pal", errp != nullptr, "errp!=NULL");
  if (param->flags & ~FILE_HASH_ALL) {
    LOGE("pal", "flag=0x%x\n", param->flags);
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "flag=0x%x", param->flags);
    return nullptr;
  }
  const uint64_t cap = static_cast<uint64_t>(param->block_size) * param->block_count;
  if (param->flags == 0 || param->obj_size < 0 || param->block_size < FILE_HASH_MIN_BLOCK ||
      cap > FILE_HASH_MAX_CHUNK) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "flags=0x%x block_size=%u block_count=%u",
             param->flags, param->block_size, param->block_count);
    return nullptr;
  }
  auto* h = static_cast<file_hash*>(os_malloc0(sizeof(file_hash)));
  if (h == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->refs.store(1);
  h->flags = param->flags;
  h->src = file_job_src_of(param->user, param->pread, param->vperror);
  h->errp = errp;
  h->block_size = param->block_size;
  h->block_count = param->block_count;
  h->max_len = cap;
  h->pool_mode = param->pool_mode;
  h->timeout_ms = param->timeout_ms != 0 ? param->timeout_ms : 120000;
  if (param->thread_opts != nullptr) {
    h->opts = *param->thread_opts;
    h->opts_ptr = &h->opts;
  }
  if (param->pool != nullptr) {
    h->pool = param->pool;
    h->pool_is_callers = 1;
  }
  bool ok = true;
  if (param->saved != nullptr) {
    h->saved = os_strdup(param->saved);
    ok = h->saved != nullptr;
  }
  if (ok) {
    const uint32_t reader_size = param->reader_size == 0 && caller_hashes(param->flags)
                                     ? 2 * kPieceBytes
                                     : param->reader_size;
    h->reader = file_reader_new(reader_size, param->obj_size, h->src.user, h->src.pread);
    ok = h->reader != nullptr;
  }
  if (!ok) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    file_hash_close(h);
    return nullptr;
  }
  if (h->max_len != 0) {
    if (init_env(h) != 0) {
      file_hash_close(h);
      return nullptr;
    }
    h->ready = 1;
  }
  return h;
}

int file_hash_cal(file_hash* h, int64_t off, uint32_t len) {
  PL_CHK_ASSERT("pal", h != nullptr, -1);
  if (h->failed) {
    ERRP_SET(h->errp, VERR_INVALID_CONTEXT, "the job failed before; open it again");
    return -1;
  }
  if (!h->ready && len == 0) {
    // An empty chunk hashes nothing and leaves the job unsized: only the digest state is set up,
    // so that the results are those of no bytes (or of the saved state).
    if (!h->state_only) {
      if (init_state(h) != 0) {
        free_env(h);
        return -1;
      }
      h->state_only = 1;
    }
    return 0;
  }
  if (!h->ready) {
    if (h->state_only) {
      // Nothing was hashed into it: the state is set up again with the blocks, from the same
      // saved lines.
      free_env(h);
      h->state_only = 0;
    }
    const uint64_t cap =
        static_cast<uint64_t>(h->block_size) * ((len + h->block_size - 1ull) / h->block_size);
    if (cap == 0 || cap > FILE_HASH_MAX_CHUNK) {
      ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "len=%u", len);
      return -1;
    }
    h->max_len = cap;
    const int rc = init_env(h);
    if (rc != 0) {
      // A failed set-up has started no worker.
      stop_env(h);
      free_env(h);
      h->max_len = 0;
      return -1;
    }
    h->ready = 1;
  } else if (len > h->max_len) {
    LOGE("pal", "len=%u > max_len=%u\n", len, static_cast<uint32_t>(h->max_len));
    return -1;
  }
  for (auto* a : h->padd) {
    if (a != nullptr) mem_add_drop_records(a);
  }
  const int rc = h->pool_mode ? cal_pool(h, off, len) : cal_loop(h, off, len);
  if (rc != 0) h->failed = 1;
  return rc;
}

int file_hash_get_ctx(file_hash* h, char* text, size_t size) {
  PL_CHK_ASSERT("pal", h != nullptr && text != nullptr && size > 0, -1);
  text[0] = '\0';
  if (h->failed || !has_state(h)) return -1;
  return pl_border(-1, [&] {
    std::string out;
    char buf[kStateMax];
    const uint32_t f = h->flags;
    auto add = [&](const char* name, int rc) {
      if (rc != 0) return false;
      out += name;
      out += ' ';
      out += buf;
      out += '\n';
      return true;
    };
    bool ok = true;
    if (f & FILE_HASH_CRC32C) {
      snprintf(buf, sizeof(buf), "%08x", h->crc32c);
      ok = ok && add("crc32c", 0);
    }
    if (f & FILE_HASH_MD5) ok = ok && add("md5", pl_md5_get_ctx(&h->md5, buf, sizeof(buf)));
    if (f & FILE_HASH_SHA1) ok = ok && add("sha1", pl_sha1_get_ctx(&h->sha1, buf, sizeof(buf)));
    if (f & FILE_HASH_SHA256) {
      ok = ok && add("sha256", pl_sha256_get_ctx(&h->sha256, buf, sizeof(buf)));
    }
    if (f & FILE_HASH_SHA512) {
      ok = ok && add("sha512", pl_sha512_get_ctx(&h->sha512, buf, sizeof(buf)));
    }
    if (f & FILE_HASH_SM3) ok = ok && add("sm3", pl_sm3_get_ctx(&h->sm3, buf, sizeof(buf)));
    if (f & FILE_HASH_XXH3) {
      ok = ok && add("xxh3", pl_xxh3_128_get_ctx(h->xxh3, buf, sizeof(buf)));
    }
    for (int i = 0; i < kPerBlock; ++i) {
      if (h->padd[i] == nullptr) continue;
      ok = ok && add(kPerBlockAlgos[i].name, mem_add_get_sum(h->padd[i], buf, sizeof(buf)));
    }
    if (!ok) return -1;
    return put_text(out, text, size);
  });
}

int file_hash_get_blocks(file_hash* h, char* text, size_t size) {
  PL_CHK_ASSERT("pal", h != nullptr, -1);
  if (text == nullptr) {
    if (!wait_job_idle(h)) return -1;
    for (auto* a : h->padd) {
      if (a != nullptr) mem_add_drop_records(a);
    }
    return 0;
  }
  PL_CHK_ASSERT("pal", size > 0, -1);
  text[0] = '\0';
  if (h->failed || !has_state(h)) return -1;
  const int rc = pl_border(-1, [&] {
    std::string out;
    for (int i = 0; i < kPerBlock; ++i) {
      if (h->padd[i] == nullptr) continue;
      // The records go through the caller's buffer; a list that does not fit there cannot fit
      // the whole text either.
      if (mem_add_get_record(h->padd[i], text, size) != 0) return -1;
      out += kPerBlockAlgos[i].name;
      out += ' ';
      out += text;
      out += '\n';
    }
    return put_text(out, text, size);
  });
  if (rc != 0) {
    text[0] = '\0';
    return -1;
  }
  for (auto* a : h->padd) {
    if (a != nullptr) mem_add_drop_records(a);
  }
  return 0;
}

int64_t file_hash_result(file_hash* h, uint32_t bit, uint8_t* out, size_t size) {
  PL_CHK_ASSERT("pal", h != nullptr && out != nullptr, -1);
  if (h->failed || !has_state(h)) return -1;
  const uint32_t both = h->flags & bit;
  // Finals run on copies, so the job's state stays what get_ctx saves.
  if (both & FILE_HASH_CRC32C) {
    if (size < 4) return -1;
    memcpy(out, &h->crc32c, 4);
    return 4;
  }
  if (both & FILE_HASH_MD5) {
    if (size < 16) return -1;
    pl_md5_ctx c = h->md5;
    pl_md5_final(&c, out);
    return 16;
  }
  if (both & FILE_HASH_SHA1) {
    if (size < 20) return -1;
    pl_sha1_ctx c = h->sha1;
    pl_sha1_final(&c, out);
    return 20;
  }
  if (both & FILE_HASH_SHA256) {
    if (size < 32) return -1;
    pl_sha256_ctx c = h->sha256;
    pl_sha256_final(&c, out);
    return 32;
  }
  if (both & FILE_HASH_SHA512) {
    if (size < 64) return -1;
    pl_sha512_ctx c = h->sha512;
    pl_sha512_final(&c, out);
    return 64;
  }
  if (both & FILE_HASH_SM3) {
    if (size < 32) return -1;
    pl_sm3_ctx c = h->sm3;
    pl_sm3_final(&c, out);
    return 32;
  }
  if (both & FILE_HASH_XXH3) {
    if (size < 16) return -1;
    return pl_xxh3_128_final(h->xxh3, out) == 0 ? 16 : -1;
  }
  for (int i = 0; i < kPerBlock; ++i) {
    if (!(both & kPerBlockAlgos[i].bit) || h->padd[i] == nullptr) continue;
    if (mem_add_get_digest(h->padd[i], out, size) != 0) return -1;
    return h->padd[i]->rec_len;
  }
  return -1;
}

int file_hash_final(file_hash* h, uint32_t bit, uint8_t* out, size_t size) {
  return file_hash_result(h, bit, out, size) < 0 ? -1 : 0;
}

int file_hash_close(file_hash* h) {
  if (h == nullptr) return 0;
  stop_env(h);
  job_release(h);
  return 0;
}

int file_hash_set_ctx(file_hash* h, const char* saved) {
  PL_CHK_ASSERT("pal", h != nullptr, -1);
  if (!has_state(h) || !wait_job_idle(h)) return -1;
  int rc = restore_running(h, saved);
  if (rc == 0) rc = restore_per_block(h, saved);
  if (rc != 0) {
    h->failed = 1;
    return rc;
  }
  h->failed = 0;
  return 0;
}

const char* file_hash_flag_str(uint32_t flags) {
  static char buf[512];
  size_t n = 0;
  buf[0] = '\0';
  for (const auto& f : kFlagNames) {
    if (!(flags & f.bit)) continue;
    n += static_cast<size_t>(snprintf(buf + n, sizeof(buf) - n, "%s%s", n ? "|" : "", f.name));
  }
  return buf;
}

int file_hash_flag_parse(const char* text) {
  if (text == nullptr) return -1;
  std::string_view all(text);
  int flags = 0;
  bool any = false;
  while (true) {
    const size_t comma = all.find(',');
    const std::string_view item = all.substr(0, comma);
    if (!item.empty()) any = true;
    for (const auto& f : kFlagNames) {
      if (item == f.name) flags |= static_cast<int>(f.bit);
    }
    if (comma == std::string_view::npos) break;
    all.remove_prefix(comma + 1);
  }
  return any && flags != 0 ? flags : -1;
}

int file_hash_line_items(const char* line, str_vector* v) {
  PL_CHK_ASSERT("pal", line != nullptr && v != nullptr, -1);
  const char* sp = strchr(line, ' ');
  if (sp == nullptr) return -1;
  std::string_view rest(sp + 1);
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  return pl_border(-1, [&] {
    while (true) {
      const size_t bar = rest.find('|');
      const std::string item(rest.substr(0, bar));
      if (str_vector_push_back(v, item.c_str()) != 0) return -1;
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    return 0;
  });
}
