// The "ioctl2" request, its output buffer and its sub-command table; the hashing and
// byte-counting jobs over the connection's handles.
#include "libqvsd/sd_ioctl2.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/hash/crc.h"
#include "libpal/os/os_host.h"
#include "libpal/string/str_conv_fmt.h"
#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_chain.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/internal/sd_ioctl2_tools.h"
#include "libqvsd/internal/sd_rsync.h"
#include "libqvsd/internal/sd_flist.h"
#include "libqvsd/internal/sd_ioctl2_dir.h"
#include "libqvsd/internal/sd_rdir.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

}  // namespace

// The jobs of one connection. A job reads through the handle named by its open; the handle is
// looked up again before every step, so that the job only ever reads through a live handle.
struct sd_ioctl2_state {
  file_hash* hash = nullptr;
  uint64_t hash_fd = 0;
  vf_handle* hash_h = nullptr;
  pl_errp hash_err{};
  thread_pool* hash_pool = nullptr;
  pwritex pwx{};
  bool pwx_open = false;
  uint64_t pwx_fd = 0;
  pl_errp pwx_err{};
  file_bcount* bcount = nullptr;
  uint64_t bcount_fd = 0;
  vf_handle* bcount_h = nullptr;
  pl_errp bcount_err{};
};

namespace {

sd_ioctl2_state* state_of(srv_ctx* ctx) {
  if (ctx->x2 == nullptr) ctx->x2 = new sd_ioctl2_state();
  return ctx->x2;
}

// The job's read and error functions: the handle of the current step.
int64_t hash_pread(void* user, void* buf, size_t len, int64_t off) {
  return vf_pread(static_cast<sd_ioctl2_state*>(user)->hash_h, buf, len, off);
}
void hash_vperror(void* user, pl_errp* errp) {
  (void)vf_vperror(static_cast<sd_ioctl2_state*>(user)->hash_h, errp);
}
int64_t bcount_pread(void* user, void* buf, size_t len, int64_t off) {
  return vf_pread(static_cast<sd_ioctl2_state*>(user)->bcount_h, buf, len, off);
}
void bcount_vperror(void* user, pl_errp* errp) {
  (void)vf_vperror(static_cast<sd_ioctl2_state*>(user)->bcount_h, errp);
}

bool traced(const srv_ctx* ctx) {
  return ctx->conf != nullptr && ctx->conf->trace_file_access_enable != 0;
}

// Splits text at tabs into at most n fields; the last field takes the rest of the text (tabs
// included). The number of fields found.
int split_fields(char* text, char** f, int n) {
  int k = 0;
  char* p = text;
  while (k < n) {
    f[k++] = p;
    if (k == n) break;
    char* tab = strchr(p, '\t');
    if (tab == nullptr) break;
    *tab = 0;
    p = tab + 1;
  }
  return k;
}

// Whole-field numbers: hexadecimal ("x64"), unsigned decimal ("u64") and signed decimal ("int").
bool parse_u64(const char* s, int base, uint64_t* v) {
  if (*s == 0 || *s == '-' || *s == '+' || *s == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long x = strtoull(s, &end, base);
  if (errno != 0 || *end != 0) return false;
  *v = x;
  return true;
}
bool parse_int(const char* s, int32_t* v) {
  if (*s == 0 || *s == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const long x = strtol(s, &end, 10);
  if (errno != 0 || *end != 0 || x < INT32_MIN || x > INT32_MAX) return false;
  *v = static_cast<int32_t>(x);
  return true;
}

int bad_param(sd_x2& a) {
  ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
  a.out_len = 0;
  return -1;
}

// The handle of a job: one of the connection's own file handles.
vf_handle* job_handle(sd_x2& a, uint64_t id) {
  vf_handle* h = vf_find_file(a.c.ctx, id, &a.c.err);
  if (h == nullptr && a.c.err.code == 0) {
    ERRP_SET(&a.c.err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
  }
  return h;
}

void close_hash(sd_ioctl2_state* s) {
  (void)file_hash_close(s->hash);
  s->hash = nullptr;
  s->hash_h = nullptr;
}
void close_bcount(sd_ioctl2_state* s) {
  (void)file_bcount_close(s->bcount);
  s->bcount = nullptr;
  s->bcount_h = nullptr;
}


// ---- Hashing ----

// 10103: "x64|int|int|int" handle, algorithm flags, block size, pool mode, then the saved state.
int x2_hash_init(sd_x2& a) {
  sd_ioctl2_state* s = state_of(a.c.ctx);
  a.out_len = 0;
  char* f[5] = {};
  if (split_fields(a.text, f, 5) < 4) return bad_param(a);
  uint64_t id = 0;
  int32_t flags = 0, block = 0, pool = 0;
  if (!parse_u64(f[0], 16, &id) || !parse_int(f[1], &flags) || !parse_int(f[2], &block) ||
      !parse_int(f[3], &pool)) {
    return bad_param(a);
  }
  close_hash(s);
  vf_handle* h = job_handle(a, id);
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
  errp_clear(&s->hash_err);
  file_hash_param p{};
  p.flags = static_cast<uint32_t>(flags);
  p.user = s;
  p.pread = hash_pread;
  p.vperror = hash_vperror;
  p.timeout_ms = SD_HASH_TIMEOUT_MS;
  p.obj_size = size > 0 ? size : 0;
  p.block_size = static_cast<uint32_t>(block);
  p.pool_mode = pool != 0 ? 1 : 0;
  p.saved = f[4] != nullptr && f[4][0] != 0 ? f[4] : nullptr;
  p.pool = pool != 0 ? s->hash_pool : nullptr;
  s->hash_h = h;
  s->hash_fd = id;
  s->hash = file_hash_open(&p, &s->hash_err);
  if (s->hash == nullptr) {
    s->hash_h = nullptr;
    if (s->hash_err.code == VERR_NOT_SUPPORTED) {
      ERRP_SET(&a.c.err, VERR_NOT_SUPPORTED,
               "unsupported hash, please upgrade qvsd to the latest version");
    } else {
      errp_set_from(&a.c.err, &s->hash_err);
    }
    return -1;
  }
  return 0;
}

// The hashing job with its handle looked up again; NULL with the status set.
file_hash* hash_job(sd_x2& a) {
  sd_ioctl2_state* s = state_of(a.c.ctx);
  if (s->hash == nullptr) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "no hashing job");
    return nullptr;
  }
  s->hash_h = job_handle(a, s->hash_fd);
  return s->hash_h != nullptr ? s->hash : nullptr;
}

// 10104: "u64|int" offset, length; the running state as text.
int x2_hash_cal(sd_x2& a) {
  sd_ioctl2_state* s = state_of(a.c.ctx);
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  char* f[2] = {};
  uint64_t off = 0;
  int32_t len = 0;
  int r = -1;
  if (split_fields(a.text, f, 2) != 2 || !parse_u64(f[0], 10, &off) || !parse_int(f[1], &len) ||
      len < 0 || off > static_cast<uint64_t>(INT64_MAX)) {
    (void)bad_param(a);
  } else if (file_hash* h = hash_job(a); h != nullptr) {
    r = file_hash_cal(h, static_cast<int64_t>(off), static_cast<uint32_t>(len));
    if (r != 0) {
      errp_set_from(&a.c.err, &s->hash_err);
      if (a.c.err.code == 0) ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "hash failed");
    } else if (a.out != nullptr) {
      if (file_hash_get_ctx(h, a.out, a.olen) != 0) a.out[0] = 0;
      a.out_len = strlen(a.out) + 1;
    }
  }
  LOG_AT_FN("srv_qhash_cal", tm.level(r != 0, LV_DBG, LV_VERB), TAG,
            "offset=%lld len=%u time=[%s] ret=%d err: %s\n", static_cast<long long>(off),
            static_cast<uint32_t>(len), tm.text(), r, r != 0 ? errp_get_msg(&a.c.err) : "");
  return r;
}

// 10105: one algorithm flag; its binary result, and nothing after it.
int x2_hash_result(sd_x2& a) {
  int32_t bit = 0;
  if (!parse_int(a.text, &bit) || bit <= 0) return bad_param(a);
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
  sd_ioctl2_state* s = state_of(a.c.ctx);
  a.out_len = 0;
  char* f[5] = {};
  if (split_fields(a.text, f, 5) < 4) return bad_param(a);
  uint64_t id = 0;
  int32_t unused = 0, block = 0, pool = 0;
  if (!parse_u64(f[0], 16, &id) || !parse_int(f[1], &unused) || !parse_int(f[2], &block) ||
      !parse_int(f[3], &pool) || block < 0) {
    return bad_param(a);
  }
  close_bcount(s);
  vf_handle* h = job_handle(a, id);
  if (h == nullptr) return -1;
  // Saved counters resume only when they are 256 numbers; anything else starts from zero.
  const char* saved = nullptr;
  if (f[4] != nullptr && f[4][0] != 0) {
    uint64_t counts[257];
    bcount_stats st;
    if (file_bcount_stats_str(f[4], counts, &st) == 0) saved = f[4];
  }
  errp_clear(&s->bcount_err);
  file_bcount_param p{};
  p.user = s;
  p.pread = bcount_pread;
  p.vperror = bcount_vperror;
  p.block_size = static_cast<uint32_t>(block);
  p.pool_mode = pool != 0 ? 1 : 0;
  p.saved = saved;
  s->bcount_h = h;
  s->bcount_fd = id;
  s->bcount = file_bcount_open(&p, &s->bcount_err);
  if (s->bcount == nullptr) {
    s->bcount_h = nullptr;
    errp_set_from(&a.c.err, &s->bcount_err);
    return -1;
  }
  return 0;
}

// 10107: "u64|int" offset, length; the 256 counters as text.
int x2_bcount_cal(sd_x2& a) {
  sd_ioctl2_state* s = state_of(a.c.ctx);
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  char* f[2] = {};
  uint64_t off = 0;
  int32_t len = 0;
  int r = -1;
  if (split_fields(a.text, f, 2) != 2 || !parse_u64(f[0], 10, &off) || !parse_int(f[1], &len) ||
      len < 0 || off > static_cast<uint64_t>(INT64_MAX)) {
    (void)bad_param(a);
  } else if (s->bcount == nullptr) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "no byte-count job");
  } else if (s->bcount_h = job_handle(a, s->bcount_fd); s->bcount_h != nullptr) {
    r = file_bcount_cal(s->bcount, static_cast<int64_t>(off), static_cast<uint32_t>(len));
    if (r != 0) {
      errp_set_from(&a.c.err, &s->bcount_err);
      if (a.c.err.code == 0) ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "byte count failed");
    } else if (a.out != nullptr) {
      if (file_bcount_get_ctx(s->bcount, a.out, a.olen) != 0) a.out[0] = 0;
      a.out_len = strlen(a.out) + 1;
    }
  }
  LOG_AT_FN("srv_bcount_cal", tm.level(r != 0, LV_DBG, LV_VERB), TAG,
            "offset=%lld len=%u time=[%s] ret=%d err: %s\n", static_cast<long long>(off),
            static_cast<uint32_t>(len), tm.text(), r, r != 0 ? errp_get_msg(&a.c.err) : "");
  return r;
}

