#include "librsync2/librsync2.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/os/os_file.h"
#include "librsync2/internal/rsync2_jobs.h"

namespace {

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
  if (!b->ops.errp) b->ops.errp = &b->err;
  if (!b->ops.read) {
    b->ops.read = file_read;
    b->ops.pread = file_pread;
    b->ops.pwrite = file_pwrite;
    b->ops.close = file_close;
    b->ops.vperror = file_vperror;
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
    ERRP_SET(b->ops.errp, -40, "Timeout.");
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

int rsync2_queue_write(rsync2_job_base* b, qbuf* q, const void* data, uint64_t len,
                       const char* log_fmt, const char* what) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (uint64_t off = 0; off < len; off += b->bs) {
    uint64_t piece = len - off < b->bs ? len - off : b->bs;
    int w = qbuf_write_timeout(q, p + off, piece, RSYNC2_QUEUE_WAIT_MS);
    if (w != 0) {
      LOGE(RSYNC2_TAG, log_fmt, w);
      ERRP_SET(b->ops.errp, w, "%s", what);
      return w;
    }
  }
  return 0;
}

rsync2_ctx* rsync2_init(const rsync2_param* param) {
  if (!param || param->bs == 0 || param->strong_len < 0 || param->strong_len > 64) return nullptr;
  auto* ctx = new (std::nothrow) rsync2_ctx{};
  if (!ctx) return nullptr;
  ctx->sig = rsync_sig_new(param);
  ctx->delta = rsync_delta_new(param);
  ctx->patch = rsync_patch_new(param);
  if (!ctx->sig || !ctx->delta || !ctx->patch) {
    rsync2_exit(ctx);
    return nullptr;
  }
  return ctx;
}

void rsync2_exit(rsync2_ctx* ctx) {
  if (!ctx) return;
  // Every thread is stopped before any job releases its files.
  if (ctx->sig) rsync2_base_stop(&ctx->sig->b);
  if (ctx->delta) rsync2_base_stop(&ctx->delta->b);
  if (ctx->patch) rsync2_base_stop(&ctx->patch->b);
  rsync_sig_free(ctx->sig);
  rsync_delta_free(ctx->delta);
  rsync_patch_free(ctx->patch);
  delete ctx;
}

int32_t rsync_sig_block_len(uint64_t size) {
  auto n = static_cast<int64_t>(std::sqrt(static_cast<double>(size)) + 0.999999);
  if (n < 700) n = 700;
  return static_cast<int32_t>(n);
}
