// What the three jobs share: the plain-file operations a job uses when its caller gives none,
// the job thread with its start and stop, the end and failure of a job, and the bounded output
// queue. The jobs (sig.cc, delta.cc, patch.cc) sit above this file and the context that makes
// them (librsync2.cc) above them.
#include "librsync2/librsync2.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/os/os_file.h"
#include "librsync2/internal/rsync2_jobs.h"

namespace {

int64_t file_size(os_file* f) {
  return os_file_size(f);
}
int64_t file_read(os_file* f, void* buf, uint64_t len) {
  return os_file_read(f, buf, len);
}
int64_t file_pread(os_file* f, void* buf, uint64_t len, int64_t off) {
  return os_file_pread(f, buf, len, off);
}
int64_t file_pwrite(os_file* f, const void* buf, uint64_t len, int64_t off) {
  return os_file_pwrit(f, buf, len, off);
}
bool file_close(os_file* f) {
  return os_file_close(f);
}

void file_vperror(os_file*, pl_errp* errp) {
  int eno = errno;
  ERRP_SET(errp, os_verr_get(eno), "%s", os_errno_msg(eno));
}

struct work_ref {
  void (*work)(void* job);
  void* job;
};

void job_msg(uint32_t id, void*, cmder_arg* arg) {
  if (id != 1) return;
  auto* w = static_cast<work_ref*>(arg->user);
  w->work(w->job);
}

}  // namespace

int rsync2_base_init(rsync2_job_base* b, const rsync2_param* p, const char* name,
                     void (*work)(void* job), void* job) {
  b->ops = *p;
  b->charged.set_account(p->mem);
  if (!b->ops.errp) b->ops.errp = &b->err;
  if (!b->ops.read) {
    b->ops.read = file_read;
    b->ops.pread = file_pread;
    b->ops.pwrite = file_pwrite;
    b->ops.close = file_close;
    b->ops.vperror = file_vperror;
    b->ops.size = file_size;
  }
  b->bs = p->bs;
  auto* w = new (std::nothrow) work_ref{work, job};
  if (!w) return -1;
  cmder_param cp{};
  cp.user = w;
  cp.timer_interval_ms = 1000;
  cp.name = name;
  cp.msg_proc = job_msg;
  b->thread = cmder_init(&cp);
  if (!b->thread || cmder_init_check(b->thread) != 0) {
    cmder_exit(b->thread);
    b->thread = nullptr;
    delete w;
    return -1;
  }
  return 0;
}

int rsync2_base_start(rsync2_job_base* b) {
  b->stop.store(0);
  b->finished.store(0);
  b->done.store(0);
  b->result.store(0);
  if (cmder_post_msg3(b->thread, 1, nullptr, 0, 1000) != 0) {
    LOGE(RSYNC2_TAG, "cmder_post_msg3 failed\n");
    return -1;
  }
  return 0;
}

int rsync2_base_stop(rsync2_job_base* b) {
  b->stop.store(1);
  if (!b->thread) return 0;
  if (cmder_wait_idle(b->thread, RSYNC2_CLOSE_WAIT_MS, nullptr) != 0) {
    LOGE(RSYNC2_TAG, "cmder_wait_idle timeout after %d ms", RSYNC2_CLOSE_WAIT_MS);
    ERRP_SET(b->ops.errp, VERR_TIMEOUT, "Timeout.");
    b->stuck = true;
    return -40;
  }
  return 0;
}

void rsync2_base_exit(rsync2_job_base* b) {
  if (!b->thread) return;
  void* w = b->thread->param.user;
  cmder_exit(b->thread);
  b->thread = nullptr;
  delete static_cast<work_ref*>(w);
}

void rsync2_job_fail(rsync2_job_base* b, int32_t code) {
  b->result.store(code);
  b->finished.store(1, std::memory_order_release);
}

void rsync2_stream_end(qbuf* q) {
  qbuf_set_eof(q);
  (void)qbuf_write(q, nullptr, 0);
}

void rsync2_job_done(rsync2_job_base* b) {
  b->done.store(1);
  b->finished.store(1, std::memory_order_release);
}

int rsync2_charge(rsync2_job_base* b, uint64_t n) {
  return b->charged.grow(n, b->ops.errp);
}

void rsync2_uncharge(rsync2_job_base* b) { b->charged.drop(); }