// ---- Path queries ----

// The OS error of a path query and its log text.
const char* os_text(const pl_errp* e) { return e->code == 0 ? "ok" : errp_get_msg(e); }

// Splits "path\tsecond"; false (logged "error param", -2) when the second field is missing.
bool two_fields(sd_x2& a, const char* fn, char** f) {
  if (split_fields(a.text, f, 2) != 2) {
    LOG_AT_FN(fn, LV_ERR, TAG, "error param\n");
    (void)bad_param(a);
    return false;
  }
  return true;
}

// 10001: the file-system totals of the path's file system.
int x2_statvfs(sd_x2& a) {
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  sd_target t;
  if (sd_target_object(a.c.ctx, a.text, SD_CHK_READ, &t, &a.c.err) != 0) return -1;
  struct statvfs v {};
  if (statvfs(t.path.c_str(), &v) != 0) {
    sd_os_error(&a.c.err, "statvfs");
  } else {
    (void)sd_x2_text(a, "%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu\t%lu",
                     static_cast<unsigned long>(v.f_bsize), static_cast<unsigned long>(v.f_frsize),
                     static_cast<unsigned long>(v.f_blocks), static_cast<unsigned long>(v.f_bfree),
                     static_cast<unsigned long>(v.f_bavail), static_cast<unsigned long>(v.f_files),
                     static_cast<unsigned long>(v.f_ffree), static_cast<unsigned long>(v.f_favail),
                     static_cast<unsigned long>(v.f_fsid), static_cast<unsigned long>(v.f_flag),
                     static_cast<unsigned long>(v.f_namemax));
  }
  LOG_AT_FN("srv_statvfs", tm.level(a.c.err.code != 0, LV_DBG, LV_VERB), TAG,
            "path=[%s] time=[%s] eno=%d [%s]\n",
            t.real.c_str(), tm.text(), a.c.err.code, os_text(&a.c.err));
  return a.c.err.code != 0 ? -1 : 0;
}

