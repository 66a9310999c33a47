// The one-level listing (style 1): the subdirectories of one directory into one stream, its
// other entries into the other, each stream closed by "\r%d".
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "liblog/liblog.h"
#include "libpal/comm/verror.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_tbuf.h"
#include "librdir/internal/librdir_int.h"
#include "librdir/misc.h"

namespace {

constexpr const char* TAG = "rdir";

// The directory's handle, whose content hashes end at the job's stop flag.
os_dir* open_listed(librdir_ctx* ctx, const char* dir) {
  os_dir* d = nullptr;
  if (ctx->open_dir == nullptr) {
    d = os_opendir3(dir, nullptr, ctx->hash_algo, ctx->hash_max_size, ctx->list_flags);
  } else {
    const int fd = ctx->open_dir(ctx->user, dir, 0);
    if (fd < 0) return nullptr;
    d = os_opendir3_fd(fd, dir, nullptr, ctx->hash_algo, ctx->hash_max_size, ctx->list_flags);
  }
  if (d != nullptr) d->stop = &ctx->stop;
  return d;
}

}  // namespace

void librdir_cmd_lsdir(librdir_ctx* ctx, const char* dir) {
  LOGV(TAG, "dir=%s", dir);
  errno = 0;
  ctx->cur_dir = open_listed(ctx, dir);
  int status = 0;
  if (ctx->cur_dir == nullptr) {
    const int eno = errno != 0 ? errno : EIO;
    status = os_verr_get(eno);
    LOGE(TAG, "opendir [%s] veno=%d %s\n", dir, status, os_errno_msg(eno));
  } else {
    os_dirent* e = nullptr;
    while (ctx->stop.load() == 0 && (e = os_readdir(ctx->cur_dir)) != nullptr) {
      if (rdir_entry_keep(ctx, dir, e) == 0) continue;
      str_tbuf_clear(ctx->line);
      if (librdir_stat_line(ctx->line, e, nullptr) != 0) continue;
      qbuf* q = (e->st.type & 0x1ff) == OS_ST_DIR ? ctx->dirs_q : ctx->files_q;
      if (rdir_qbuf_write(ctx, q, ctx->line->data, static_cast<size_t>(ctx->line->len)) != 0) {
        if (ctx->stop.load() != 0) break;
        LOGE(TAG, "qbuf_write_timeout hqbuf_file failed\n");
      }
    }
    if (ctx->stop.load() == 0 && e == nullptr && errno != 0) {
      const int eno = errno;
      status = os_verr_get(eno);
      LOGE(TAG, "os_readdir [%s] veno=%d %s\n", dir, status, os_errno_msg(eno));
    }
  }
  if (ctx->stop.load() == 0) {
    char end[32];
    const int n = snprintf(end, sizeof end, "\r%d", status);
    (void)rdir_qbuf_write(ctx, ctx->files_q, end, static_cast<size_t>(n));
    (void)rdir_qbuf_write(ctx, ctx->dirs_q, end, static_cast<size_t>(n));
  }
  (void)os_closedir(ctx->cur_dir);
  ctx->cur_dir = nullptr;
}
