// The listing job: its opening, posting, reading and closing; the walks are in lsdir.cc and
// lsdir2.cc.
#include "librdir/librdir.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/memory/mem_budget.h"
#include "libpal/memory/qbuf.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_tbuf.h"
#include "libpal/tframe/cmder.h"
#include "librdir/internal/librdir_int.h"

namespace {

constexpr const char* TAG = "rdir";
constexpr uint32_t kMsgLsdir = 1;
constexpr uint32_t kMsgLsdir2 = 2;
constexpr int kPostTimeoutMs = 1000;
constexpr int32_t kQueueLimit = 4096;
constexpr size_t kRootBuf = 4096;

// Listing flags of the directory reader from the request flags.
uint32_t list_flags_of(uint32_t req) {
  uint32_t f = 0;
  if (req & 0x1) f |= 0x1;
  if (req & 0x2) f |= OS_DIR_F_XATTR;
  if (req & 0x4) f |= 0x8;
  if (req & 0x8) f |= 0x10;
  if (req & 0x10) f |= OS_DIR_F_HASH;
  return f != 0 ? f : 0x1;
}

void msg_proc(uint32_t id, void* payload, cmder_arg* arg) {
  auto* ctx = static_cast<librdir_ctx*>(arg->user);
  const char* dir = static_cast<const char*>(payload);
  if (dir == nullptr || ctx->stop.load() != 0) return;
  if (id == kMsgLsdir) librdir_cmd_lsdir(ctx, dir);
  if (id == kMsgLsdir2) librdir_cmd_lsdir2(ctx, dir);
}

// A posted directory, run or dropped: its charge goes back.
void free_msg(void* user, uint64_t cost) { static_cast<librdir_ctx*>(user)->mem.shrink(cost); }

void free_ctx(librdir_ctx* ctx) {
  if (ctx->cur_dir != nullptr) (void)os_closedir(ctx->cur_dir);
  (void)qbuf_exit(ctx->dirs_q);
  (void)qbuf_exit(ctx->files_q);
  str_tbuf_free(ctx->line);
  os_free(ctx->root);
  os_free(ctx->hash_algo);
  delete ctx;  // its hold gives the record's charge back
}

// Posts dir, charged to the job's account until the walk has run it (the message's argument is
// the charge, which free_msg gives back).
int post(librdir_ctx* ctx, uint32_t id, const char* dir, pl_errp* errp) {
  if (ctx == nullptr || dir == nullptr) return -1;
  const uint64_t cost = rdir_post_cost(strlen(dir) + 1);
  const int refused = ctx->mem.grow(cost, errp);
  if (refused != 0) return refused;
  const int r = cmder_post_msg3(ctx->cmder, id, dir, cost, kPostTimeoutMs);
  if (r < 0) {
    LOGE(TAG, "cmder_post_msg3 failed\n");
    ctx->mem.shrink(cost);
    if (errp != nullptr) ERRP_SET(errp, VERR_NO_MEMORY, "cmder_post_msg3 failed");
  }
  return r;
}

// Opens dir as the job opens it (for the check of the root): 0, or -1 with errno set.
int probe_dir(const librdir_param* p, const char* dir) {
  if (p->open_dir != nullptr) {
    const int fd = p->open_dir(p->user, dir, 0);
    if (fd < 0) return -1;
    close(fd);
    return 0;
  }
  os_dir* d = os_opendir(dir);
  if (d == nullptr) return -1;
  (void)os_closedir(d);
  return 0;
}

// Reads whole chunks of q into buf until one begins with a carriage return (*ended set).
int check_end(const void* data, uint32_t len) {
  return len != 0 && static_cast<const uint8_t*>(data)[0] == '\r' ? 1 : 0;
}
// A read that found only a little waits a short while for more: a walk slower than its reader
// would otherwise hand out a few lines a request, and the client would pay a round trip for
// each few. While the stream has not ended, less than half the buffer is filled and at least
// kLingerRoom bytes (room for the longest line) are left, more chunks are taken for up to
// kLingerMs after the first. The reader naps between looks instead of waiting on the stream:
// a waiting reader is woken by every line the walk queues, and the two threads would hand the
// processor back and forth once a line.
constexpr uint64_t kLingerMs = 10;
constexpr int64_t kLingerNapMs = 1;
constexpr size_t kLingerRoom = 64 * 1024;

int64_t read_stream(qbuf* q, char* buf, size_t len, uint8_t* ended, int64_t wait_ms) {
  uint8_t stop = 0;
  int64_t n = qbuf_mread_wait3(q, buf, len, check_end, &stop, wait_ms);
  const uint64_t until = os_clock_ms() + kLingerMs;
  while (n > 0 && stop == 0 && len - static_cast<size_t>(n) >= kLingerRoom &&
         static_cast<size_t>(n) < len / 2 && os_clock_ms() < until) {
    os_sleep_ms(kLingerNapMs);
    const int64_t more =
        qbuf_mread_wait3(q, buf + n, len - static_cast<size_t>(n), check_end, &stop, 0);
    if (more < 0) break;
    n += more;
  }
  if (stop != 0) *ended = 1;
  return n;
}

bool aborted(const librdir_ctx* ctx) {
  return ctx->read_abort != nullptr && ctx->read_abort->load();
}

}  // namespace