// 10002: the target of a link (the link itself, not followed).
int x2_readlink(sd_x2& a) {
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  sd_target t;
  if (sd_target_name(a.c.ctx, a.text, SD_CHK_READ, &t, &a.c.err) != 0) return -1;
  ssize_t n = 0;
  if (a.out == nullptr) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "olen=0");
  } else if ((n = readlink(t.path.c_str(), a.out, a.olen)) < 0) {
    sd_os_error(&a.c.err, "readlink");
  } else {
    a.out_len = static_cast<size_t>(n);
  }
  LOG_AT_FN("srv_readlink", tm.level(a.c.err.code != 0, LV_DBG, LV_VERB), TAG,
            "[%s] o=[%.*s] time=[%s] eno=%d [%s]\n", t.real.c_str(), static_cast<int>(a.out_len),
            a.out != nullptr ? a.out : "", tm.text(), a.c.err.code, os_text(&a.c.err));
  return a.c.err.code != 0 ? -1 : 0;
}

// Level of an extended-attribute query: "not supported" and "no such attribute" are the
// client's answers, logged at the untimed level unless tracing is on.
int xattr_level(sd_x2& a, sd_req_timer& tm) {
  const int e = a.c.err.code;
  if (e == VERR_NOT_SUPPORTED || e == -304) return traced(a.c.ctx) ? LV_ERR : LV_VERB;
  return tm.level(e != 0, LV_DBG, LV_VERB);
}

// The names of path (not followed) the connection's user may reach, into out (size bytes; NULL
// asks for nothing): their byte count, or -1 with errno (ERANGE when they do not fit).
ssize_t reachable_names(const sd_x2& a, const char* path, char* out, size_t size) {
  const sd_user_rights* rights = a.c.ctx->rights;
  if (!sd_rights_confined(rights)) return llistxattr(path, out, out != nullptr ? size : 0);
  // The whole list is read first: it is what fits once the names out of reach are dropped.
  return pl_border<ssize_t>(-1, [&]() -> ssize_t {
    for (int tries = 0; tries < 3; tries++) {
      const ssize_t need = llistxattr(path, nullptr, 0);
      if (need <= 0) return need;
      std::string all(static_cast<size_t>(need), '\0');
      const ssize_t got = llistxattr(path, all.data(), all.size());
      if (got < 0 && errno == ERANGE) continue;  // the list grew meanwhile
      if (got < 0) return -1;
      const size_t n = sd_xattr_names_reachable(rights, all.data(), static_cast<size_t>(got));
      if (out == nullptr) return static_cast<ssize_t>(n);
      if (n > size) {
        errno = ERANGE;
        return -1;
      }
      memcpy(out, all.data(), n);
      return static_cast<ssize_t>(n);
    }
    errno = ERANGE;
    return -1;
  });
}

