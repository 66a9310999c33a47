// The patch job: a peer's delta applied to the base file into a temporary file that replaces the
// target only once the whole delta applied.
#include <cstdlib>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_stat.h"
#include "librsync2/internal/rsync2_jobs.h"

namespace {

rs_result rsync_patch_copy_cb(void* opaque, rs_long_t pos, size_t* len, void** buf) {
  auto* j = static_cast<rsync_patch_job*>(opaque);
  if (*len > j->copy_size) {
    void* nb = std::realloc(j->copy_buf, *len);
    if (!nb) return RS_MEM_ERROR;
    j->copy_buf = static_cast<unsigned char*>(nb);
    j->copy_size = *len;
  }
  int64_t n = j->b.ops.pread(j->base, j->copy_buf, *len, pos);
  if (n < 0) return RS_IO_ERROR;
  *buf = j->copy_buf;
  *len = static_cast<size_t>(n);
  return RS_DONE;
}

void patch_fail(rsync_patch_job* j, int32_t code) {
  rsync2_job_fail(&j->b, code);
}

void cmd_patch_func(void* p) {
  auto* j = static_cast<rsync_patch_job*>(p);
  j->job = rs_patch_begin(rsync_patch_copy_cb, j);
  if (!j->job) {
    patch_fail(j, -1);
    return;
  }
  size_t left = 0;
  for (;;) {
    if (j->b.done.load()) return;
    int64_t n = qbuf_mread_wait2(j->in, j->in_buf + left, j->b.bs - left,
                                 rsync2_wait_ms(j->in, 500));
    if (n < 0) {
      LOGE(RSYNC2_TAG, "qbuf_mread_wait2 error: %d", static_cast<int>(n));
      patch_fail(j, -1);
      return;
    }
    if (j->b.stop.load()) return;
    bool ended = n == 0 && qbuf_is_eof(j->in) && qbuf_empty(j->in);
    if (n == 0 && !ended) continue;
    rs_buffers_t bufs{};
    bufs.next_in = reinterpret_cast<char*>(j->in_buf);
    bufs.avail_in = left + static_cast<size_t>(n);
    bufs.eof_in = ended ? 1 : 0;
    for (;;) {
      bufs.next_out = reinterpret_cast<char*>(j->out_buf);
      bufs.avail_out = j->b.bs;
      size_t in_before = bufs.avail_in;
      rs_result r = rs_job_iter(j->job, &bufs);
      size_t produced = j->b.bs - bufs.avail_out;
      if (produced) {
        int64_t w =
            j->b.ops.pwrite(j->temp, j->out_buf, produced, static_cast<int64_t>(j->written));
        if (w != static_cast<int64_t>(produced)) {
          pl_errp e{};
          j->b.ops.vperror(j->temp, &e);
          LOGE(RSYNC2_TAG, "write_func failed: %d", e.code);
          patch_fail(j, e.code ? e.code : -1);
          return;
        }
        j->written += produced;
      }
      if (r == RS_DONE) {
        rsync2_job_done(&j->b);
        return;
      }
      if (r != RS_BLOCKED && r != RS_RUNNING) {
        LOGE(RSYNC2_TAG, "rs_job_iter failed: %d", static_cast<int>(r));
        patch_fail(j, -1);
        return;
      }
      if (j->b.stop.load()) return;
      bool progress = produced > 0 || bufs.avail_in < in_before;
      if (!progress) break;
      if (bufs.avail_in == 0 && produced == 0) break;
    }
    left = bufs.avail_in;
    if (left) std::memmove(j->in_buf, bufs.next_in, left);
    if (ended || left == j->b.bs) {
      LOGE(RSYNC2_TAG, "EOF reached but patch job not done: %d", 0);
      patch_fail(j, -1);
      return;
    }
  }
}

void release_state(rsync_patch_job* j) {
  if (j->job) rs_job_free(j->job);
  j->job = nullptr;
  if (j->base) j->b.ops.close(j->base);
  if (j->temp) j->b.ops.close(j->temp);
  j->base = nullptr;
  j->temp = nullptr;
}

}  // namespace

