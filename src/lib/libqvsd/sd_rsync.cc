// The delta-transfer glue: the ioctl2 sub-commands that drive a connection's bundle of
// signature, delta and patch jobs (librsync2), and the sharing of a bundle between connections.
//
// Every path a client names goes through the connection's checks: the signature and delta jobs
// read a file checked for reading; the patch job's target is checked for writing (the write right
// included) by its name, and for a user with rules the base is opened through the one confined
// open while the temporary file is created, renamed over the target and removed only beneath the
// target's directory as opened confined ("/proc/self/fd/N/NAME"), which the bundle holds open
// until the patch is closed. So no link or swapped directory leads a patch out of the allowed
// directory, and a link in it is replaced, never written through.
//
// A bundle is counted: the context that made it and every context that took it with the sharing
// sub-command hold one reference each, and the last to let go frees it (its threads stopped
// first, then its files closed and an unfinished patch's temporary file removed). Each job has
// its own mutex and its own error record, so two connections may drive one bundle at once and
// neither frees or reopens a job the other is in the middle of using.
//
// Log lines go under the tag "sdsrv".
#include "libqvsd/internal/sd_rsync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_mutex.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_flags.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"
#include "librsync2/librsync2.h"

struct sd_rsync_bundle {
  int refs = 1;  // under the slot lock
  rsync2_ctx* jobs = nullptr;
  // One job of each kind at a time: each lock holds its job (jobs->sig, ->delta, ->patch).
  qv::mutex sig_mu, delta_mu, patch_mu;
  int patch_dir GUARDED_BY(patch_mu) = -1;  // the confined directory of the open patch's target
  // What its jobs may hold open at once, taken by the connection that made it: each job's files
  // and the directory of the patch's target. Given back once the last reference has closed them.
  static constexpr uint64_t kFds = RSYNC2_SIG_FDS + RSYNC2_DELTA_FDS + RSYNC2_PATCH_FDS + 1;
  vf_fd_hold fds;
};

namespace {

constexpr const char* TAG = "sdsrv";

// Guards every context's slot pointer (written by its own thread, read by a context that takes
// the bundle) and every bundle's count. Taken inside the pool lock by the sharing sub-command,
// never the other way round.
qv::mutex& slot_mu() {
  // Never destroyed (threads may outlive exit), and made in static storage: the first use may be
  // a connection's teardown, where a failed allocation would have nowhere to go.
  alignas(qv::mutex) static unsigned char room[sizeof(qv::mutex)];
  static qv::mutex* m = new (room) qv::mutex();
  return *m;
}

void unref(sd_rsync_bundle* b) {
  if (b == nullptr) return;
  bool last = false;
  {
    const qv::lock g(slot_mu());
    last = --b->refs == 0;
  }
  if (!last) return;
  // The threads end before the files close and the temporary file goes, which is named through
  // the patch's directory descriptor: that closes last.
  rsync2_exit(b->jobs);
  {
    const qv::lock g(b->patch_mu);  // the last reference: nobody waits, the lock is free
    if (b->patch_dir >= 0) (void)close(b->patch_dir);
  }
  delete b;
}

// Puts b into the context's slot and lets go of what it held.
void set_slot(srv_ctx* ctx, sd_rsync_bundle* b) {
  sd_rsync_bundle* old = nullptr;
  {
    const qv::lock g(slot_mu());
    old = ctx->rsync;
    ctx->rsync = b;
  }
  unref(old);
}

int fail(sd_x2& a, int code, const char* text) {
  ERRP_SET(&a.c.err, code, "%s", text);
  a.out_len = 0;
  return -1;
}
int bad_param(sd_x2& a) {
  return fail(a, VERR_INVALID_PARAMETER, verr2str(VERR_INVALID_PARAMETER));
}
// A job's failure: its own record into the request's.
int job_failed(sd_x2& a, const pl_errp* e) {
  errp_set_from(&a.c.err, e);
  if (a.c.err.code == 0) ERRP_SET(&a.c.err, VERR_GENERAL_FAILURE, "the delta transfer failed");
  a.out_len = 0;
  return -1;
}

// The context's bundle (its own thread reads its own slot), or NULL with -2.
sd_rsync_bundle* bundle(sd_x2& a, const char* fn) {
  sd_rsync_bundle* b = a.c.ctx->rsync;
  if (b == nullptr) {
    LOG_AT_FN(fn, LV_ERR, TAG, "error: no delta-transfer bundle\n");
    (void)fail(a, VERR_INVALID_PARAMETER, "no delta-transfer bundle");
  }
  return b;
}

// Splits the text as types; fewer than need values log "ret=%d error: ret<%d" and give false
// (-2 in the request's record).
template <class... T>
bool fields(sd_x2& a, const char* fn, const char* types, int need, T*... out) {
  const int ret = str_scanf_sep_val(a.text, "\t", 0, types, out...);
  if (ret < need) {
    LOG_AT_FN(fn, LV_ERR, TAG, "ret=%d error: ret<%d", ret, need);
    (void)bad_param(a);
    return false;
  }
  return true;
}

constexpr uint32_t kReadFlags = OS_PF_RO | OS_PF_POPEN | OS_PF_SEQUENTIAL;

// The file a signature or delta job reads: checked for reading, opened confined for a user
// with rules, else opened as the check resolved it. NULL with errp filled.
os_file* open_source(srv_ctx* ctx, const char* path, pl_errp* errp) {
  if (sd_rights_confined(ctx->rights)) {
    return vf_confined_file(ctx, path, nullptr, 0, kReadFlags, errp);
  }
  char checked[4096];
  if (!check_rule_allowed_2(ctx, path, SD_CHK_READ, checked, sizeof checked, errp)) return nullptr;
  os_file* f = os_file_open(checked, kReadFlags | OS_PF_NAME_NO_FMT);
  if (f == nullptr) sd_os_error(errp, "os_file_open");
  return f;
}

// ---- The bundle ----

}  // namespace

