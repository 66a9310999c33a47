// The jobs a connection runs near its data, as "ioctl2" sub-commands: hashing (10103-10105,
// 10110, 10113) and byte counting (10106, 10107) over one of the connection's file handles. The
// work is the file jobs' (file_job.h); these rows parse the argument texts, keep the
// connection's slot of each kind reading through its handle, and answer with the job's state.
// A job holds its record and blocks on the user's job account: an open or a first chunk past the
// budget fails with -8 and the budget's text, holding nothing more.
#include <cinttypes>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_host.h"
#include "libpal/tframe/file_job.h"
#include "libpal/tframe/thread_pool.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

// A job's read and error functions: the handle of its slot's current step.
int64_t job_pread(void* user, void* buf, size_t len, int64_t off) {
  return vf_pread(static_cast<sd_x2_job*>(user)->h, buf, len, off);
}
void job_vperror(void* user, pl_errp* errp) {
  (void)vf_vperror(static_cast<sd_x2_job*>(user)->h, errp);
}

void close_job(sd_x2_job* j) {
  file_job_close(&j->job);
  j->h = nullptr;
}

// The fields that open either job: "x64|int|int|int" handle, a number (the hashing job's
// algorithm flags), block size, pool mode, then the saved state (f[4], NULL when absent). False
// when the text is not that.
bool job_fields(sd_x2& a, char** f, uint64_t* id, int32_t* num, int32_t* block, int32_t* pool) {
  return sd_x2_fields(a.text, f, 5) >= 4 && sd_x2_u64(f[0], 16, id) && sd_x2_int(f[1], num) &&
         sd_x2_int(f[2], block) && sd_x2_int(f[3], pool);
}

// The connection's slot of the kind, its job closed, and the handle id its next job reads; NULL
// (and no slot) with the status set when the handle is not the connection's.
vf_handle* fresh_slot(sd_x2& a, file_job_kind kind, uint64_t id, sd_x2_job** slot) {
  *slot = &sd_x2_state(a)->jobs[kind];
  close_job(*slot);
  return sd_x2_handle(a, id);
}

// Opens jp's job in the slot over the handle, what it holds on the user's job account. 0; -1
// with the job's status in the call's record.
int open_in(sd_x2& a, sd_x2_job* j, vf_handle* h, uint64_t id, file_job_param jp) {
  errp_clear(&j->err);
  jp.job.mem = a.c.ctx->job_mem;
  jp.job.user = j;
  jp.job.pread = job_pread;
  jp.job.vperror = job_vperror;
  j->h = h;
  j->fd = id;
  if (file_job_open(&j->job, &jp, &j->err) == 0) return 0;
  j->h = nullptr;
  errp_set_from(&a.c.err, &j->err);
  return -1;
}

// The slot of the kind ready for a step: its job there and its handle looked up again. NULL with
// the status set.
sd_x2_job* ready_slot(sd_x2& a, file_job_kind kind) {
  sd_x2_job* j = &sd_x2_state(a)->jobs[kind];
  if (!file_job_ready(&j->job, kind, &a.c.err)) return nullptr;
  j->h = sd_x2_handle(a, j->fd);
  return j->h != nullptr ? j : nullptr;
}

// ---- Hashing ----

// 10103: "x64|int|int|int" handle, algorithm flags, block size, pool mode, then the saved state.
int x2_hash_init(sd_x2& a) {
  sd_ioctl2_state* s = sd_x2_state(a);
  a.out_len = 0;
  char* f[5] = {};
  uint64_t id = 0;
  int32_t flags = 0, block = 0, pool = 0;
  if (!job_fields(a, f, &id, &flags, &block, &pool)) return sd_x2_bad_param(a);
  sd_x2_job* j = nullptr;
  vf_handle* h = fresh_slot(a, FILE_JOB_HASH, id, &j);
  if (h == nullptr) return -1;
  const int64_t size = vf_size(h);
  if (pool != 0 && s->hash_pool == nullptr) {
    thread_pool_param pp{.count = os_cpu_count(), .name = "hash_thread_pool", .opts = nullptr};
    s->hash_pool = thread_pool_init(&pp);
    if (s->hash_pool == nullptr) {
      LOG_AT_FN("srv_qhash_init", LV_ERR, TAG, "thread_pool_init failed\n");
      ERRP_SET(&a.c.err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
      return -1;
    }
  }
  file_job_param p{.kind = FILE_JOB_HASH, .job = {}};
  p.job.flags = static_cast<uint32_t>(flags);
  p.job.timeout_ms = SD_HASH_TIMEOUT_MS;
  p.job.obj_size = size > 0 ? size : 0;
  p.job.block_size = static_cast<uint32_t>(block);
  p.job.pool_mode = pool != 0 ? 1 : 0;
  p.job.saved = f[4] != nullptr && f[4][0] != 0 ? f[4] : nullptr;
  p.job.pool = pool != 0 ? s->hash_pool : nullptr;
  if (open_in(a, j, h, id, p) != 0) {
    if (j->err.code == VERR_NOT_SUPPORTED) {
      ERRP_SET(&a.c.err, VERR_NOT_SUPPORTED,
               "unsupported hash, please upgrade qvsd to the latest version");
    }
    return -1;
  }
  return 0;
}

// The hashing job with its handle looked up again; NULL with the status set.
file_hash* hash_job(sd_x2& a) {
  sd_x2_job* j = ready_slot(a, FILE_JOB_HASH);
  return j != nullptr ? j->job.hash : nullptr;
}

// 10105: one algorithm flag; its binary result, and nothing after it.
int x2_hash_result(sd_x2& a) {
  int32_t bit = 0;
  if (!sd_x2_int(a.text, &bit) || bit <= 0) return sd_x2_bad_param(a);
  file_hash* h = hash_job(a);
  if (h == nullptr) return -1;
  const int64_t n = a.out != nullptr ? file_hash_result(h, static_cast<uint32_t>(bit),
                                                        reinterpret_cast<uint8_t*>(a.out), a.olen)
                                     : -1;
  if (n < 0) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "no result for flag=0x%x olen=%zu",
             static_cast<uint32_t>(bit), a.olen);
    return -1;
  }
  a.out_len = static_cast<size_t>(n);
  return 0;
}

