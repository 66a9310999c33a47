// The path queries of "ioctl2": file-system totals (10001), a link's target (10002), extended
// attributes (10003-10005) and a file's CRC-32 (10010). Every path goes through the connection's
// path rules (sd_target.h); attribute names through the one name check.
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/pl_border.h"
#include "libpal/hash/crc.h"
#include "libqvsd/internal/sd_ioctl2_rows.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

// The OS error of a path query and its log text.
const char* os_text(const pl_errp* e) { return e->code == 0 ? "ok" : errp_get_msg(e); }

// Splits "path\tsecond"; false (logged "error param", -2) when the second field is missing.
bool two_fields(sd_x2& a, const char* fn, char** f) {
  if (sd_x2_fields(a.text, f, 2) != 2) {
    LOG_AT_FN(fn, LV_ERR, TAG, "error param\n");
    (void)sd_x2_bad_param(a);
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
  if (e == VERR_NOT_SUPPORTED || e == VERR_NO_DATA) return sd_x2_traced(a.c.ctx) ? LV_ERR : LV_VERB;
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

// "path\tname" of a query on one attribute: the name through the one attribute-name check, the
// path (not followed) through the path rules with check. False with the status set.
bool attr_target(sd_x2& a, const char* fn, int check, char** f, sd_target* t) {
  if (!two_fields(a, fn, f)) return false;
  return sd_check_xattr_name(a.c.ctx->rights, f[1], &a.c.err) != 0 &&
         sd_target_name(a.c.ctx, f[0], check, t, &a.c.err) == 0;
}

// The line of a query on one attribute; its result.
int attr_done(sd_x2& a, const char* fn, sd_req_timer& tm, const sd_target& t, const char* name) {
  LOG_AT_FN(fn, xattr_level(a, tm), TAG, "[%s] attr=[%s] time=[%s] eno=%d [%s]\n",
            t.real.c_str(), name, tm.text(), a.c.err.code, os_text(&a.c.err));
  return a.c.err.code != 0 ? -1 : 0;
}

// 10004: the value of one extended attribute (not followed).
int x2_lgetxattr(sd_x2& a) {
  a.out_len = 0;
  sd_req_timer tm(a.c.ctx);
  char* f[2] = {};
  sd_target t;
  if (!attr_target(a, "srv_lgetxattr", SD_CHK_READ, f, &t)) return -1;
  const ssize_t n = lgetxattr(t.path.c_str(), f[1], a.out, a.out != nullptr ? a.olen : 0);
  if (n < 0) {
    sd_os_error(&a.c.err, "lgetxattr");
  } else {
    a.out_len = a.out != nullptr ? static_cast<size_t>(n) : 0;
  }
  return attr_done(a, "srv_lgetxattr", tm, t, f[1]);
}

// 10005: removes one extended attribute (not followed); needs the write right.
int x2_lrmxattr(sd_x2& a) {
  a.out_len = 0;
  sd_req_timer tm(a.c.ctx);
  char* f[2] = {};
  sd_target t;
  if (!attr_target(a, "srv_lrmxattr", SD_CHK_WRITE, f, &t)) return -1;
  if (lremovexattr(t.path.c_str(), f[1]) != 0) sd_os_error(&a.c.err, "lremovexattr");
  return attr_done(a, "srv_lrmxattr", tm, t, f[1]);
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

constexpr sd_ioctl2_row kPathRows[] = {
    {.cmd = qvp_ioctl2::statvfs, .run = x2_statvfs},
    {.cmd = qvp_ioctl2::readlink, .run = x2_readlink},
    {.cmd = qvp_ioctl2::llsxattr, .run = x2_llsxattr},
    {.cmd = qvp_ioctl2::lgetxattr, .run = x2_lgetxattr},
    {.cmd = qvp_ioctl2::lrmxattr, .run = x2_lrmxattr},
    {.cmd = qvp_ioctl2::crc32, .run = x2_crc32},
};

}  // namespace

constinit const std::span<const sd_ioctl2_row> g_x2_path_rows{kPathRows};