int rdir_qbuf_write(librdir_ctx* ctx, qbuf* q, const void* data, size_t len) {
  // The stream is bounded: while the reader has not made room the walk waits, until the job is
  // stopped. A chunk larger than the bound never fits.
  if (ctx->stop.load() != 0) return -1;
  const auto stopped = [](void* user) { return static_cast<librdir_ctx*>(user)->stop.load() != 0; };
  return qbuf_write_wait(q, data, len, -1, stopped, ctx) == 0 ? 0 : -1;
}

const char* rdir_rel_path(const librdir_ctx* ctx, const char* dir) {
  const size_t n = strlen(dir);
  return n >= ctx->root_len ? dir + ctx->root_len : dir + n;
}

namespace {

// Drops, in place, the lines of the entry's attribute list ("name\tX\tsize...\n" each) whose
// name the caller's test refuses.
void keep_reachable_xattrs(const librdir_ctx* ctx, os_dirent* e) {
  if (ctx->xattr_allowed == nullptr || e->xattr_list == nullptr) return;
  char* out = e->xattr_list;
  for (char* p = e->xattr_list; *p != 0;) {
    const size_t len = strcspn(p, "\n");
    const size_t line = len + (p[len] == '\n' ? 1 : 0);
    const size_t name_len = strcspn(p, "\t\n");
    const char cut = p[name_len];
    p[name_len] = 0;
    const bool keep = ctx->xattr_allowed(ctx->user, p) != 0;
    p[name_len] = cut;
    if (keep) {
      memmove(out, p, line);
      out += line;
    }
    p += line;
  }
  *out = 0;
}

}  // namespace

int rdir_entry_keep(librdir_ctx* ctx, const char* dir, os_dirent* e) {
  if (lsdir_entry_keep(&ctx->filter, rdir_rel_path(ctx, dir), e, ctx->filter_trace != 0) == 0) {
    return 0;
  }
  keep_reachable_xattrs(ctx, e);
  if (ctx->entry_allowed == nullptr) return 1;
  const int is_dir = (e->st.type & 0x1ff) == OS_ST_DIR ? 1 : 0;
  return pl_border(0, [&] {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(e->name);
    return ctx->entry_allowed(ctx->user, path.c_str(), is_dir);
  });
}

librdir_ctx* librdir_open(const char* dir, const librdir_param* p) {
  if (dir == nullptr || p == nullptr) return nullptr;
  char root[kRootBuf];
  const size_t n = strnlen(dir, sizeof root);
  if (n >= sizeof root) {
    ERRP_SET(p->errp, os_verr_get(ENAMETOOLONG), "%s", os_errno_msg(ENAMETOOLONG));
    return nullptr;
  }
  memcpy(root, dir, n + 1);
  size_t root_len = n;
  if (root_len > 1 && (root[root_len - 1] == '/' || root[root_len - 1] == '\\')) {
    root[--root_len] = 0;
  }
  const char* algo = p->hash_algo != nullptr ? p->hash_algo : "";
  LOGD(TAG, "dir=[%s] flag=%d hash_max_size=%d hash_algo=[%s] FIL=[%s] FEL=[%s] DIL=[%s] DEL=[%s]",
       root, static_cast<int>(p->flags), p->hash_max_size, algo, p->fil ? p->fil : "",
       p->fel ? p->fel : "", p->dil ? p->dil : "", p->del ? p->del : "");
  errno = 0;
  if (probe_dir(p, root) != 0) {
    const int eno = errno != 0 ? errno : EIO;
    ERRP_SET(p->errp, os_verr_get(eno), "%s", os_errno_msg(eno));
    return nullptr;
  }
  mem_hold base(p->mem);
  if (base.grow(MEM_JOB_BASE, p->errp) != 0) return nullptr;
  auto* ctx = new (std::nothrow) librdir_ctx();
  if (ctx == nullptr) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, "%s", os_errno_msg(ENOMEM));
    return nullptr;
  }
  ctx->mem = std::move(base);
  ctx->root = os_strdup(root);
  ctx->root_len = root_len;
  ctx->hash_algo = algo[0] != 0 ? os_strdup(algo) : nullptr;
  ctx->list_flags = list_flags_of(p->flags);
  ctx->req_flags = p->flags;
  ctx->hash_max_size = p->hash_max_size;
  // A negative wait would never end: it is the default, as 0 is.
  ctx->read_timeout_ms = p->read_timeout_ms > 0 ? p->read_timeout_ms : LIBRDIR_READ_TIMEOUT_MS;
  ctx->read_abort = p->read_abort;
  ctx->write_timeout_ms = 5000;
  ctx->errp = p->errp;
  ctx->filter_trace = (p->flags & LIBRDIR_F_TRACE) != 0 ? 1 : 0;
  ctx->user = p->user;
  ctx->open_dir = p->open_dir;
  ctx->entry_allowed = p->entry_allowed;
  ctx->xattr_allowed = p->xattr_allowed;
  ctx->line = str_tbuf_new();
  const bool filter_ok = pl_border(false, [&] {
    (void)rdir_filter_init(&ctx->filter, p->fil, p->fel, p->dil, p->del);
    return true;
  });
  if (ctx->root == nullptr || (algo[0] != 0 && ctx->hash_algo == nullptr) ||
      ctx->line == nullptr || !filter_ok) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, "%s", os_errno_msg(ENOMEM));
    free_ctx(ctx);
    return nullptr;
  }
  const uint64_t cap = p->queue_cap != 0 ? p->queue_cap : LIBRDIR_QUEUE_CAP;
  if ((ctx->dirs_q = qbuf_init(cap)) == nullptr || (ctx->files_q = qbuf_init(cap)) == nullptr) {
    LOGE(TAG, "qbuf_init failed\n");
    ERRP_SET(p->errp, VERR_NO_MEMORY, "qbuf_init failed");
    free_ctx(ctx);
    return nullptr;
  }
  qbuf_set_account(ctx->dirs_q, p->mem);
  qbuf_set_account(ctx->files_q, p->mem);
  cmder_param cp{};
  cp.user = ctx;
  cp.queue_limit = kQueueLimit;
  cp.timer_interval_ms = 1000;
  cp.name = "rdir_cmder";
  cp.msg_proc = msg_proc;
  cp.free_proc = free_msg;
  ctx->cmder = cmder_init(&cp);
  if (ctx->cmder == nullptr) {
    ERRP_SET(p->errp, VERR_NO_MEMORY, "cmder_init failed");
    free_ctx(ctx);
    return nullptr;
  }
  const int r = (p->flags & LIBRDIR_F_STYLE2) != 0 ? librdir_enum_dir2(ctx, ctx->root, p->errp)
                                                   : librdir_enum_dir(ctx, ctx->root, p->errp);
  if (r < 0) {
    (void)librdir_close(ctx);
    return nullptr;
  }
  return ctx;
}