// 10003: the extended attribute names of the path (not followed), each ended by NUL; for a user
// with rules the names it may reach.
int x2_llsxattr(sd_x2& a) {
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  sd_target t;
  if (sd_target_name(a.c.ctx, a.text, SD_CHK_READ, &t, &a.c.err) != 0) return -1;
  errno = 0;
  const ssize_t n = reachable_names(a, t.path.c_str(), a.out, a.olen);
  if (n < 0) {
    sd_os_error(&a.c.err, "llistxattr");
  } else {
    a.out_len = a.out != nullptr ? static_cast<size_t>(n) : 0;
  }
  LOG_AT_FN("srv_llsxattr", xattr_level(a, tm), TAG, "[%s] time=[%s] eno=%d [%s]\n",
            t.real.c_str(), tm.text(), a.c.err.code, os_text(&a.c.err));
  return a.c.err.code != 0 ? -1 : 0;
}

// 10004: the value of one extended attribute (not followed).
int x2_lgetxattr(sd_x2& a) {
  a.out_len = 0;
  char* f[2] = {};
  if (!two_fields(a, "srv_lgetxattr", f)) return -1;
  sd_req_timer tm(a.c.ctx);
  sd_target t;
  if (sd_check_xattr_name(a.c.ctx->rights, f[1], &a.c.err) == 0 ||
      sd_target_name(a.c.ctx, f[0], SD_CHK_READ, &t, &a.c.err) != 0) {
    return -1;
  }
  const ssize_t n = lgetxattr(t.path.c_str(), f[1], a.out, a.out != nullptr ? a.olen : 0);
  if (n < 0) {
    sd_os_error(&a.c.err, "lgetxattr");
  } else {
    a.out_len = a.out != nullptr ? static_cast<size_t>(n) : 0;
  }
  LOG_AT_FN("srv_lgetxattr", xattr_level(a, tm), TAG, "[%s] attr=[%s] time=[%s] eno=%d [%s]\n",
            t.real.c_str(), f[1], tm.text(), a.c.err.code, os_text(&a.c.err));
  return a.c.err.code != 0 ? -1 : 0;
}

// 10005: removes one extended attribute (not followed); needs the write right.
int x2_lrmxattr(sd_x2& a) {
  a.out_len = 0;
  char* f[2] = {};
  if (!two_fields(a, "srv_lrmxattr", f)) return -1;
  sd_req_timer tm(a.c.ctx);
  sd_target t;
  if (sd_check_xattr_name(a.c.ctx->rights, f[1], &a.c.err) == 0 ||
      sd_target_name(a.c.ctx, f[0], SD_CHK_WRITE, &t, &a.c.err) != 0) {
    return -1;
  }
  if (lremovexattr(t.path.c_str(), f[1]) != 0) sd_os_error(&a.c.err, "lremovexattr");
  LOG_AT_FN("srv_lrmxattr", xattr_level(a, tm), TAG, "[%s] attr=[%s] time=[%s] eno=%d [%s]\n",
            t.real.c_str(), f[1], tm.text(), a.c.err.code, os_text(&a.c.err));
  return a.c.err.code != 0 ? -1 : 0;
}

// 10010: the CRC-32 of the whole file, "%x".
int x2_crc32(sd_x2& a) {
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  sd_target t;
  if (sd_target_object(a.c.ctx, a.text, SD_CHK_READ, &t, &a.c.err) != 0) return -1;
  uint32_t crc = 0;
  errno = 0;
  if (hash_crc32_file(t.path.c_str(), &crc) != 0) {
    sd_os_error(&a.c.err, "crc32");
  } else {
    (void)sd_x2_text(a, "%x", crc);
  }
  LOG_AT_FN("srv_get_crc32", tm.level(a.c.err.code != 0, LV_DBG, LV_VERB), TAG,
            "[%s] o=[%s] time=[%s] eno=%d [%s]\n", t.real.c_str(),
            a.c.err.code == 0 && a.out != nullptr ? a.out : "", tm.text(), a.c.err.code,
            os_text(&a.c.err));
  return a.c.err.code != 0 ? -1 : 0;
}

// ---- Configuration and contexts ----

// 10: the change rights of the service.
int x2_conf_get(sd_x2& a) {
  if (a.out == nullptr) {
    a.out_len = 0;
    return 0;
  }
  int size = static_cast<int>(a.olen);
  (void)srv_conf_get(a.c.ctx, a.out, &size);
  a.out_len = size > 0 ? static_cast<size_t>(size) : 0;
  return 0;
}