int srv_rsync_init(sd_x2& a) {
  a.out_len = 0;
  int strong_len = 0, bs = 0;
  if (!fields(a, "srv_rsync_init", "int|int", 2, &strong_len, &bs)) return -1;
  LOG_AT_FN("srv_rsync_init", LV_DBG, TAG, "strong_len=%d bs=%d", strong_len, bs);
  // bs sizes six buffers per bundle and is the smallest read a client may ask for: a reply must
  // be able to carry it.
  rsync2_param p{};
  p.strong_len = strong_len;
  p.bs = static_cast<uint32_t>(bs);
  // The bundle draws on the budget of the user who made it, on whichever connection it is used.
  p.mem = a.c.ctx->job_mem;
  auto* b = bs > 0 && sd_size_ok(bs) != 0 ? new (std::nothrow) sd_rsync_bundle() : nullptr;
  if (b != nullptr && b->fds.add(a.c.ctx, sd_rsync_bundle::kFds, &a.c.err) == 0) {
    b->jobs = rsync2_init(&p, &a.c.err);
  }
  if (b == nullptr || b->jobs == nullptr) {
    delete b;
    LOG_AT_FN("srv_rsync_init", LV_ERR, TAG, "rsync_sig_init strong_len=%d bs=%d failed\n",
              strong_len, bs);
    // A refusal of the user's budget keeps its own status and text.
    if (a.c.err.code != 0) {
      a.out_len = 0;
      return -1;
    }
    return fail(a, -1, "rsync_sig_init failed");
  }
  set_slot(a.c.ctx, b);
  return 0;
}

int srv_rsync_exit(sd_x2& a) {
  a.out_len = 0;
  LOG_AT_FN("srv_rsync_exit", LV_DBG, TAG, "==>");
  set_slot(a.c.ctx, nullptr);
  return 0;
}

void sd_rsync_free(srv_ctx* ctx) {
  set_slot(ctx, nullptr);
}

// ---- Signature job ----

int srv_rsync_sig_open(sd_x2& a) {
  a.out_len = 0;
  char* path = nullptr;
  int block_len = 0;
  if (!fields(a, "srv_rsync_sig_open", "estr|int", 2, &path, &block_len)) return -1;
  sd_rsync_bundle* b = bundle(a, "srv_rsync_sig_open");
  if (b == nullptr) return -1;
  os_file* f = open_source(a.c.ctx, path, &a.c.err);
  if (f == nullptr) return -1;
  const qv::lock g(b->sig_mu);
  if (rsync_sig_open(b->jobs->sig, f, block_len) != 0) {  // f is closed on failure
    LOG_AT_FN("srv_rsync_sig_open", LV_ERR, TAG, "rsync_sig_open block_len=%d failed\n",
              block_len);
    return job_failed(a, rsync_sig_err(b->jobs->sig));
  }
  return 0;
}

int srv_rsync_sig_close(sd_x2& a) {
  a.out_len = 0;
  sd_rsync_bundle* b = bundle(a, "srv_rsync_sig_close");
  if (b == nullptr) return -1;
  const qv::lock g(b->sig_mu);
  if (rsync_sig_close(b->jobs->sig) != 0) return job_failed(a, rsync_sig_err(b->jobs->sig));
  return 0;
}

int srv_rsync_sig_read(sd_x2& a) {
  sd_rsync_bundle* b = bundle(a, "srv_rsync_sig_read");
  if (b == nullptr) return -1;
  if (a.out == nullptr) return bad_param(a);
  const qv::lock g(b->sig_mu);
  const int64_t n = rsync_sig_read(b->jobs->sig, a.out, a.olen);
  if (n < 0) return job_failed(a, rsync_sig_err(b->jobs->sig));
  a.out_len = static_cast<size_t>(n);
  return 0;
}