int librdir_enum_dir(librdir_ctx* ctx, const char* dir, pl_errp* errp) {
  return post(ctx, kMsgLsdir, dir, errp);
}
int librdir_enum_dir2(librdir_ctx* ctx, const char* dir, pl_errp* errp) {
  return post(ctx, kMsgLsdir2, dir, errp);
}

int64_t librdir_read_item_list(librdir_ctx* ctx, char* buf, size_t len) {
  if (ctx == nullptr || buf == nullptr) return -1;
  return (ctx->req_flags & LIBRDIR_F_STYLE2) != 0 ? librdir_read_item_list2(ctx, buf, len)
                                                  : librdir_read_item_list1(ctx, buf, len);
}

int64_t librdir_read_item_list1(librdir_ctx* ctx, char* buf, size_t len) {
  if (len < 2) return 0;
  if (ctx->dirs_ended != 0 && ctx->files_ended != 0) {
    ctx->dirs_ended = 0;
    ctx->files_ended = 0;
  }
  const uint64_t start = os_clock_ms();
  for (int pass = 0;; ++pass) {
    const int64_t wait = pass == 0 ? 0 : 500;
    if (ctx->files_ended == 0) {
      const int64_t n = read_stream(ctx->files_q, buf + 1, len - 1, &ctx->files_ended, wait);
      if (n > 0) {
        buf[0] = 'F';
        return n + 1;
      }
    }
    if (ctx->dirs_ended == 0) {
      const int64_t n = read_stream(ctx->dirs_q, buf + 1, len - 1, &ctx->dirs_ended, wait);
      if (n > 0) {
        buf[0] = 'D';
        return n + 1;
      }
    }
    if (aborted(ctx) || os_clock_ms() - start >= static_cast<uint64_t>(ctx->read_timeout_ms)) {
      LOGD(TAG, "readdir data timeout=%d\n", ctx->read_timeout_ms);
      return 0;
    }
  }
}

int64_t librdir_read_item_list2(librdir_ctx* ctx, char* buf, size_t len) {
  const uint64_t start = os_clock_ms();
  for (int pass = 0;; ++pass) {
    uint8_t ended = 0;
    const int64_t n = read_stream(ctx->files_q, buf, len, &ended, pass == 0 ? 0 : 500);
    if (n > 0) return n;
    if (aborted(ctx) || os_clock_ms() - start >= static_cast<uint64_t>(ctx->read_timeout_ms)) {
      LOGD(TAG, "readdir data timeout=%d\n", ctx->read_timeout_ms);
      return 0;
    }
  }
}

int librdir_close(librdir_ctx* ctx) {
  if (ctx == nullptr) return 0;
  // The walk sees the flag at its next entry or wait, and listings still queued are skipped, so
  // the thread goes idle promptly.
  ctx->stop.store(1);
  if (ctx->cmder != nullptr) {
    while (cmder_wait_idle(ctx->cmder, 1000, nullptr) != 0) {
      LOGV(TAG, "waiting for the listing to stop\n");
    }
    (void)cmder_exit(ctx->cmder);
    ctx->cmder = nullptr;
  }
  free_ctx(ctx);
  return 0;
}
