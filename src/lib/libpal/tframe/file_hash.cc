// Hashing jobs: set-up, the chunk loops (blocks handed to the worker "hash_cal" through the block
// ring, pieces hashed by the caller, or one pool task per block), failed jobs, and the calls that
// read the digest state (file_hash_state.cc) once nothing hashes for the job.
#include "libpal/tframe/file_hash.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/tframe/file_reader.h"
#include "libpal/tframe/internal/file_hash_ring.h"
#include "libpal/tframe/internal/file_hash_state.h"
#include "libpal/tframe/internal/file_job_parts.h"
#include "libpal/tframe/thread_pool.h"

namespace {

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

struct file_hash {
  file_hash_state st;  // the digests; st.flags are the job's algorithm bits
  file_job_src src;
  pl_errp* errp;
  uint32_t block_size;
  uint32_t block_count;
  uint64_t max_len;  // chunk capacity
  char* saved;       // copy of the saved lines, or NULL
  uint8_t pool_mode;
  uint32_t timeout_ms;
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
  // On the caller's account: the record and reader from the open until the job is freed, and the
  // digest records and blocks of the set-up while they are held.
  mem_hold base;
  mem_hold env;
  // Holds on the job: the caller's (from open to close) and the worker's (while it runs). A
  // worker that outlives the close's wait is let go, so the last hold frees the job and
  // everything the worker hashes into.
  std::atomic<int32_t> refs;
};

namespace {

void job_release(file_hash* h);

// The worker "hash_cal": hashes committed blocks in order until its stop flag is set. A short
// block does not end the worker: a caller may feed chunks of any length.
long hash_worker(void* arg) {
  auto* h = static_cast<file_hash*>(arg);
  LOGV("pal", "==>\n");
  while (!h->stop.load() && !os_thread_should_stop()) {
    hash_ring_block b;
    if (!hash_ring_take(h->ring, &b)) continue;
    file_hash_state_update(&h->st, b.data, b.len, b.idx);
    hash_ring_done(h->ring);
  }
  LOGV("pal", "<==\n");
  job_release(h);
  return 0;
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
  hash_ring_free(h->ring);
  h->ring = nullptr;
  os_free(h->direct);
  h->direct = nullptr;
  file_hash_state_free(&h->st);
  h->env.drop();
}

// Lets go of one hold on the job; the last one frees it.
void job_release(file_hash* h) {
  if (h->refs.fetch_sub(1) != 1) return;
  free_env(h);
  file_reader_free(h->reader);
  os_free(h->saved);
  delete h;  // its holds give the record's and the reader's charge back
}

// Charges n bytes of the set-up to the job's account. 0, or the refusal (errp filled).
int take_env(file_hash* h, uint64_t n) { return h->env.grow(n, h->errp); }

// Set-up of the digest state, with room for the per-block records of one chunk (one record while
// the job is not sized). 0, or a status code (errp filled).
int init_state(file_hash* h) {
  const uint64_t records = std::max<uint64_t>(1, (h->max_len + h->block_size - 1) / h->block_size);
  if (h->st.flags & FILE_HASH_RUNNING) h->pool_mode = 0;
  if (const int rc = take_env(h, file_hash_state_cost(h->st.flags, records)); rc != 0) return rc;
  return file_hash_state_start(&h->st, records, h->saved, h->errp);
}

// A buffer of size bytes in h->direct. 0, or -8 (errp filled).
int make_direct(file_hash* h, size_t size) {
  if (const int rc = take_env(h, size); rc != 0) return rc;
  h->direct = static_cast<uint8_t*>(os_malloc(size));
  if (h->direct != nullptr) return 0;
  h->env.shrink(size);
  ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
  return VERR_NO_MEMORY;
}

// Set-up of the digest state and the block array for the chunk capacity. 0, or a status code
// (errp filled).
int init_env(file_hash* h) {
  if (const int rc = init_state(h); rc != 0) return rc;
  if (h->pool_mode) {
    // The blocks are charged before anything of them (or a pool for them) is made.
    if (const int rc = take_env(h, file_job_blocks_bytes(h->max_len, h->block_size)); rc != 0) {
      return rc;
    }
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
  if (caller_hashes(h->st.flags)) return make_direct(h, kPieceBytes);
  const uint64_t ring_bytes = hash_ring_bytes(h->max_len, h->block_size);
  if (const int rc = take_env(h, ring_bytes); rc != 0) return rc;
  h->ring = hash_ring_new(h->max_len, h->block_size);
  if (h->ring == nullptr) {
    LOGE("pal", "mbuf_init(len=%d) failed\n", static_cast<int>(h->max_len));
    h->env.shrink(ring_bytes);
    return make_direct(h, h->block_size);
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
    const int64_t n =
        file_reader_read(h->reader, h->direct, want, off + static_cast<int64_t>(done));
    if (n < 0) {
      read_failed(h, n);
      return -1;
    }
    if (n > 0) file_hash_state_update(&h->st, h->direct, static_cast<size_t>(n), 0);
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
  if (caller_hashes(h->st.flags)) return cal_pieces(h, off, len);
  hash_ring* r = h->ring;
  uint64_t done = 0;
  uint64_t idx = 0;
  while (done < len) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(h->block_size, len - done));
    uint8_t* block = r != nullptr ? hash_ring_acquire(r, h->timeout_ms) : h->direct;
    if (block == nullptr) {  // a worker that fell behind by the time-out, or never started
      ERRP_SET(h->errp, VERR_TIMEOUT, nullptr);
      return -1;
    }
    const int64_t n = file_reader_read(h->reader, block, want, off + static_cast<int64_t>(done));
    if (n <= 0) {
      read_failed(h, n);
      // The worker may still hash earlier blocks of this chunk: let it finish with them.
      if (r != nullptr) (void)hash_ring_wait_empty(r, h->timeout_ms);
      return -1;
    }
    if (r != nullptr) {
      hash_ring_commit(r, static_cast<uint64_t>(n), idx);
    } else {
      file_hash_state_update(&h->st, block, static_cast<size_t>(n), idx);
    }
    ++idx;
    done += static_cast<uint64_t>(n);
    if (static_cast<uint32_t>(n) < h->block_size) break;
  }
  if (r == nullptr) return 0;
  if (!hash_ring_wait_empty(r, h->timeout_ms)) {
    ERRP_SET(h->errp, VERR_TIMEOUT, nullptr);
    return -1;
  }
  if (h->stop.load()) return -1;
  return 0;
}

void pool_task(void* arg) {
  auto* b = static_cast<mbuf2_block*>(arg);
  auto* h = static_cast<file_hash*>(b->user);
  file_hash_state_update(&h->st, b->data, b->len, b->idx);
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
  bool idle =
      h->ring == nullptr || h->worker == nullptr || hash_ring_wait_empty(h->ring, h->timeout_ms);
  if (idle && h->pool_mode && h->pool != nullptr) {
    idle = thread_pool_wait_idle(h->pool, static_cast<int>(h->timeout_ms)) == 0;
  }
  if (!idle) ERRP_SET(h->errp, VERR_TIMEOUT, "the failed job is still hashing");
  return idle;
}

// True once the job holds a digest state (set up, or set up by empty chunks).
bool has_state(const file_hash* h) { return h->ready != 0 || h->state_only != 0; }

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
  const uint32_t reader_size = param->reader_size != 0   ? param->reader_size
                               : caller_hashes(param->flags) ? 2 * kPieceBytes
                                                             : 2u << 20;
  // The record, its thread's share and the reader, charged before any of them is made.
  mem_hold base(param->mem);
  const uint64_t saved_len = param->saved != nullptr ? strlen(param->saved) + 1 : 0;
  if (base.grow(MEM_JOB_BASE + reader_size + saved_len, errp) != 0) return nullptr;
  auto* h = new (std::nothrow) file_hash{};
  if (h == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->base = std::move(base);
  h->env.set_account(param->mem);
  h->refs.store(1);
  h->st.flags = param->flags;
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
      // A failed set-up has started no worker; a pool of the caller's stays the job's for the
      // next try (one refused by the budget leaves the job usable).
      thread_pool* callers = h->pool_is_callers ? h->pool : nullptr;
      stop_env(h);
      free_env(h);
      h->pool = callers;
      h->max_len = 0;
      return -1;
    }
    h->ready = 1;
  } else if (len > h->max_len) {
    LOGE("pal", "len=%u > max_len=%u\n", len, static_cast<uint32_t>(h->max_len));
    return -1;
  }
  file_hash_state_drop_records(&h->st);
  const int rc = h->pool_mode ? cal_pool(h, off, len) : cal_loop(h, off, len);
  if (rc != 0) h->failed = 1;
  return rc;
}