// ---- Delta job ----

int srv_rsync_delta_open(sd_x2& a) {
  a.out_len = 0;
  char* path = nullptr;
  if (!fields(a, "srv_rsync_delta_open", "estr", 1, &path)) return -1;
  sd_rsync_bundle* b = bundle(a, "srv_rsync_delta_open");
  if (b == nullptr) return -1;
  os_file* f = open_source(a.c.ctx, path, &a.c.err);
  if (f == nullptr) return -1;
  const qv::lock g(b->delta_mu);
  if (rsync_delta_open(b->jobs->delta, f) != 0) {  // f is closed on failure
    return job_failed(a, rsync_delta_err(b->jobs->delta));
  }
  return 0;
}

int srv_rsync_delta_close(sd_x2& a) {
  a.out_len = 0;
  sd_rsync_bundle* b = bundle(a, "srv_rsync_delta_close");
  if (b == nullptr) return -1;
  const qv::lock g(b->delta_mu);
  if (rsync_delta_close(b->jobs->delta) != 0) {
    return job_failed(a, rsync_delta_err(b->jobs->delta));
  }
  return 0;
}

int srv_rsync_delta_write(sd_x2& a) {
  a.out_len = 0;
  sd_rsync_bundle* b = bundle(a, "srv_rsync_delta_write");
  if (b == nullptr) return -1;
  const qv::lock g(b->delta_mu);
  const int64_t r = rsync_delta_write(b->jobs->delta, a.raw, a.raw_len);
  if (r < 0) {
    LOG_AT_FN("srv_rsync_delta_write", LV_ERR, TAG, "rsync2_delta_write len=%d ret=%d",
              static_cast<int>(a.raw_len), static_cast<int>(r));
    return job_failed(a, rsync_delta_err(b->jobs->delta));
  }
  return 0;
}

int srv_rsync_delta_read(sd_x2& a) {
  sd_rsync_bundle* b = bundle(a, "srv_rsync_delta_read");
  if (b == nullptr) return -1;
  if (a.out == nullptr) return bad_param(a);
  const qv::lock g(b->delta_mu);
  const int64_t n = rsync_delta_read(b->jobs->delta, a.out, a.olen);
  if (n < 0) return job_failed(a, rsync_delta_err(b->jobs->delta));
  a.out_len = static_cast<size_t>(n);
  return 0;
}

// ---- Patch job ----

int srv_rsync_patch_open(sd_x2& a) {
  a.out_len = 0;
  char* path = nullptr;
  if (!fields(a, "srv_rsync_patch_open", "estr", 1, &path)) return -1;
  sd_rsync_bundle* b = bundle(a, "srv_rsync_patch_open");
  if (b == nullptr) return -1;
  srv_ctx* ctx = a.c.ctx;
  // The target's name, checked for writing: for a user with rules under its directory opened
  // confined, which the temporary file, the rename and the removal all go through.
  sd_target t;
  if (sd_target_name(ctx, path, SD_CHK_WRITE, &t, &a.c.err) != 0) return -1;
  os_file* base = nullptr;
  if (t.fd >= 0) {
    base = vf_confined_file(ctx, path, nullptr, 0, kReadFlags, &a.c.err);
  } else if ((base = os_file_open(t.path.c_str(), kReadFlags)) == nullptr) {
    sd_os_error(&a.c.err, "os_file_open");
  }
  if (base == nullptr) return -1;
  char temp_path[4096 + 32];
  os_file* temp = os_file_open_temp(t.path.c_str(), temp_path, sizeof temp_path);
  if (temp == nullptr) {
    sd_os_error(&a.c.err, "os_file_open_temp");
    (void)os_file_close(base);
    return -1;
  }
  const qv::lock g(b->patch_mu);
  // Both files are the job's from here, closed (and the temporary file removed) if it refuses.
  if (rsync_patch_open(b->jobs->patch, base, temp, t.path.c_str(), temp_path) != 0) {
    LOG_AT_FN("srv_rsync_patch_open", LV_ERR, TAG, "rsync_patch_open failed\n");
    return job_failed(a, rsync_patch_err(b->jobs->patch));
  }
  if (t.fd >= 0) {
    if (b->patch_dir >= 0) (void)close(b->patch_dir);
    b->patch_dir = t.fd;  // held until the patch closes: its paths name this descriptor
    t.fd = -1;
  }
  return 0;
}