rsync_patch_job* rsync_patch_new(const rsync2_param* p) {
  auto* j = new (std::nothrow) rsync_patch_job{};
  if (!j) return nullptr;
  j->in = qbuf_init(rsync2_queue_cap(p->bs));
  j->in_buf = static_cast<unsigned char*>(std::malloc(p->bs));
  j->out_buf = static_cast<unsigned char*>(std::malloc(p->bs));
  if (!j->in || !j->in_buf || !j->out_buf ||
      rsync2_base_init(&j->b, p, "patch_cmder", cmd_patch_func, j) != 0) {
    rsync_patch_free(j);
    return nullptr;
  }
  qbuf_set_account(j->in, p->mem);
  return j;
}

void rsync_patch_free(rsync_patch_job* j) {
  if (!j || j->b.stuck) return;
  rsync2_base_stop(&j->b);
  if (j->b.stuck) return;
  rsync2_base_exit(&j->b);
  bool had_temp = j->temp != nullptr;
  release_state(j);
  // An unfinished transfer leaves no temporary file behind.
  if (had_temp && j->temp_path[0]) os_unlink(j->temp_path);
  qbuf_exit(j->in);
  std::free(j->in_buf);
  std::free(j->out_buf);
  std::free(j->copy_buf);
  delete j;
}

int rsync_patch_open(rsync_patch_job* j, os_file* base, os_file* temp, const char* target_path,
                     const char* temp_path) {
  if (j->base || j->temp || j->b.stuck || !target_path || !temp_path ||
      std::strlen(target_path) >= sizeof j->target ||
      std::strlen(temp_path) >= sizeof j->temp_path) {
    // Refused: the files offered are closed and the new temporary file removed, as a failed
    // open of the other jobs closes its file.
    ERRP_SET(j->b.ops.errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    if (base) j->b.ops.close(base);
    if (temp) j->b.ops.close(temp);
    if (temp && temp_path) os_unlink(temp_path);
    return -2;
  }
  std::strcpy(j->target, target_path);
  std::strcpy(j->temp_path, temp_path);
  j->base = base;
  j->temp = temp;
  j->written = 0;
  qbuf_reset(j->in);
  if (rsync2_base_start(&j->b) != 0) {
    rsync_patch_close(j, nullptr);
    ERRP_SET(j->b.ops.errp, VERR_GENERAL_FAILURE, "cmder_post_msg3 failed");
    return -1;
  }
  return 0;
}

int rsync_patch_write(rsync_patch_job* j, const void* data, uint64_t len) {
  if (len == 0) {
    rsync2_stream_end(j->in);
    return 0;
  }
  const int refused = rsync2_queue_reserve(&j->b, j->in, len);
  if (refused != 0) return refused;
  return rsync2_queue_write(&j->b, j->in, data, len, "qbuf_write_timeout failed: %d",
                            "the delta could not be queued");
}

const pl_errp* rsync_patch_err(const rsync_patch_job* j) {
  return j->b.ops.errp;
}

int rsync_patch_close(rsync_patch_job* j, const os_file_attr* attr) {
  // A delta the caller ended is applied to its end before the job is stopped: a close right
  // after the last write must not race the job into throwing the finished work away.
  if (qbuf_is_eof(j->in) && j->b.thread) {
    std::atomic<int32_t>* stop = &j->b.stop;
    (void)cmder_wait_idle(j->b.thread, RSYNC2_CLOSE_WAIT_MS, stop);
  }
  int waited = rsync2_base_stop(&j->b);
  if (waited != 0) return waited;  // the thread still holds the job: nothing released
  release_state(j);
  int r;
  if (j->b.done.load()) {
    r = os_rename(j->temp_path, j->target);
    if (r != 0) {
      ERRP_SET(j->b.ops.errp, r, "rename of the temporary file failed");
      os_unlink(j->temp_path);
    } else if (attr) {
      r = os_set_file_lstat(j->target, attr);
      if (r != 0) ERRP_SET(j->b.ops.errp, r, "the attributes could not be set");
    }
  } else {
    os_unlink(j->temp_path);
    r = j->b.result.load();
    if (r == 0) {
      r = -1;
      ERRP_SET(j->b.ops.errp, r, "the delta ended before the patch was complete");
    } else {
      ERRP_SET(j->b.ops.errp, r, "the patch job failed");
    }
  }
  j->temp_path[0] = 0;
  j->b.done.store(0);
  j->b.result.store(0);
  j->b.finished.store(0);
  return r;
}