// 11: configuration changes; only the main user (no rules) may send them, and only over TLS:
// their credentials are ciphered under the login key, which anyone who saw a plain login knows.
int x2_conf_set(sd_x2& a) {
  srv_ctx* ctx = a.c.ctx;
  a.out_len = 0;
  if (ctx->rights == nullptr || ctx->rights->rules != nullptr || ctx->tls == 0) {
    ERRP_SET(&a.c.err, VERR_PERMISSION_DENIED, "Permission denied (blocked by config)");
    return -1;
  }
  errp_clear(&ctx->errp);
  if (srv_conf_set(ctx, a.text) != 0) {
    errp_set_from(&a.c.err, &ctx->errp);
    return -1;
  }
  return 0;
}

// 101: 0 keeps this context after its connection ends (for a re-attach), 1 frees it.
int x2_keep_ctx(sd_x2& a) {
  a.out_len = 0;
  int32_t v = 0;
  if (!parse_int(a.text, &v) || (v != 0 && v != 1)) return bad_param(a);
  return srv_pool_keep(a.c.ctx, v == 0, &a.c.err);
}

// 102: this connection's context id.
int x2_ctx_id(sd_x2& a) {
  return sd_x2_text(a, "%lu", static_cast<unsigned long>(a.c.ctx->id));
}

struct ctx_peek {
  uint64_t replies = 0;
  bool running = false;
};

void peek_ctx(srv_ctx* other, void* user) {
  auto* p = static_cast<ctx_peek*>(user);
  p->replies = other->reply_count.load();
  p->running = other->thread != nullptr;
}

void stop_ctx(srv_ctx* other, void*) {
  other->nc.req_stop.store(3);
}

// Another context of the same login user, visited under the pool lock; anything else (an id
// of another user's context included) is an unknown context: -2.
bool visit_ctx(sd_x2& a, const char* fn, uint64_t id, void (*visit)(srv_ctx*, void*),
               void* user) {
  if (ctx_visit(id, a.c.ctx->rights, visit, user) != 0) {
    LOG_AT_FN(fn, LV_ERR, TAG, "error: invalid ctx=0x%zx\n", static_cast<size_t>(id));
    (void)bad_param(a);
    return false;
  }
  return true;
}

// 103: how many replies a context sent; 0 names this connection's own.
int x2_last_idx(sd_x2& a) {
  uint64_t id = 0;
  if (!parse_u64(a.text, 10, &id)) return bad_param(a);
  ctx_peek p;
  if (id == 0 || id == a.c.ctx->id) {
    p.replies = a.c.ctx->reply_count.load();
  } else if (!visit_ctx(a, "srv_fix_get_last_idx", id, peek_ctx, &p)) {
    return -1;
  }
  LOG_AT_FN("srv_fix_get_last_idx", LV_VERB, TAG, "pctx=0x%zx idx=%s\n", static_cast<size_t>(id),
            a.text);
  return sd_x2_text(a, "%lu", static_cast<unsigned long>(p.replies));
}

// 106: 1 when a context has a running connection thread.
int x2_ctx_run_status(sd_x2& a) {
  uint64_t id = 0;
  if (!parse_u64(a.text, 10, &id)) return bad_param(a);
  ctx_peek p;
  if (!visit_ctx(a, "srv_ctx_get_run_status", id, peek_ctx, &p)) return -1;
  LOG_AT_FN("srv_ctx_get_run_status", LV_VERB, TAG, "pctx=0x%zx status=%s\n",
            static_cast<size_t>(id), p.running ? "1" : "0");
  return sd_x2_text(a, "%d", p.running ? 1 : 0);
}

// 107: asks a context's request loop to end at its next read wait.
int x2_ctx_req_stop(sd_x2& a) {
  a.out_len = 0;
  uint64_t id = 0;
  if (!parse_u64(a.text, 10, &id)) return bad_param(a);
  if (!visit_ctx(a, "srv_ctx_req_stop", id, stop_ctx, nullptr)) return -1;
  LOG_AT_FN("srv_ctx_req_stop", LV_VERB, TAG, "pctx=0x%zx\n", static_cast<size_t>(id));
  return 0;
}

// ---- Chained extent I/O ----

int64_t chain_pread(void* h, void* buf, size_t len, int64_t off) {
  return vf_pread(static_cast<vf_handle*>(h), buf, len, off);
}
int64_t chain_pwrite(void* h, const void* buf, size_t len, int64_t off) {
  return vf_pwrite(static_cast<vf_handle*>(h), buf, len, off);
}
void chain_vperror(void* h, pl_errp* errp) { (void)vf_vperror(static_cast<vf_handle*>(h), errp); }

constexpr file_chain_io kChainIo = {chain_pread, chain_pwrite, chain_vperror};