// 10110: the algorithm flags this server supports.
int x2_hash_flags(sd_x2& a) {
  return sd_x2_text(a, "%lx", static_cast<unsigned long>(SD_HASH_FLAGS));
}

// 10113: the per-block digest lines of the last chunk, then forgotten.
int x2_hash_blocks(sd_x2& a) {
  file_hash* h = hash_job(a);
  if (h == nullptr) return -1;
  if (a.out == nullptr || file_hash_get_blocks(h, a.out, a.olen) != 0) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "block digests do not fit olen=%zu", a.olen);
    return -1;
  }
  a.out_len = strnlen(a.out, a.olen - 1) + 1;
  return 0;
}

// ---- Byte counting ----

// 10106: "x64|int|int|int" handle, unused, block size, pool mode, then the saved counters.
int x2_bcount_open(sd_x2& a) {
  a.out_len = 0;
  char* f[5] = {};
  uint64_t id = 0;
  int32_t unused = 0, block = 0, pool = 0;
  if (!job_fields(a, f, &id, &unused, &block, &pool) || block < 0) return sd_x2_bad_param(a);
  sd_x2_job* j = nullptr;
  vf_handle* h = fresh_slot(a, FILE_JOB_BCOUNT, id, &j);
  if (h == nullptr) return -1;
  // Saved counters resume only when they are 256 numbers; anything else starts from zero.
  const char* saved = nullptr;
  if (f[4] != nullptr && f[4][0] != 0) {
    uint64_t counts[257];
    bcount_stats st;
    if (file_bcount_stats_str(f[4], counts, &st) == 0) saved = f[4];
  }
  file_job_param p{.kind = FILE_JOB_BCOUNT, .job = {}};
  p.job.block_size = static_cast<uint32_t>(block);
  p.job.pool_mode = pool != 0 ? 1 : 0;
  p.job.saved = saved;
  return open_in(a, j, h, id, p);
}

// ---- The steps of both jobs ----

// What a step logs of its job.
struct job_kind {
  file_job_kind kind;
  const char* log_fn;
  const char* failed;  // the text of a failed step that left no status of its own
};

constexpr job_kind kHashStep = {
    .kind = FILE_JOB_HASH, .log_fn = "srv_qhash_cal", .failed = "hash failed"};
constexpr job_kind kBcountStep = {
    .kind = FILE_JOB_BCOUNT, .log_fn = "srv_bcount_cal", .failed = "byte count failed"};

// "u64|int" offset, length: one chunk of the job, then its state as text (the hashing job's
// running state, the byte count's 256 counters).
int job_step(sd_x2& a, const job_kind& k) {
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  char* f[2] = {};
  uint64_t off = 0;
  int32_t len = 0;
  int r = -1;
  sd_x2_job* j = nullptr;
  if (sd_x2_fields(a.text, f, 2) != 2 || !sd_x2_u64(f[0], 10, &off) || !sd_x2_int(f[1], &len) ||
      len < 0 || off > static_cast<uint64_t>(INT64_MAX)) {
    (void)sd_x2_bad_param(a);
  } else if ((j = ready_slot(a, k.kind)) != nullptr) {
    r = file_job_cal(&j->job, static_cast<int64_t>(off), static_cast<uint32_t>(len));
    if (r != 0) {
      errp_set_from(&a.c.err, &j->err);
      if (a.c.err.code == 0) ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "%s", k.failed);
    } else if (a.out != nullptr) {
      if (file_job_state(&j->job, a.out, a.olen) != 0) a.out[0] = 0;
      a.out_len = strlen(a.out) + 1;
    }
  }
  LOG_AT_FN(k.log_fn, tm.level(r != 0, LV_DBG, LV_VERB), TAG,
            "offset=%lld len=%u time=[%s] ret=%d err: %s\n", static_cast<long long>(off),
            static_cast<uint32_t>(len), tm.text(), r, r != 0 ? errp_get_msg(&a.c.err) : "");
  return r;
}

// 10104: a chunk of the hashing job.
int x2_hash_cal(sd_x2& a) { return job_step(a, kHashStep); }
// 10107: a chunk of the byte count.
int x2_bcount_cal(sd_x2& a) { return job_step(a, kBcountStep); }

constexpr sd_ioctl2_row kJobRows[] = {
    {.cmd = qvp_ioctl2::hash_init, .run = x2_hash_init},
    {.cmd = qvp_ioctl2::hash_cal, .run = x2_hash_cal},
    {.cmd = qvp_ioctl2::hash_result, .run = x2_hash_result},
    {.cmd = qvp_ioctl2::hash_flags, .run = x2_hash_flags},
    {.cmd = qvp_ioctl2::hash_blocks, .run = x2_hash_blocks},
    {.cmd = qvp_ioctl2::bcount_open, .run = x2_bcount_open},
    {.cmd = qvp_ioctl2::bcount_cal, .run = x2_bcount_cal},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_job_rows{kJobRows};

void sd_x2_jobs_end(sd_ioctl2_state* s) {
  for (sd_x2_job& j : s->jobs) close_job(&j);
  (void)thread_ctx_exit(s->hash_pool);
  s->hash_pool = nullptr;
}
