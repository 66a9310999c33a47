// Byte counting: the two chunk loops (block array with the worker "bcount_cal", or one pool task
// per block), the counters text and the percentage table.
#include "libpal/tframe/file_bcount.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/tframe/internal/file_job_hook.h"
#include "libpal/tframe/internal/file_job_parts.h"
#include "libpal/tframe/thread_pool.h"

struct file_bcount {
  file_job_src src{};
  pl_errp* errp = nullptr;
  uint8_t pool_mode = 0;
  uint32_t block_size = 0;
  // Blocks are counted apart (by the worker, pool tasks or the caller) and added here.
  qv::mutex mu;
  uint64_t counts[256] GUARDED_BY(mu) = {};
  mbuf* mb = nullptr;
  mbuf2* mb2 = nullptr;
  uint64_t max_len = 0;  // the array made at the first chunk
  thread_pool* pool = nullptr;
  os_thread_opts opts{};
  const os_thread_opts* opts_ptr = nullptr;
  os_thread* worker = nullptr;
  std::atomic<uint8_t> stop{0};
  uint8_t* direct = nullptr;
  // On the caller's account: the record from the open, the block array from the first chunk,
  // until the job is freed.
  mem_hold mem;
  // Holds on the job: the caller's (from open to close) and the worker's (while it runs). A
  // worker that outlives the close's wait is let go, so the last hold frees the job with its
  // block array and counters.
  std::atomic<int32_t> refs{1};
};

std::atomic<uint32_t> file_bcount_wait_ms{120000};

namespace {

// Adds each byte of [p, p + n) to its counter. A run of one value would make every increment
// wait for the store of the one before it; sixteen tables (one per byte position of the two
// words of a step) break that chain, and are summed at the end. Rows are one cache line longer
// than 1 KiB so that one value's counters in different tables are not 4 KiB apart, which the
// processor would take for a dependency between them. 16 bytes per step.
void count_bytes(const uint8_t* p, size_t n, uint64_t* counts) {
  file_job_block_seen();
  constexpr int kTables = 16;
  uint32_t t[kTables][256 + 16] = {};
  // Partial tables are summed before any of them can overflow.
  constexpr size_t kFlush = size_t{1} << 30;
  while (n > 0) {
    size_t run = std::min(n, kFlush);
    n -= run;
    while (run >= 16) {
      uint64_t a;
      uint64_t b;
      // The block was just read by another thread and is rarely in this core's cache yet.
      __builtin_prefetch(p + 2048);
      memcpy(&a, p, 8);
      memcpy(&b, p + 8, 8);
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) {
        ++t[i][(a >> (8 * i)) & 0xff];
        ++t[8 + i][(b >> (8 * i)) & 0xff];
      }
      p += 16;
      run -= 16;
    }
    while (run-- > 0) ++t[0][*p++];
    for (int v = 0; v < 256; ++v) {
      uint64_t sum = 0;
      for (auto& row : t) {
        sum += row[v];
        row[v] = 0;
      }
      counts[v] += sum;
    }
  }
}

// Counts one block apart and adds it to the job's counters.
void add_block(file_bcount* h, const uint8_t* p, size_t n) {
  uint64_t local[256] = {};
  count_bytes(p, n, local);
  qv::lock lk(h->mu);
  for (int v = 0; v < 256; ++v) h->counts[v] += local[v];
}

// Lets go of one hold on the job; the last one frees it.
void job_release(file_bcount* h) {
  if (h->refs.fetch_sub(1) != 1) return;
  mbuf2_exit(h->mb2);
  os_free(h->direct);
  if (h->mb != nullptr) (void)mbuf_exit(h->mb);
  delete h;  // its hold gives the record's and the array's charge back
}

long count_worker(void* arg) {
  auto* h = static_cast<file_bcount*>(arg);
  LOGV("pal", "==>\n");
  while (!h->stop.load() && !os_thread_should_stop()) {
    uint64_t len = 0;
    auto* block = static_cast<uint8_t*>(mbuf_read_get(h->mb, &len, 1));
    if (block == nullptr) continue;
    add_block(h, block, len);
    mbuf_read_put(h->mb);
  }
  LOGV("pal", "<==\n");
  job_release(h);
  return 0;
}

void pool_task(void* arg) {
  auto* b = static_cast<mbuf2_block*>(arg);
  add_block(static_cast<file_bcount*>(b->user), b->data, b->len);
}

// Splits a counters text into exactly 256 hex items. false otherwise.
bool parse_counters(const char* text, uint64_t* out) {
  if (text == nullptr) return false;
  const char* p = text;
  for (int v = 0; v < 256; ++v) {
    uint64_t x = 0;
    int digits = 0;
    for (; *p != ',' && *p != '\0'; ++p, ++digits) {
      const char c = *p;
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      if (digits >= 16) return false;
      x = x << 4 | static_cast<uint64_t>(d);
    }
    if (digits == 0) return false;
    out[v] = x;
    if (v < 255) {
      if (*p != ',') return false;
      ++p;
    }
  }
  return *p == '\0';
}

