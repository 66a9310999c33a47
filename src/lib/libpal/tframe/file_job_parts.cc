// The parts both file jobs share: the source they read, the error of a failed read, their
// charges on the job ledger, the pool-mode chunk and the tests' block hook.
#include "libpal/tframe/internal/file_job_parts.h"

#include <algorithm>
#include <cerrno>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/memory/mbuf.h"
#include "libpal/os/os_file.h"
#include "libpal/tframe/internal/file_job_hook.h"
#include "libpal/tframe/thread_pool.h"

std::atomic<file_job_block_fn> file_job_block_hook{nullptr};

namespace {

int64_t default_pread(void* user, void* buf, size_t len, int64_t off) {
  return os_file_pread(static_cast<os_file*>(user), buf, len, off);
}

}  // namespace

file_job_src file_job_src_of(void* user, file_hash_pread_fn pread, file_hash_vperror_fn vperror) {
  return {user, pread != nullptr ? pread : default_pread, vperror};
}

void file_job_read_failed(const file_job_src& src, int64_t n, pl_errp* errp) {
  if (n == 0) {
    ERRP_SET(errp, VERR_EOF, "Reached the end of the file.");
  } else if (src.pread == default_pread) {
    ERRP_SET(errp, os_verr_get(errno), "%s", os_errno_str());
  } else {
    PL_ASSERT_T("pal", src.vperror != nullptr, "ctx->vperror!=NULL");
    src.vperror(src.user, errp);
  }
}

uint64_t file_job_blocks_bytes(uint64_t chunk, uint32_t block_size) {
  const uint64_t blocks = (chunk + block_size - 1) / block_size;
  return blocks * block_size + blocks * (sizeof(mbuf2_block) + sizeof(void*));
}

int file_job_pool_cal(const file_job_pool_chunk& c, int64_t off, uint32_t len) {
  mbuf2_reset(c.blocks);
  int rc = 0;
  uint64_t done = 0;
  uint64_t idx = 0;
  while (done < len) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(c.block_size, len - done));
    mbuf2_block* b = mbuf2_get_block(c.blocks);
    if (b == nullptr) {
      LOG_AT_FN("cal_pool", LV_ERR, "pal", "%s\n", c.no_block_text);
      ERRP_SET(c.errp, VERR_GENERAL_FAILURE, "%s", c.no_block_text);
      rc = -1;
      break;
    }
    const int64_t n = c.read(c.read_ctx, b->data, want, off + static_cast<int64_t>(done));
    if (n <= 0) {
      file_job_read_failed(*c.src, n, c.errp);
      rc = -1;
      break;
    }
    b->len = static_cast<uint64_t>(n);
    b->idx = idx++;
    b->user = c.user;
    if (thead_ctx_create(c.pool, c.task, b) != 0) {
      ERRP_SET(c.errp, VERR_NO_MEMORY, nullptr);
      rc = -1;
      break;
    }
    done += static_cast<uint64_t>(n);
    if (static_cast<uint32_t>(n) < c.block_size) break;
  }
  // The posted tasks use the block array: wait for them in every case.
  if (thread_pool_wait_idle(c.pool, static_cast<int>(c.timeout_ms)) != 0) {
    if (c.timeout_log != nullptr) LOG_AT_FN("cal_pool", LV_ERR, "pal", "%s", c.timeout_log);
    ERRP_SET(c.errp, VERR_TIMEOUT, nullptr);
    return -1;
  }
  return rc;
}
