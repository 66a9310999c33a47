// The delta job: a peer's signature in, the delta from the peer's copy to our file out.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "liblog/liblog.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/memory/mem_budget.h"
#include "librsync2/internal/rsync2_jobs.h"

namespace {

void delta_fail(rsync_delta_job* j, int32_t code) {
  j->state.store(3);
  rsync2_job_fail(&j->b, code);
}

// Phase 1: the signature from the input queue into a signature set with its hash table.
bool load_signature(rsync_delta_job* j) {
  j->load = rs_loadsig_begin(&j->sumset);
  if (!j->load) {
    delta_fail(j, -1);
    return false;
  }
  size_t left = 0;  // input the library has not taken yet, at the buffer's start
  for (;;) {
    int64_t n = qbuf_mread_wait2(j->in, j->sig_buf + left, j->b.bs - left,
                                 rsync2_wait_ms(j->in, 500));
    if (n < 0) {
      LOGE(RSYNC2_TAG, "qbuf_mread_wait2 failed: %d", static_cast<int>(n));
      delta_fail(j, -1);
      return false;
    }
    if (j->b.stop.load()) return false;
    bool ended = n == 0 && qbuf_is_eof(j->in) && qbuf_empty(j->in);
    if (n == 0 && !ended && left == 0) continue;
    rs_buffers_t bufs{};
    bufs.next_in = reinterpret_cast<char*>(j->sig_buf);
    bufs.avail_in = left + static_cast<size_t>(n);
    bufs.eof_in = ended ? 1 : 0;
    rs_result r;
    do {
      r = rs_job_iter(j->load, &bufs);
    } while (r == RS_RUNNING && bufs.avail_in > 0);
    left = bufs.avail_in;
    if (left) std::memmove(j->sig_buf, bufs.next_in, left);
    if (r == RS_DONE) {
      rs_job_free(j->load);
      j->load = nullptr;
      rs_result h = rs_build_hash_table(j->sumset);
      if (h != RS_DONE) {
        LOGE(RSYNC2_TAG, "rs_build_hash_table failed: %d", static_cast<int>(h));
        delta_fail(j, -1);
        return false;
      }
      j->state.store(1);
      return true;
    }
    if (r == RS_BLOCKED || r == RS_RUNNING) {
      if (ended && left == 0) {
        LOGE(RSYNC2_TAG, "rs_job_iter (load) failed: %d", static_cast<int>(r));
        delta_fail(j, -1);
        return false;
      }
      if (left == j->b.bs) {  // the library took nothing from a full buffer
        LOGE(RSYNC2_TAG, "rs_job_iter (load) failed: %d", static_cast<int>(r));
        delta_fail(j, -1);
        return false;
      }
      continue;
    }
    LOGE(RSYNC2_TAG, "rs_job_iter (load) failed: %d", static_cast<int>(r));
    delta_fail(j, -1);
    return false;
  }
}

void cmd_delta_func(void* p) {
  auto* j = static_cast<rsync_delta_job*>(p);
  if (!load_signature(j)) return;
  j->job = rs_delta_begin(j->sumset);
  if (!j->job) {
    delta_fail(j, -1);
    return;
  }
  const rsync2_pump_end e = rsync2_pump(
      &j->b, j->job, j->file, j->file_buf, j->out_buf, "read_func failed: %d", true,
      [j](const unsigned char* data, size_t n) {
        return rsync2_emit(&j->b, j->out, data, n, "qbuf_write_timeout (delta) failed: %d");
      },
      [](rs_result r, const rs_buffers_t&) {
        LOGE(RSYNC2_TAG, "rs_job_iter (delta) failed: %d", static_cast<int>(r));
      });
  if (e.failed) {
    delta_fail(j, e.code);
  } else if (e.done) {
    rsync2_stream_end(j->out);
    j->state.store(2);
    rsync2_job_done(&j->b);
  }
}

void release_state(rsync_delta_job* j) {
  if (j->load) rs_job_free(j->load);
  if (j->job) rs_job_free(j->job);
  if (j->sumset) rs_free_sumset(j->sumset);
  j->load = nullptr;
  j->job = nullptr;
  j->sumset = nullptr;
  if (j->file) j->b.ops.close(j->file);
  j->file = nullptr;
  rsync2_uncharge(&j->b);
}

// What the library will hold once it has taken len more bytes of the signature, with its
// header as far as those bytes bring it (a strong-sum length not yet seen counts as the
// shortest, which costs the most).
uint64_t sig_cost_after(const rsync_delta_job* j, const unsigned char* data, uint64_t len) {
  unsigned char head[12] = {};
  std::memcpy(head, j->sig_head, j->sig_head_len);
  const uint64_t more = std::min<uint64_t>(len, sizeof head - j->sig_head_len);
  if (more != 0) std::memcpy(head + j->sig_head_len, data, more);
  const bool whole = j->sig_head_len + more == sizeof head;
  const uint32_t block_len = whole ? pl_load_be32(head + 4) : 0;
  const uint32_t strong_len = whole ? pl_load_be32(head + 8) : 1;
  return rsync2_sig_cost(j->sig_bytes + len, strong_len, block_len, j->file_size);
}

}  // namespace