// 10114 / 10115: the packed list in "data" on the connection's own handle "fd". The list is
// validated whole (lengths never negative, every position inside 0..INT64_MAX) before any I/O;
// writes need the write right.
int chain_io(sd_x2& a, bool write) {
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  int64_t r = -1;
  vf_handle* h = nullptr;
  if (write && check_write_allowed_2(a.c.ctx, &a.c.err) == 0) {
    // refused: the status is in the call's record
  } else if ((h = job_handle(a, a.fd)) != nullptr) {
    if (a.out == nullptr) {
      ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "olen=0");
    } else {
      r = write ? file_chain_cpwrite_buf(h, &kChainIo, a.raw, static_cast<int64_t>(a.raw_len),
                                         a.out, static_cast<int64_t>(a.olen), &a.c.err)
                : file_chain_cpread_buf(h, &kChainIo, a.raw, static_cast<int64_t>(a.raw_len),
                                        a.out, static_cast<int64_t>(a.olen), &a.c.err);
      if (r < 0 && a.c.err.code == 0) {
        ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
      }
      if (r >= 0) a.out_len = static_cast<size_t>(r);
    }
  }
  LOG_AT_FN(write ? "srv_chain_write" : "srv_chain_read", tm.level(r < 0, LV_DBG, LV_VERB), TAG,
            "fd=0x%zx len=%zu time=[%s] ret=%zd err: %s\n", static_cast<size_t>(a.fd), a.raw_len,
            tm.text(), static_cast<ssize_t>(r), r < 0 ? errp_get_msg(&a.c.err) : "");
  return r < 0 ? -1 : 0;
}
int x2_chain_read(sd_x2& a) { return chain_io(a, false); }
int x2_chain_write(sd_x2& a) { return chain_io(a, true); }

// ---- Pattern writes ----

int64_t pwx_write(void* h, const void* buf, size_t len, int64_t off) {
  return vf_pwrite(static_cast<vf_handle*>(h), buf, len, off);
}
void pwx_vperror(void* h, pl_errp* errp) { (void)vf_vperror(static_cast<vf_handle*>(h), errp); }

// The largest pattern buffer a client may ask for.
constexpr uint32_t kPwxMaxBuf = 64u << 20;

// 10109: "x64|u32|u32" handle, fill value (0-255, 256 random), buffer size; needs the write right.
int x2_pwritex_init(sd_x2& a) {
  sd_ioctl2_state* s = state_of(a.c.ctx);
  a.out_len = 0;
  char* f[3] = {};
  uint64_t id = 0, fill = 0, size = 0;
  int r = -1;
  if (split_fields(a.text, f, 3) != 3 || !parse_u64(f[0], 16, &id) || !parse_u64(f[1], 10, &fill) ||
      !parse_u64(f[2], 10, &size) || fill > 256 || size == 0 || size > kPwxMaxBuf) {
    (void)bad_param(a);
  } else if (check_write_allowed_2(a.c.ctx, &a.c.err) != 0 && job_handle(a, id) != nullptr) {
    if (s->pwx_open) (void)pwritex_destroy(&s->pwx);
    s->pwx_open = false;
    s->pwx = pwritex{};
    if (pwritex_init(&s->pwx, nullptr, static_cast<uint32_t>(fill), static_cast<uint32_t>(size)) !=
        0) {
      ERRP_SET(&a.c.err, VERR_NO_MEMORY, "%s", verr2str(VERR_NO_MEMORY));
    } else {
      s->pwx.pwrite = pwx_write;
      s->pwx.vperror = pwx_vperror;
      s->pwx.errp = &s->pwx_err;
      s->pwx_open = true;
      s->pwx_fd = id;
      r = 0;
    }
  }
  LOG_AT_FN("srv_pwritex_init", log_level_pick(traced(a.c.ctx) ? 1 : 0, r != 0 ? 1 : 0, LV_VERB,
                                               LV_DBG),
            TAG, "ret=%d err: %s\n", r, r != 0 ? errp_get_msg(&a.c.err) : "");
  return r;
}

// 10108: "u64|u32" offset, length; "%u" the bytes written. Needs the write right.
int x2_pwritex_exec(sd_x2& a) {
  sd_ioctl2_state* s = state_of(a.c.ctx);
  sd_req_timer tm(a.c.ctx);
  a.out_len = 0;
  char* f[2] = {};
  uint64_t off = 0, len = 0;
  int64_t r = -1;
  if (split_fields(a.text, f, 2) != 2 || !parse_u64(f[0], 10, &off) || !parse_u64(f[1], 10, &len) ||
      len > UINT32_MAX || off > static_cast<uint64_t>(INT64_MAX) - len) {
    (void)bad_param(a);
  } else if (!s->pwx_open) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "no pattern write");
  } else if (check_write_allowed_2(a.c.ctx, &a.c.err) != 0) {
    vf_handle* h = job_handle(a, s->pwx_fd);
    if (h != nullptr) {
      s->pwx.handle = h;
      errp_clear(&s->pwx_err);
      r = pwritex_exec(&s->pwx, static_cast<int64_t>(len), static_cast<int64_t>(off));
      s->pwx.handle = nullptr;
      if (r < 0) {
        errp_set_from(&a.c.err, &s->pwx_err);
        if (a.c.err.code == 0) ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "pwrite failed");
      } else {
        (void)sd_x2_text(a, "%u", static_cast<uint32_t>(r));
      }
    }
  }
  LOG_AT_FN("srv_pwritex_exec", tm.level(r < 0, LV_DBG, LV_VERB), TAG,
            "offset=%lld len=%llu time=[%s] ret=%lld err: %s\n", static_cast<long long>(off),
            static_cast<unsigned long long>(len), tm.text(), static_cast<long long>(r),
            r < 0 ? errp_get_msg(&a.c.err) : "");
  return r < 0 ? -1 : 0;
}

