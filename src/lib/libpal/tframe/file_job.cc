// The family of the file jobs: one row a kind, through which a slot is opened, fed, read and
// closed.
#include "libpal/tframe/file_job.h"

#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"

namespace {

struct job_row {
  const char* missing;  // the text of a step without a job of the kind
  int (*open)(file_job* slot, const file_job_param* p, pl_errp* errp);
};

constexpr job_row kRows[FILE_JOB_KINDS] = {
    {.missing = "no hashing job",
     .open = [](file_job* slot, const file_job_param* p, pl_errp* errp) {
       slot->hash = file_hash_open(&p->job, errp);
       return slot->hash != nullptr ? 0 : -1;
     }},
    {.missing = "no byte-count job",
     .open = [](file_job* slot, const file_job_param* p, pl_errp* errp) {
       const file_hash_param& j = p->job;
       const file_bcount_param cp{.user = j.user,
                                  .pread = j.pread,
                                  .vperror = j.vperror,
                                  .block_size = j.block_size,
                                  .pool_mode = j.pool_mode,
                                  .saved = j.saved,
                                  .thread_opts = j.thread_opts};
       slot->count = file_bcount_open(&cp, errp);
       return slot->count != nullptr ? 0 : -1;
     }},
};

}  // namespace

int file_job_open(file_job* slot, const file_job_param* p, pl_errp* errp) {
  PL_CHK_ASSERT("pal", slot != nullptr && p != nullptr && p->kind < FILE_JOB_KINDS, -1);
  file_job_close(slot);
  return kRows[p->kind].open(slot, p, errp);
}

bool file_job_ready(const file_job* slot, file_job_kind kind, pl_errp* errp) {
  if ((kind == FILE_JOB_HASH ? slot->hash != nullptr : slot->count != nullptr)) return true;
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", kRows[kind].missing);
  return false;
}

int file_job_cal(file_job* slot, int64_t off, uint32_t len) {
  if (slot->hash != nullptr) return file_hash_cal(slot->hash, off, len);
  if (slot->count != nullptr) return file_bcount_cal(slot->count, off, len);
  return -1;
}

int file_job_state(file_job* slot, char* text, size_t size) {
  if (slot->hash != nullptr) return file_hash_get_ctx(slot->hash, text, size);
  if (slot->count != nullptr) return file_bcount_get_ctx(slot->count, text, size);
  if (text != nullptr && size > 0) text[0] = '\0';
  return -1;
}

void file_job_close(file_job* slot) {
  if (slot == nullptr) return;
  (void)file_hash_close(slot->hash);
  (void)file_bcount_close(slot->count);
  *slot = {};
}
