// The family of the file jobs: one row a kind, {open, step, state, close}, through which a slot
// is opened, fed, read and closed.
#include "libpal/tframe/file_job.h"

#include "libpal/basic/pl_check.h"
#include "libpal/comm/verrmsg.h"

namespace {

struct job_row {
  const char* missing;  // the text of a step without a job of the kind
  // Opens a job of the kind in the empty slot. 0, or -1 with errp filled (the slot stays empty).
  int (*open)(file_job* slot, const file_job_param* p, pl_errp* errp);
  bool (*held)(const file_job& slot);  // the slot holds a job of the kind
  // The kind's own calls on the slot's job of the kind.
  int (*step)(file_job* slot, int64_t off, uint32_t len);
  int (*state)(file_job* slot, char* text, size_t size);
  void (*close)(file_job* slot);  // closes the job, if any, and empties its place in the slot
};

// The row of a kind whose job sits at Job in the slot and is driven by Step, State and Close.
template <auto Job, auto Step, auto State, auto Close>
constexpr job_row kind_row(const char* missing,
                           int (*open)(file_job*, const file_job_param*, pl_errp*)) {
  return {.missing = missing,
          .open = open,
          .held = [](const file_job& slot) { return slot.*Job != nullptr; },
          .step = [](file_job* slot, int64_t off, uint32_t len) {
            return Step(slot->*Job, off, len);
          },
          .state = [](file_job* slot, char* text, size_t size) {
            return State(slot->*Job, text, size);
          },
          .close = [](file_job* slot) {
            (void)Close(slot->*Job);
            slot->*Job = nullptr;
          }};
}

int open_hash(file_job* slot, const file_job_param* p, pl_errp* errp) {
  slot->hash = file_hash_open(&p->job, errp);
  return slot->hash != nullptr ? 0 : -1;
}

int open_count(file_job* slot, const file_job_param* p, pl_errp* errp) {
  const file_hash_param& j = p->job;
  const file_bcount_param cp{.user = j.user,
                             .pread = j.pread,
                             .vperror = j.vperror,
                             .block_size = j.block_size,
                             .pool_mode = j.pool_mode,
                             .saved = j.saved,
                             .thread_opts = j.thread_opts,
                             .mem = j.mem};
  slot->count = file_bcount_open(&cp, errp);
  return slot->count != nullptr ? 0 : -1;
}

constexpr job_row kRows[FILE_JOB_KINDS] = {
    kind_row<&file_job::hash, file_hash_cal, file_hash_get_ctx, file_hash_close>(
        "no hashing job", open_hash),
    kind_row<&file_job::count, file_bcount_cal, file_bcount_get_ctx, file_bcount_close>(
        "no byte-count job", open_count),
};

// The row of the job the slot holds, or NULL for an empty slot.
const job_row* held_row(const file_job& slot) {
  for (const job_row& r : kRows) {
    if (r.held(slot)) return &r;
  }
  return nullptr;
}

}  // namespace

int file_job_open(file_job* slot, const file_job_param* p, pl_errp* errp) {
  PL_CHK_ASSERT("pal", slot != nullptr && p != nullptr && p->kind < FILE_JOB_KINDS, -1);
  file_job_close(slot);
  return kRows[p->kind].open(slot, p, errp);
}

bool file_job_ready(const file_job* slot, file_job_kind kind, pl_errp* errp) {
  if (kRows[kind].held(*slot)) return true;
  ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", kRows[kind].missing);
  return false;
}

int file_job_cal(file_job* slot, int64_t off, uint32_t len) {
  const job_row* r = held_row(*slot);
  return r != nullptr ? r->step(slot, off, len) : -1;
}

int file_job_state(file_job* slot, char* text, size_t size) {
  if (const job_row* r = held_row(*slot)) return r->state(slot, text, size);
  if (text != nullptr && size > 0) text[0] = '\0';
  return -1;
}

void file_job_close(file_job* slot) {
  if (slot == nullptr) return;
  for (const job_row& r : kRows) r.close(slot);
}