int srv_rsync_patch_close(sd_x2& a) {
  a.out_len = 0;
  srv_ctx* ctx = a.c.ctx;
  os_file_attr attr{};
  const bool with_attr = a.text[0] != 0;
  if (with_attr) {
    if (sd_scanf_file_set_stat(ctx, &attr, a.text) != 8) {
      errp_set_from(&a.c.err, &ctx->errp);
      return -1;
    }
    // A user with rules sets no set-user-id or set-group-id bit and gives nothing to root, as
    // with the other attribute sub-commands.
    if (sd_rights_confined(ctx->rights)) {
      attr.mode &= ~static_cast<uint32_t>(S_ISUID | S_ISGID);
      if (attr.uid == 0 || attr.gid == 0) {
        return fail(a, VERR_PERMISSION_DENIED,
                    "Permission denied (blocked by rule): owner or group 0");
      }
    }
  }
  sd_rsync_bundle* b = bundle(a, "srv_rsync_patch_close");
  if (b == nullptr) return -1;
  const qv::lock g(b->patch_mu);
  const int r = rsync_patch_close(b->jobs->patch, with_attr ? &attr : nullptr);
  // A job still running after the wait may yet use the paths under the directory: it stays.
  if (r != -40 && b->patch_dir >= 0) {
    (void)close(b->patch_dir);
    b->patch_dir = -1;
  }
  if (r != 0) return job_failed(a, rsync_patch_err(b->jobs->patch));
  return 0;
}

int srv_rsync_patch_write(sd_x2& a) {
  a.out_len = 0;
  sd_rsync_bundle* b = bundle(a, "srv_rsync_patch_write");
  if (b == nullptr) return -1;
  const qv::lock g(b->patch_mu);
  if (rsync_patch_write(b->jobs->patch, a.raw, a.raw_len) != 0) {
    return job_failed(a, rsync_patch_err(b->jobs->patch));
  }
  return 0;
}

// ---- Sharing ----

namespace {

// Under the pool lock: a reference to the other context's bundle.
void take_bundle(srv_ctx* other, void* user) {
  const qv::lock g(slot_mu());
  sd_rsync_bundle* b = other->rsync;
  if (b != nullptr) b->refs++;
  *static_cast<sd_rsync_bundle**>(user) = b;
}

}  // namespace

int qvsd_srv_link_ctx_item(sd_call& c, char* text) {
  uint64_t id = 0;
  char* name = nullptr;
  if (str_scanf_sep_val(text, "\t", 0, "u64|str", &id, &name) != 2) {
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return -1;
  }
  if (!ctx_is_valid(id, c.ctx->rights)) {
    LOG_AT_FN("qvsd_srv_link_ctx_item", LV_ERR, TAG, "error: invalid ctx=0x%zx\n",
              static_cast<size_t>(id));
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return -1;
  }
  if (strcmp(name, "rsync") != 0) {
    LOG_AT_FN("qvsd_srv_link_ctx_item", LV_ERR, TAG, "invalid cmd=[%s]", name);
    ERRP_SET(&c.err, VERR_NOT_SUPPORTED,
             "unsupported commands, please upgrade qvsd to the latest version");
    return -1;
  }
  sd_rsync_bundle* b = nullptr;
  if (ctx_visit(id, c.ctx->rights, take_bundle, &b) != 0 || b == nullptr) {
    LOG_AT_FN("qvsd_srv_link_ctx_item", LV_ERR, TAG, "error: ctx=0x%zx has no bundle\n",
              static_cast<size_t>(id));
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
    return -1;
  }
  set_slot(c.ctx, b);  // our own bundle, when another, is let go (freed when ours alone)
  return 0;
}

namespace {

constexpr sd_ioctl2_row kRsyncRows[] = {
    {.cmd = qvp_ioctl2::rsync_init, .run = srv_rsync_init},
    {.cmd = qvp_ioctl2::rsync_exit, .run = srv_rsync_exit},
    {.cmd = qvp_ioctl2::sig_open, .run = srv_rsync_sig_open},
    {.cmd = qvp_ioctl2::sig_close, .run = srv_rsync_sig_close},
    {.cmd = qvp_ioctl2::sig_read, .run = srv_rsync_sig_read},
    {.cmd = qvp_ioctl2::delta_open, .run = srv_rsync_delta_open},
    {.cmd = qvp_ioctl2::delta_close, .run = srv_rsync_delta_close},
    {.cmd = qvp_ioctl2::delta_write, .run = srv_rsync_delta_write},
    {.cmd = qvp_ioctl2::delta_read, .run = srv_rsync_delta_read},
    {.cmd = qvp_ioctl2::patch_open, .run = srv_rsync_patch_open},
    {.cmd = qvp_ioctl2::patch_close, .run = srv_rsync_patch_close},
    {.cmd = qvp_ioctl2::patch_write, .run = srv_rsync_patch_write},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_rsync_rows{kRsyncRows};