int make_arrays(file_bcount* h, uint32_t len) {
  const uint64_t cap = uint64_t{h->block_size} * ((len + uint64_t{h->block_size} - 1) / h->block_size);
  if (cap == 0 || cap > FILE_HASH_MAX_CHUNK) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "len=%u", len);
    return -1;
  }
  // The array is charged before it is made; a refusal leaves the job as it was.
  const uint64_t bytes = file_job_blocks_bytes(cap, h->block_size);
  if (h->mem.grow(bytes, h->errp) != 0) return -1;
  if (h->pool_mode) {
    h->mb2 = mbuf2_init(cap, h->block_size);
    if (h->mb2 == nullptr) {
      h->mem.shrink(bytes);
      ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
      return -1;
    }
  } else {
    h->mb = mbuf_init(cap, h->block_size);
    if (h->mb == nullptr) {
      LOGE("pal", "mbuf_init(bs=%d) failed\n", static_cast<int>(cap));
      h->mem.shrink(bytes);
      if (h->mem.grow(h->block_size, h->errp) != 0) return -1;
      h->direct = static_cast<uint8_t*>(os_malloc0(h->block_size));
      if (h->direct == nullptr) {
        h->mem.shrink(h->block_size);
        ERRP_SET(h->errp, VERR_NO_MEMORY, nullptr);
        return -1;
      }
    } else {
      h->refs.fetch_add(1);
      h->worker = os_thread_init2("bcount_cal", count_worker, h, 0, nullptr);
      if (h->worker == nullptr) h->refs.fetch_sub(1);
    }
  }
  h->max_len = cap;
  return 0;
}

int cal_single(file_bcount* h, int64_t off, uint32_t len) {
  if (h->mb != nullptr) mbuf_reset(h->mb);
  uint64_t done = 0;
  int rc = 0;
  while (done < len) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(h->block_size, len - done));
    uint8_t* block = h->mb != nullptr ? static_cast<uint8_t*>(mbuf_write_get(h->mb)) : h->direct;
    if (block == nullptr) {
      ERRP_SET(h->errp, VERR_GENERAL_FAILURE, "no free block");
      rc = -1;
      break;
    }
    const int64_t n = h->src.pread(h->src.user, block, want, off + static_cast<int64_t>(done));
    if (n <= 0) {
      file_job_read_failed(h->src, n, h->errp);
      rc = -1;
      break;
    }
    if (h->mb != nullptr) {
      (void)mbuf_alloc_unref(h->mb, static_cast<uint64_t>(n));
    } else {
      add_block(h, block, static_cast<size_t>(n));
    }
    done += static_cast<uint64_t>(n);
    if (static_cast<uint32_t>(n) < h->block_size) break;
  }
  if (h->mb == nullptr) return rc;
  if (!mbuf_wait_empty(h->mb, file_bcount_wait_ms.load())) {
    ERRP_SET(h->errp, VERR_TIMEOUT, nullptr);
    return -1;
  }
  return h->stop.load() ? -1 : rc;
}

int cal_pool(file_bcount* h, int64_t off, uint32_t len) {
  return file_job_pool_cal({.src = &h->src,
                            .read = h->src.pread,
                            .read_ctx = h->src.user,
                            .blocks = h->mb2,
                            .pool = h->pool,
                            .task = pool_task,
                            .user = h,
                            .block_size = h->block_size,
                            .timeout_ms = file_bcount_wait_ms.load(),
                            .no_block_text = "alloc_wait_wctx failed",
                            .timeout_log = "thread_pool_wait_idle timeout !!!",
                            .errp = h->errp},
                           off, len);
}

// The block size for counting chunks of chunk_len: the chunk cut into up to 16 equal blocks of
// at least 512 KiB, so that the worker counts one block while the next is read. The blocks must
// divide the chunk exactly: a short block marks the end of the object and ends the worker.
uint32_t overlap_block(uint32_t chunk_len) {
  for (uint32_t k = 16; k > 1; --k) {
    if (chunk_len % k == 0 && chunk_len / k >= (512u << 10)) return chunk_len / k;
  }
  return chunk_len;
}

}  // namespace

file_bcount* file_bcount_open(const file_bcount_param* param, pl_errp* errp) {
  PL_ASSERT_T("pal", param != nullptr, "param!=NULL");
  uint64_t saved[256] = {};
  if ((param->saved != nullptr && !parse_counters(param->saved, saved)) ||
      param->block_size > FILE_HASH_MAX_CHUNK) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "bad counters text or block size");
    return nullptr;
  }
  // The record and its thread's share, charged before they are made.
  mem_hold mem(param->mem);
  if (mem.grow(MEM_JOB_BASE, errp) != 0) return nullptr;
  auto* h = pl_border(static_cast<file_bcount*>(nullptr), [] { return new file_bcount; });
  if (h == nullptr) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return nullptr;
  }
  h->mem = std::move(mem);
  h->src = file_job_src_of(param->user, param->pread, param->vperror);
  h->errp = errp;
  h->pool_mode = param->pool_mode;
  h->block_size = param->block_size != 0 ? param->block_size : 2u << 20;
  {
    qv::lock lk(h->mu);
    memcpy(h->counts, saved, sizeof(saved));
  }
  if (param->thread_opts != nullptr) {
    h->opts = *param->thread_opts;
    h->opts_ptr = &h->opts;
  }
  if (h->pool_mode) {
    thread_pool_param p{0, "bcount_thread_pool", h->opts_ptr};
    h->pool = thread_pool_init(&p);
    if (h->pool == nullptr) {
      LOGE("pal", "thread_pool_init failed\n");
      ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
      file_bcount_close(h);
      return nullptr;
    }
  }
  return h;
}