// 12: "str|str" name and value: "uid" of a user name, "gid" of a group name, "%u".
int x2_var_get(sd_x2& a) {
  a.out_len = 0;
  char* f[2] = {};
  if (split_fields(a.text, f, 2) != 2) {
    ERRP_SET(&a.c.err, VERR_INVALID_PARAMETER, "var=[%s] invalid", a.text);
    return -1;
  }
  std::string buf(16384, '\0');
  if (strcmp(f[0], "uid") == 0) {
    struct passwd pw {}, *res = nullptr;
    if (getpwnam_r(f[1], &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
      ERRP_SET(&a.c.err, -78, "uid=[%s] not find", f[1]);
      return -1;
    }
    return sd_x2_text(a, "%u", static_cast<unsigned>(pw.pw_uid));
  }
  if (strcmp(f[0], "gid") == 0) {
    struct group gr {}, *res = nullptr;
    if (getgrnam_r(f[1], &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
      ERRP_SET(&a.c.err, -78, "gid=[%s] not find", f[1]);
      return -1;
    }
    return sd_x2_text(a, "%u", static_cast<unsigned>(gr.gr_gid));
  }
  if (strcmp(f[0], "type") == 0) {
    ERRP_SET(&a.c.err, -78, "var=[%s] not find", f[1]);
    return -1;
  }
  ERRP_SET(&a.c.err, VERR_NOT_SUPPORTED, "var=[%s] unsupported", f[0]);
  return -1;
}

constexpr sd_ioctl2_row kIoctl2Table[] = {
    {.cmd = qvp_ioctl2::var_get, .run = x2_var_get},
    {.cmd = qvp_ioctl2::pwritex_init, .run = x2_pwritex_init},
    {.cmd = qvp_ioctl2::pwritex_exec, .run = x2_pwritex_exec},
    {.cmd = qvp_ioctl2::chain_read, .run = x2_chain_read},
    {.cmd = qvp_ioctl2::chain_write, .run = x2_chain_write},
    {.cmd = qvp_ioctl2::conf_get, .run = x2_conf_get},
    {.cmd = qvp_ioctl2::conf_set, .run = x2_conf_set},
    {.cmd = qvp_ioctl2::keep_ctx, .run = x2_keep_ctx},
    {.cmd = qvp_ioctl2::ctx_id, .run = x2_ctx_id},
    {.cmd = qvp_ioctl2::last_idx, .run = x2_last_idx},
    {.cmd = qvp_ioctl2::ctx_run_status, .run = x2_ctx_run_status},
    {.cmd = qvp_ioctl2::ctx_req_stop, .run = x2_ctx_req_stop},
    {.cmd = qvp_ioctl2::statvfs, .run = x2_statvfs},
    {.cmd = qvp_ioctl2::readlink, .run = x2_readlink},
    {.cmd = qvp_ioctl2::llsxattr, .run = x2_llsxattr},
    {.cmd = qvp_ioctl2::lgetxattr, .run = x2_lgetxattr},
    {.cmd = qvp_ioctl2::lrmxattr, .run = x2_lrmxattr},
    {.cmd = qvp_ioctl2::crc32, .run = x2_crc32},
    {.cmd = qvp_ioctl2::hash_init, .run = x2_hash_init},
    {.cmd = qvp_ioctl2::hash_cal, .run = x2_hash_cal},
    {.cmd = qvp_ioctl2::hash_result, .run = x2_hash_result},
    {.cmd = qvp_ioctl2::hash_flags, .run = x2_hash_flags},
    {.cmd = qvp_ioctl2::hash_blocks, .run = x2_hash_blocks},
    {.cmd = qvp_ioctl2::bcount_open, .run = x2_bcount_open},
    {.cmd = qvp_ioctl2::bcount_cal, .run = x2_bcount_cal},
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
    {.cmd = qvp_ioctl2::mfile_open, .run = x2_mfile_open},
    {.cmd = qvp_ioctl2::mfile_close, .run = x2_mfile_close},
    {.cmd = qvp_ioctl2::mfile_get_ret, .run = x2_mfile_get_ret},
    {.cmd = qvp_ioctl2::mfile_list1, .run = x2_mfile_list1},
    {.cmd = qvp_ioctl2::mfile_list2, .run = x2_mfile_list2},
    {.cmd = qvp_ioctl2::mfile_list3, .run = x2_mfile_list3},
    {.cmd = qvp_ioctl2::mfile_list4, .run = x2_mfile_list4},
    {.cmd = qvp_ioctl2::mfile_list5, .run = x2_mfile_list5},
    {.cmd = qvp_ioctl2::mfile_list8, .run = x2_mfile_list8},
    {.cmd = qvp_ioctl2::mfile_list9, .run = x2_mfile_list9},
    {.cmd = qvp_ioctl2::file_ldirent, .run = srv_file_ldirent},
    {.cmd = qvp_ioctl2::cdir, .run = srv_cdir_mt},
    {.cmd = qvp_ioctl2::realpath, .run = srv_realpath_mt},
    {.cmd = qvp_ioctl2::umask, .run = srv_umask},
    {.cmd = qvp_ioctl2::seekdir, .run = srv_seekdir},
    {.cmd = qvp_ioctl2::telldir, .run = srv_telldir},
    {.cmd = qvp_ioctl2::attach_ctx, .run = srv_attach_ctx_noreply},
    {.cmd = qvp_ioctl2::attach_ctx_reply, .run = srv_attach_ctx_reply},
    {.cmd = qvp_ioctl2::disk_health, .run = x2_smctl},
    {.cmd = qvp_ioctl2::shell_cmd, .run = x2_run_shell_cmd},
    {.cmd = qvp_ioctl2::rdir_open, .run = srv_rdir_open},
    {.cmd = qvp_ioctl2::rdir_close, .run = srv_rdir_close},
    {.cmd = qvp_ioctl2::rdir_enum_dir, .run = srv_rdir_enum_dir},
    {.cmd = qvp_ioctl2::rdir_read, .run = srv_rdir_read_dlist},
};

}  // namespace

int sd_x2_text(sd_x2& a, const char* fmt, ...) {
  if (a.out == nullptr) {
    a.out_len = 0;
    return 0;
  }
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(a.out, a.olen, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) + 1 > a.olen) a.out[0] = 0;
  a.out_len = strlen(a.out) + 1;
  return 0;
}