rsync_delta_job* rsync_delta_new(const rsync2_param* p) {
  auto* j = new (std::nothrow) rsync_delta_job{};
  if (!j) return nullptr;
  j->in = qbuf_init(rsync2_queue_cap(p->bs));
  j->out = qbuf_init(rsync2_queue_cap(p->bs));
  j->file_buf = static_cast<unsigned char*>(std::malloc(p->bs));
  j->sig_buf = static_cast<unsigned char*>(std::malloc(p->bs));
  j->out_buf = static_cast<unsigned char*>(std::malloc(p->bs));
  if (!j->in || !j->out || !j->file_buf || !j->sig_buf || !j->out_buf ||
      rsync2_base_init(&j->b, p, "delta_cmder", cmd_delta_func, j) != 0) {
    rsync_delta_free(j);
    return nullptr;
  }
  qbuf_set_account(j->in, p->mem);
  qbuf_set_account(j->out, p->mem);
  return j;
}

void rsync_delta_free(rsync_delta_job* j) {
  if (!j || j->b.stuck) return;
  rsync2_base_stop(&j->b);
  if (j->b.stuck) return;
  rsync2_base_exit(&j->b);
  release_state(j);
  qbuf_exit(j->in);
  qbuf_exit(j->out);
  std::free(j->file_buf);
  std::free(j->sig_buf);
  std::free(j->out_buf);
  delete j;
}

int rsync_delta_open(rsync_delta_job* j, os_file* file) {
  if (j->file || j->b.stuck) {
    ERRP_SET(j->b.ops.errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    if (file) j->b.ops.close(file);
    return -2;
  }
  j->file = file;
  j->state.store(0);
  j->sig_bytes = 0;
  j->sig_head_len = 0;
  j->file_size = j->b.ops.size != nullptr ? j->b.ops.size(file) : -1;
  j->sig_limit = rsync2_sig_limit(j->file_size, j->b.ops.sig_max);
  qbuf_reset(j->in);
  qbuf_reset(j->out);
  if (rsync2_base_start(&j->b) != 0) {
    rsync_delta_close(j);
    ERRP_SET(j->b.ops.errp, VERR_GENERAL_FAILURE, "cmder_post_msg3 failed");
    return -1;
  }
  return 0;
}

int64_t rsync_delta_write(rsync_delta_job* j, const void* data, uint64_t len) {
  if (len == 0) {
    rsync2_stream_end(j->in);
    return 0;
  }
  if (len > j->sig_limit - std::min(j->sig_bytes, j->sig_limit)) {
    // The job ends: what it has of the signature is of no use.
    LOGE(RSYNC2_TAG, "signature of %llu bytes past its limit of %llu",
         static_cast<unsigned long long>(j->sig_bytes + len),
         static_cast<unsigned long long>(j->sig_limit));
    delta_fail(j, -2);
    j->b.stop.store(1);
    ERRP_SET(j->b.ops.errp, VERR_INVALID_PARAMETER,
             "the signature is longer than one for this file needs (at most %llu bytes)",
             static_cast<unsigned long long>(j->sig_limit));
    return -2;
  }
  // The bytes' room in the queue and what the library will hold of the signature are charged
  // before any of it is queued: a write the account refuses changes nothing and the job goes on.
  const uint64_t cost = sig_cost_after(j, static_cast<const unsigned char*>(data), len);
  const uint64_t more = cost > j->b.charged.held() ? cost - j->b.charged.held() : 0;
  if (rsync2_charge(&j->b, more) != 0) return j->b.ops.errp->code;
  const int refused = rsync2_queue_reserve(&j->b, j->in, len);
  if (refused != 0) {
    j->b.charged.shrink(more);
    return refused;
  }
  int w = rsync2_queue_write(&j->b, j->in, data, len, "qbuf_write failed: %d",
                             "the signature could not be queued");
  const uint64_t head = std::min<uint64_t>(len, sizeof j->sig_head - j->sig_head_len);
  std::memcpy(j->sig_head + j->sig_head_len, data, head);
  j->sig_head_len += static_cast<uint32_t>(head);
  j->sig_bytes += len;
  return w != 0 ? w : static_cast<int64_t>(len);
}

int64_t rsync_delta_read(rsync_delta_job* j, void* buf, uint64_t len) {
  if (len < j->b.bs) {
    ERRP_SET(j->b.ops.errp, VERR_INVALID_PARAMETER, "Invalid parameter.");
    return -2;
  }
  bool finished = j->b.finished.load(std::memory_order_acquire) != 0;
  int64_t n = qbuf_mread_wait2(j->out, buf, len, rsync2_wait_ms(j->out, 100));
  if (n > 0) return n;
  if (finished) {
    int32_t r = j->b.result.load();
    if (r) ERRP_SET(j->b.ops.errp, r, "the delta job failed");
    return r;
  }
  ERRP_SET(j->b.ops.errp, VERR_TRY_AGAIN, "Retry the operation.");
  return -52;
}

const pl_errp* rsync_delta_err(const rsync_delta_job* j) {
  return j->b.ops.errp;
}

int rsync_delta_close(rsync_delta_job* j) {
  int r = rsync2_base_stop(&j->b);
  if (r != 0) return r;
  release_state(j);
  return 0;
}