uint64_t rsync2_window(uint64_t block_len, int64_t file_size) {
  uint64_t most = block_len;
  if (file_size >= 0 && static_cast<uint64_t>(file_size) < most) {
    most = static_cast<uint64_t>(file_size);
  }
  return 2 * most;
}

uint64_t rsync2_sig_cost(uint64_t sig_bytes, uint32_t strong_len, uint64_t block_len,
                         int64_t file_size) {
  // A strong-sum length the library refuses still costs nothing more than the shortest.
  const uint64_t per_block = 4 + (strong_len >= 1 && strong_len <= 32 ? strong_len : 1);
  const uint64_t blocks = sig_bytes > 12 ? (sig_bytes - 12) / per_block + 1 : 0;
  // The sums' array up to twice its count; the table's slots (a power of two at least 1.43 times
  // the count, 12 bytes each) at most 35 bytes a block.
  constexpr uint64_t kTablePerBlock = 40;
  constexpr uint64_t kFixed = 64u << 10;
  return kFixed + blocks * (2 * per_block + kTablePerBlock) + rsync2_window(block_len, file_size);
}

uint64_t rsync2_queue_cap(uint32_t bs) {
  const uint64_t one = qbuf_chunk_cost(bs);
  return one > RSYNC2_QUEUE_CAP ? one : RSYNC2_QUEUE_CAP;
}

namespace {

// The writer of a job's input gives up once the job has ended: it takes nothing more.
bool job_ended(void* user) {
  const auto* b = static_cast<const rsync2_job_base*>(user);
  return b->finished.load(std::memory_order_acquire) != 0 || b->stop.load() != 0;
}

// The job's own writes give up when the job is stopped.
bool job_stopped(void* user) { return static_cast<const rsync2_job_base*>(user)->stop.load() != 0; }

// The pieces of rsync2_queue_write, their memory reserved.
int queue_pieces(rsync2_job_base* b, qbuf* q, const unsigned char* p, uint64_t len,
                 const char* log_fmt, const char* what) {
  for (uint64_t off = 0; off < len; off += b->bs) {
    uint64_t piece = len - off < b->bs ? len - off : b->bs;
    int w = qbuf_write_wait(q, p + off, piece, RSYNC2_QUEUE_WAIT_MS, job_ended, b);
    if (w == -2 && b->result.load() != 0) {
      w = b->result.load();
      ERRP_SET(b->ops.errp, w, "the job failed and takes nothing more");
      return w;
    }
    if (w != 0) {
      LOGE(RSYNC2_TAG, log_fmt, w);
      ERRP_SET(b->ops.errp, w == -2 ? -1 : w, "%s", what);
      return w == -2 ? -1 : w;
    }
  }
  return 0;
}

}  // namespace

int rsync2_queue_reserve(rsync2_job_base* b, qbuf* q, uint64_t len) {
  uint64_t need = 0;
  for (uint64_t off = 0; off < len; off += b->bs) {
    need += qbuf_chunk_cost(len - off < b->bs ? len - off : b->bs);
  }
  return qbuf_reserve(q, need, b->ops.errp);
}

int rsync2_queue_write(rsync2_job_base* b, qbuf* q, const void* data, uint64_t len,
                       const char* log_fmt, const char* what) {
  const int r = queue_pieces(b, q, static_cast<const unsigned char*>(data), len, log_fmt, what);
  qbuf_unreserve(q);
  return r;
}

int rsync2_emit(rsync2_job_base* b, qbuf* q, const void* data, size_t n, const char* log_fmt) {
  const int w = qbuf_write_wait(q, data, n, -1, job_stopped, b);
  if (w == -2) return 1;
  if (w != 0) LOGE(RSYNC2_TAG, log_fmt, w);
  return w == 0 ? 0 : -1;
}

uint64_t rsync2_sig_limit(int64_t file_size, uint64_t sig_max) {
  const uint64_t most = sig_max != 0 ? sig_max : RSYNC2_SIG_MAX;
  if (file_size < 0) return most;
  const uint64_t need =
      static_cast<uint64_t>(file_size) > RSYNC2_SIG_FLOOR ? static_cast<uint64_t>(file_size)
                                                          : RSYNC2_SIG_FLOOR;
  return need < most ? need : most;
}
