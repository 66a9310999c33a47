// The signature job: a file in, its rsync signature out.
#include <cstdlib>
#include <new>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "librsync2/internal/rsync2_jobs.h"

namespace {

void sig_fail(rsync_sig_job* j, int32_t code) {
  rsync2_job_fail(&j->b, code);
}

void cmd_sig_file_func(void* p) {
  auto* j = static_cast<rsync_sig_job*>(p);
  const rsync2_pump_end e = rsync2_pump(
      &j->b, j->job, j->file, j->in_buf, j->out_buf, "ctx->read_func eno=%d", false,
      [j](const unsigned char* data, size_t n) {
        return rsync2_emit(&j->b, j->out, data, n, "qbuf_write error: %d");
      },
      [](rs_result r, const rs_buffers_t& bufs) {
        LOGE(RSYNC2_TAG, "rs_job_iter (sig) avail_out=%d eof_in=%d failed: %d",
             static_cast<int>(bufs.avail_out), bufs.eof_in, static_cast<int>(r));
      });
  if (e.failed) {
    sig_fail(j, e.code);
  } else if (e.done) {
    rsync2_stream_end(j->out);
    rsync2_job_done(&j->b);
  }
}

}  // namespace

rsync_sig_job* rsync_sig_new(const rsync2_param* p) {
  auto* j = new (std::nothrow) rsync_sig_job{};
  if (!j) return nullptr;
  j->strong_len = p->strong_len;
  j->out = qbuf_init(rsync2_queue_cap(p->bs));
  j->in_buf = static_cast<unsigned char*>(std::malloc(p->bs));
  j->out_buf = static_cast<unsigned char*>(std::malloc(p->bs));
  if (!j->out || !j->in_buf || !j->out_buf ||
      rsync2_base_init(&j->b, p, "sig_cmder", cmd_sig_file_func, j) != 0) {
    if (!j->out) LOGE(RSYNC2_TAG, "qbuf_init failed\n");
    rsync_sig_free(j);
    return nullptr;
  }
  qbuf_set_account(j->out, p->mem);
  return j;
}

void rsync_sig_free(rsync_sig_job* j) {
  if (!j) return;
  if (j->b.stuck) return;  // its thread still uses it
  rsync2_base_stop(&j->b);
  if (j->b.stuck) return;
  rsync2_base_exit(&j->b);
  if (j->job) rs_job_free(j->job);
  if (j->file) j->b.ops.close(j->file);
  rsync2_uncharge(&j->b);
  qbuf_exit(j->out);
  std::free(j->in_buf);
  std::free(j->out_buf);
  delete j;
}

int rsync_sig_open(rsync_sig_job* j, os_file* file, int32_t block_len) {
  if (block_len <= 0) {
    LOGE(RSYNC2_TAG, "invalid block_len=%d", block_len);
    ERRP_SET(j->b.ops.errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    if (file) j->b.ops.close(file);
    return -2;
  }
  if (j->file || j->b.stuck) {
    ERRP_SET(j->b.ops.errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    if (file) j->b.ops.close(file);
    return -2;
  }
  // The library keeps a window of up to two blocks over the file while it sums them.
  const int64_t size = j->b.ops.size != nullptr ? j->b.ops.size(file) : -1;
  if (rsync2_charge(&j->b, rsync2_window(static_cast<uint64_t>(block_len), size)) != 0) {
    j->b.ops.close(file);
    return j->b.ops.errp->code;
  }
  qbuf_reset(j->out);
  j->job = rs_sig_begin(static_cast<size_t>(block_len), static_cast<size_t>(j->strong_len),
                        static_cast<rs_magic_number>(0));
  if (!j->job) {
    rsync2_uncharge(&j->b);
    j->b.ops.close(file);
    ERRP_SET(j->b.ops.errp, VERR_GENERAL_FAILURE, "rs_sig_begin failed");
    return -1;
  }
  j->file = file;
  if (rsync2_base_start(&j->b) != 0) {
    rsync_sig_close(j);
    ERRP_SET(j->b.ops.errp, VERR_GENERAL_FAILURE, "cmder_post_msg3 failed");
    return -1;
  }
  return 0;
}

int64_t rsync_sig_read(rsync_sig_job* j, void* buf, uint64_t len) {
  if (len < j->b.bs) {
    ERRP_SET(j->b.ops.errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    return -2;
  }
  bool finished = j->b.finished.load(std::memory_order_acquire) != 0;
  int64_t n = qbuf_read_chunk(j->out, buf, len);
  if (n > 0) return n;
  if (finished) {
    int32_t r = j->b.result.load();
    if (r) ERRP_SET(j->b.ops.errp, r, "the signature job failed");
    return r;
  }
  ERRP_SET(j->b.ops.errp, VERR_TRY_AGAIN, "Retry the operation.");
  return -52;
}

const pl_errp* rsync_sig_err(const rsync_sig_job* j) {
  return j->b.ops.errp;
}

int rsync_sig_close(rsync_sig_job* j) {
  int r = rsync2_base_stop(&j->b);
  if (r != 0) return r;
  if (j->job) rs_job_free(j->job);
  j->job = nullptr;
  if (j->file) j->b.ops.close(j->file);
  j->file = nullptr;
  rsync2_uncharge(&j->b);
  return 0;
}