void sd_ioctl2_free(srv_ctx* ctx) {
  sd_rsync_free(ctx);
  sd_flist_free(ctx);
  sd_rdir_free(ctx);
  sd_ioctl2_state* s = ctx->x2;
  if (s == nullptr) return;
  close_hash(s);
  close_bcount(s);
  if (s->pwx_open) (void)pwritex_destroy(&s->pwx);
  (void)thread_ctx_exit(s->hash_pool);
  delete s;
  ctx->x2 = nullptr;
}

int srv_ioctl2(sd_call& c) {
  srv_ctx* ctx = c.ctx;
  const int32_t cmd = c.i32(1);
  const int32_t olen = c.i32(3);
  const auto* raw = static_cast<const uint8_t*>(blobmsg_data(c.tb[2]));
  const size_t raw_len = blobmsg_data_len(c.tb[2]);
  // olen is the client's: refused when negative or above one reply's payload, before the output
  // buffer grows to it.
  char* out = nullptr;
  if (sd_size_ok(olen) == 0) {
    LOG_AT_FN("srv_ioctl2", LV_ERR, TAG, "cmd=%d olen=%d error: invalid output length\n", cmd,
              olen);
    ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
  } else if (olen != 0) {
    out = static_cast<char*>(zcomp_alloc_align_pagesize(&ctx->zc, static_cast<size_t>(olen)));
    if (out == nullptr) {
      LOG_AT_FN("srv_ioctl2", LV_VERB, TAG, "sdcomp_alloc_align_pagesize failed\n");
      return SD_OP_DROP;
    }
  }
  // The argument text never reaches past its field: one without its NUL ends at the field's end.
  std::string text(reinterpret_cast<const char*>(raw),
                   strnlen(reinterpret_cast<const char*>(raw), raw_len));
  // The reply sends out_len bytes of the output buffer, which the connection reuses and which
  // holds what earlier requests (and, through the heap, other connections) left there: a
  // sub-command says how many bytes it produced, and one that says nothing sends nothing.
  sd_x2 a{.c = c, .fd = c.u64(0), .text = text.data(), .raw = raw, .raw_len = raw_len,
          .out = out, .olen = out != nullptr ? static_cast<size_t>(olen) : 0, .out_len = 0,
          .answered = false};
  if (c.ok()) {
    const sd_ioctl2_row* row = nullptr;
    for (const sd_ioctl2_row& x : kIoctl2Table) {
      if (qvp_num(x.cmd) == cmd) row = &x;
    }
    if (row == nullptr) {
      LOG_AT_FN("srv_ioctl3", LV_ERR, TAG, "cmd=%d error: unsupported command\n", cmd);
      ERRP_SET(&c.err, VERR_NOT_SUPPORTED,
               "unsupported commands, please upgrade qvsd to the latest version");
      a.out_len = 0;
    } else {
      const int r = row->run(a);
      if (a.answered) return SD_OP_SILENT;
      if (r >= 0) {
        errp_clear(&c.err);
      } else if (c.err.code == 0) {
        ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
      }
    }
  } else {
    a.out_len = 0;
  }
  if (a.out_len > a.olen) a.out_len = a.olen;
  blob_buf* b = c.reply_begin();
  if (b == nullptr) return SD_OP_DROP;
  void* payload = nullptr;
  blob_attr* field = blobmsg_alloc_binary_buffer(b, qvp_f::DATA, a.out_len, &payload);
  if (field == nullptr) {
    LOG_AT_FN("srv_ioctl2", LV_VERB, TAG, "blobmsg_alloc_binary_buffer failed\n");
    return SD_OP_DROP;
  }
  if (a.out_len != 0) memcpy(payload, a.out, a.out_len);
  c.rate_sent = static_cast<int64_t>(a.out_len);
  return SD_OP_REPLY;
}
