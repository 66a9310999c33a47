// The recursive listing (style 2): the whole tree breadth first, each directory's entries sorted,
// in one stream of "O", "R", "D"/"F", "E" and "X" items and a final "\r".
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>

#include "liblog/liblog.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_tbuf.h"
#include "librdir/internal/librdir_int.h"
#include "librdir/misc.h"

namespace {

constexpr const char* TAG = "rdir";

int put(librdir_ctx* ctx, const char* text, size_t len) {
  if (rdir_qbuf_write(ctx, ctx->files_q, text, len) == 0) return 0;
  if (ctx->stop.load() != 0) return OS_LSDIR_STOP;
  LOGE(TAG, "qbuf_write_timeout hqbuf_file failed\n");
  return 0;
}

int putf(librdir_ctx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int putf(librdir_ctx* ctx, const char* fmt, ...) {
  str_tbuf_clear(ctx->line);
  va_list ap;
  va_start(ap, fmt);
  const int r = str_tbuf_vappendf(ctx->line, fmt, ap);
  va_end(ap);
  if (r < 0) return 0;
  return put(ctx, ctx->line->data, static_cast<size_t>(ctx->line->len));
}

int open_walked(const char* path, int sub, void* user) {
  auto* ctx = static_cast<librdir_ctx*>(user);
  return ctx->open_dir(ctx->user, path, sub);
}

// pl_lsdir_func: one walk event into one item.
int lsdir_func(const char* dir, int mode, int status, void* arg, void* user) {
  auto* ctx = static_cast<librdir_ctx*>(user);
  if (ctx->stop.load() != 0) return OS_LSDIR_STOP;
  switch (mode) {
    case OS_LSDIR_BEGIN: {
      const char* rel = rdir_rel_path(ctx, dir);
      return putf(ctx, "O %s\n", rel[0] != 0 ? rel : "/");
    }
    case OS_LSDIR_OPEN_ERR:
      return putf(ctx, "R %d\r", status);
    case OS_LSDIR_ENTRY: {
      auto* e = static_cast<os_dirent*>(arg);
      if (rdir_entry_keep(ctx, dir, e) == 0) return OS_LSDIR_SKIP;
      const bool is_dir = (e->st.type & 0x1ff) == OS_ST_DIR;
      str_tbuf_clear(ctx->line);
      if (librdir_stat_line(ctx->line, e, is_dir ? "D " : "F ") != 0) return 0;
      return put(ctx, ctx->line->data, static_cast<size_t>(ctx->line->len));
    }
    case OS_LSDIR_END:
      return putf(ctx, "E %d\r", status);
    case OS_LSDIR_DONE:
      return putf(ctx, "X %lld\r", static_cast<long long>(*static_cast<int64_t*>(arg)));
    default:
      LOGE(TAG, "invalid mode=%d", mode);
      return -1;
  }
}

}  // namespace

void librdir_cmd_lsdir2(librdir_ctx* ctx, const char* dir) {
  LOGV(TAG, "==>");
  const os_lsdir_sort_param p{.path = dir,
                              .flags = ctx->list_flags,
                              .hash_alg = ctx->hash_algo,
                              .hash_limit = ctx->hash_max_size,
                              .proc = lsdir_func,
                              .user = ctx,
                              .open_dir = ctx->open_dir != nullptr ? open_walked : nullptr,
                              .stop = &ctx->stop};
  (void)os_lsdir_iterative_sort2(&p);
  if (ctx->stop.load() == 0) (void)put(ctx, "\r", 1);
  LOGV(TAG, "<==");
}
