// The "ioctl" sub-commands of the connection itself: its compressor (10001), the probe (10002),
// its working directory (10010, 10011), and the three switches: the self-update (10200), shell
// mode (10201, sd_shell.cc) and the sharing of a delta-transfer bundle (10202, sd_rsync.cc).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/os/os_thread.h"
#include "libqvsd/internal/sd_ioctl_rows.h"
#include "libqvsd/internal/sd_rsync.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

// 10001: the connection's compressor.
int srv_pack(sd_call& c, uint64_t, char* text) {
  srv_ctx* ctx = c.ctx;
  zcomp_ex* zc = &ctx->zc;
  const size_t n = strlen(text);
  if (n < sizeof zc->name) {
    memcpy(zc->name, text, n + 1);
  } else {
    zc->name[0] = 0;
  }
  const int r = zcomp_open_ex(zc);
  if (r != 0) ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "codec [%s] not supported", text);
  const int lv = log_level_pick(ctx->conf->trace_file_access_enable != 0, r != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_pack", lv, TAG, "[%s] ret=%d\n", zc->name, r);
  return r;
}

// 10002: the probe a client sends to learn that the server is there and answers.
int srv_probe(sd_call&, uint64_t, char*) {
  return 0;
}

// 10010: the connection's working directory must fit len bytes (it is not returned).
int srv_cwd(sd_call& c, uint64_t, char*) {
  const int32_t len = c.i32(2);
  if (!sd_size_ok(len)) return sd_x1_bad_param(c);
  char buf[4096];
  const char* wd = c.ctx->cwd;
  if (wd[0] == 0) {
    if (getcwd(buf, sizeof buf) == nullptr) return sd_os_error(&c.err, "srv_cwd"), -1;
    wd = buf;
  }
  if (strlen(wd) + 1 > static_cast<size_t>(len)) {
    errno = ERANGE;
    sd_os_error(&c.err, "srv_cwd");
    return -1;
  }
  return 0;
}

// 10011: the calling connection's own working directory; no other connection's paths move.
int srv_chdir(sd_call& c, uint64_t, char* text) {
  sd_target t;
  if (sd_target_object(c.ctx, text, SD_CHK_READ, &t, &c.err) != 0) return -1;
  struct stat st {};
  if (stat(t.path.c_str(), &st) != 0) return sd_os_error(&c.err, "srv_chdir"), -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return sd_os_error(&c.err, "srv_chdir"), -1;
  }
  char real[4096];
  const char* dir = t.real.c_str();
  if (t.fd < 0) {
    if (os_realpath(t.path.c_str(), real, sizeof real) == nullptr) {
      return sd_os_error(&c.err, "srv_chdir"), -1;
    }
    dir = real;
  }
  size_t n = strlen(dir);
  const bool slash = n > 0 && dir[n - 1] == '/';
  if (n + (slash ? 1 : 2) > sizeof c.ctx->cwd) return sd_x1_bad_param(c);
  memcpy(c.ctx->cwd, dir, n);
  if (!slash) c.ctx->cwd[n++] = '/';
  c.ctx->cwd[n] = 0;
  return 0;
}

// ---- Self-update ----

std::atomic<bool> g_updating{false};

long update_thread(void* arg) {
  const bool force = arg != nullptr;
  LOG_AT_FN("qvsd_update_thread", LV_DBG, TAG, "==>");
  if (os_chdir_exe_dir() != 0) {
    LOG_AT_FN("qvsd_update_thread", LV_ERR | LOG_F_ERRNO, TAG, "chdir error: ");
  } else {
    // A fixed program and arguments, no shell between: nothing of the request reaches it.
    const char* cmd = force ? "sh ./qvsd-update.sh -f" : "sh ./qvsd-update.sh";
    LOG_AT_FN("qvsd_update_thread", LV_DBG, TAG, "[%s]", cmd);
    char* out = nullptr;
    char* err = nullptr;
    const int r = os_exec_get_output(cmd, 0, &out, &err);
    LOG_AT_FN("qvsd_update_thread", LV_DBG, TAG, "ret=%d out=[%s] err=[%s]", r,
              out != nullptr ? out : "", err != nullptr ? err : "");
    os_free(out);
    os_free(err);
  }
  LOG_AT_FN("qvsd_update_thread", LV_DBG, TAG, "<==");
  g_updating.store(false);
  return 0;
}

int srv_update(sd_call& c, uint64_t, char* text) {
  // The script runs as root: only the main user may start it.
  if (c.ctx->rights == nullptr || c.ctx->rights->rules != nullptr) {
    ERRP_SET(&c.err, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    return -1;
  }
  return qvsd_srv_update(text);
}

// 10202: shares another connection's delta-transfer bundle (sd_rsync.cc).
int srv_link_ctx(sd_call& c, uint64_t, char* text) {
  return qvsd_srv_link_ctx_item(c, text);
}

constexpr sd_ioctl_row kConnRows[] = {
    {.cmd = qvp_ioctl::pack, .run = srv_pack},         {.cmd = qvp_ioctl::probe, .run = srv_probe},
    {.cmd = qvp_ioctl::cwd, .run = srv_cwd},           {.cmd = qvp_ioctl::chdir, .run = srv_chdir},
    {.cmd = qvp_ioctl::update, .run = srv_update},     {.cmd = qvp_ioctl::shell, .run = srv_shell},
    {.cmd = qvp_ioctl::link_ctx, .run = srv_link_ctx},
};

}  // namespace

constinit const std::span<const sd_ioctl_row> g_x1_conn_rows{kConnRows};

int qvsd_srv_update(const char* text) {
  bool expected = false;
  if (!g_updating.compare_exchange_strong(expected, true)) {
    LOG_AT_FN("qvsd_srv_update", LV_DBG, TAG, "Upgrade in progress. Please wait...");
    return 0;
  }
  LOG_AT_FN("qvsd_srv_update", LV_DBG, TAG, "cmd=[%s]", text);
  void* force = text[0] != 0 ? reinterpret_cast<void*>(1) : nullptr;
  os_thread* th = os_thread_init("update", update_thread, force, 0);
  if (th == nullptr) {
    g_updating.store(false);
  } else {
    (void)os_thread_exit(th);
  }
  return 0;
}