int file_bcount_cal(file_bcount* h, int64_t off, uint32_t len) {
  PL_CHK_ASSERT("pal", h != nullptr, -1);
  if (len == 0) return 0;
  if (h->max_len == 0) {
    if (make_arrays(h, len) != 0) return -1;
  } else if (len > h->max_len) {
    ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "len=%u > max_len=%u", len,
             static_cast<uint32_t>(h->max_len));
    return -1;
  }
  return h->pool_mode ? cal_pool(h, off, len) : cal_single(h, off, len);
}

int file_bcount_get_ctx(file_bcount* h, char* text, size_t size) {
  PL_CHK_ASSERT("pal", h != nullptr && text != nullptr && size > 0, -1);
  qv::lock lk(h->mu);
  size_t n = 0;
  for (int v = 0; v < 256; ++v) {
    const int k = snprintf(text + n, size - n, v ? ",%lx" : "%lx",
                           static_cast<unsigned long>(h->counts[v]));
    if (k < 0 || static_cast<size_t>(k) >= size - n) {
      text[0] = '\0';
      return -1;
    }
    n += static_cast<size_t>(k);
  }
  return 0;
}

int file_bcount_close(file_bcount* h) {
  if (h == nullptr) return 0;
  if (h->pool != nullptr) {
    (void)thread_pool_wait_idle(h->pool, -1);
    thread_ctx_exit(h->pool);
  }
  // A worker still counting after 1000 ms is let go; it frees the job when it ends.
  if (h->worker != nullptr) {
    h->stop.store(1);
    (void)os_thread_wait_kill_exit(h->worker, 1000, nullptr);
  }
  job_release(h);
  return 0;
}

int file_bcount_stats_str(const char* counters, uint64_t* out, bcount_stats* st) {
  PL_CHK_ASSERT("pal", out != nullptr && st != nullptr, -1);
  if (!parse_counters(counters, out)) return -1;
  uint64_t total = 0;
  for (int v = 0; v < 256; ++v) total += out[v];
  out[256] = total;
  st->min = 100;
  st->max = st->max_nonzero = 0;
  for (int v = 0; v < 256; ++v) {
    const double pc = total != 0 ? static_cast<double>(out[v]) * 100.0 / static_cast<double>(total)
                                 : 0.0;
    st->percent[v] = pc;
    st->min = std::min(st->min, pc);
    st->max = std::max(st->max, pc);
    if (v > 0) st->max_nonzero = std::max(st->max_nonzero, pc);
  }
  return 0;
}

char* file_bcount_report(const char* counters) {
  uint64_t c[257];
  bcount_stats st;
  if (file_bcount_stats_str(counters, c, &st) != 0) return nullptr;
  return pl_border(static_cast<char*>(nullptr), [&] {
    std::string out = "Hex\tDec\tChr\tNo\t%\n";
    char line[96];
    for (int v = 0; v < 256; ++v) {
      snprintf(line, sizeof(line), "%02X\t%d\t%c\t%lu\t%0.2f%%\n", v, v,
               v >= 32 && v <= 126 ? v : '.', static_cast<unsigned long>(c[v]), st.percent[v]);
      out += line;
    }
    return os_strdup(out.c_str());
  });
}

int file_bcount_file(const char* path, uint32_t chunk_len, uint64_t* out, bcount_stats* st) {
  PL_CHK_ASSERT("pal", path != nullptr && out != nullptr && st != nullptr, -1);
  os_file* f = os_file_open(path, OS_PF_RO);
  if (f == nullptr) return -1;
  pl_errp err{};
  file_bcount_param p{};
  p.user = f;
  p.block_size = overlap_block(chunk_len != 0 ? chunk_len : 2u << 20);
  int rc = -1;
  file_bcount* h = file_bcount_open(&p, &err);
  const int64_t size = os_file_size(f);
  if (h != nullptr && size >= 0) {
    const uint32_t step = chunk_len != 0 ? chunk_len : 2u << 20;
    rc = 0;
    for (int64_t off = 0; off < size && rc == 0; off += step) {
      rc = file_bcount_cal(h, off, static_cast<uint32_t>(std::min<int64_t>(step, size - off)));
    }
    if (rc == 0) {
      char text[256 * 17 + 1];
      rc = file_bcount_get_ctx(h, text, sizeof(text));
      if (rc == 0) rc = file_bcount_stats_str(text, out, st);
      // Percentages of the file size, as the file was measured.
      out[256] = static_cast<uint64_t>(size);
    }
  }
  file_bcount_close(h);
  (void)os_file_close(f);
  return rc;
}