int file_hash_get_ctx(file_hash* h, char* text, size_t size) {
  PL_CHK_ASSERT("pal", h != nullptr && text != nullptr && size > 0, -1);
  text[0] = '\0';
  if (h->failed || !has_state(h)) return -1;
  return file_hash_state_text(&h->st, text, size);
}

int file_hash_get_blocks(file_hash* h, char* text, size_t size) {
  PL_CHK_ASSERT("pal", h != nullptr, -1);
  if (text == nullptr) {
    if (!wait_job_idle(h)) return -1;
    file_hash_state_drop_records(&h->st);
    return 0;
  }
  PL_CHK_ASSERT("pal", size > 0, -1);
  text[0] = '\0';
  if (h->failed || !has_state(h)) return -1;
  if (file_hash_state_blocks(&h->st, text, size) != 0) return -1;
  file_hash_state_drop_records(&h->st);
  return 0;
}

int64_t file_hash_result(file_hash* h, uint32_t bit, uint8_t* out, size_t size) {
  PL_CHK_ASSERT("pal", h != nullptr && out != nullptr, -1);
  if (h->failed || !has_state(h)) return -1;
  return file_hash_state_result(&h->st, bit, out, size);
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
  const int rc = file_hash_state_restore(&h->st, saved);
  if (rc != 0) {
    h->failed = 1;
    return rc;
  }
  h->failed = 0;
  return 0;
}
