// The sub-commands of "ioctl" that act on paths (create, remove, rename, link, mode, owner, times,
// size), on the attributes of paths and open files, on open handles, and on the connection
// (working directory, self-update, shell mode, bundle sharing).
//
// A user with path rules never has the client's text reach the OS: each path is reached through
// a descriptor opened confined beneath the allow directory (internal/sd_target.h), a name that
// is created, removed, renamed or linked in its directory without following it. For such a user
// device nodes are never made, set-user-id and set-group-id bits are dropped from modes, and an
// owner or group 0 is refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_border.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/str_conv_fmt.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd/internal/sd_ioctl_cmds.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_rsync.h"
#include "libqvsd/sd_conf.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_file.h"
#include "libqvsd/sd_handle.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

bool confined(const sd_call& c) { return sd_rights_confined(c.ctx->rights); }

int invalid(sd_call& c) {
  ERRP_SET(&c.err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
  return -1;
}

int refuse(sd_call& c, const char* why) {
  ERRP_SET(&c.err, VERR_PERMISSION_DENIED, "Permission denied (blocked by rule): %s", why);
  return -1;
}

// Cuts text at its first tab: the rest after it, or NULL when there is none.
char* cut_tab(char* text) {
  char* t = strchr(text, '\t');
  if (t == nullptr) return nullptr;
  *t = 0;
  return t + 1;
}

// The second field of a "path<TAB>rest" text, logging "buf=[%s] error param\n" when it is missing.
char* second(const char* name, char* text) {
  std::string whole = text;
  char* rest = cut_tab(text);
  if (rest == nullptr) LOG_AT_FN(name, LV_ERR, TAG, "buf=[%s] error param\n", whole.c_str());
  return rest;
}

// Modes and owners a user with rules may set: no set-user-id or set-group-id bit, no owner or
// group 0 (a file of root's made by the client would be root's to run).
uint32_t safe_mode(const sd_call& c, uint32_t mode) {
  return confined(c) ? mode & ~static_cast<uint32_t>(S_ISUID | S_ISGID) : mode;
}
bool owner_refused(const sd_call& c, uint32_t uid, uint32_t gid) {
  return confined(c) && (uid == 0 || gid == 0);
}

// Runs op on the target of path and writes the sub-command's log line: prefix (the path and the
// sub-command's own fields), then "time=[%s] eno=%d [%s]\n" with the OS errno and its text ("ok"
// on success). A refused check fails with its status and writes no log line.
template <class Op>
int path_op(sd_call& c, const char* name, const char* path, int chk, bool follow,
            const std::string& prefix, Op op) {
  sd_req_timer tm(c.ctx);
  sd_target t;
  const int r = follow ? sd_target_object(c.ctx, path, chk, &t, &c.err)
                       : sd_target_name(c.ctx, path, chk, &t, &c.err);
  if (r != 0) return -1;
  errno = 0;
  int eno = 0;
  if (op(t) != 0) {
    eno = errno != 0 ? errno : EIO;
    errno = eno;
    sd_os_error(&c.err, name);
  }
  const int lv = tm.level_timed(eno != 0, LV_DBG, LV_VERB);
  LOG_AT_FN(name, lv, TAG, "%stime=[%s] eno=%d [%s]\n", prefix.c_str(), tm.text(), eno,
            eno != 0 ? strerror(eno) : "ok");
  return eno != 0 ? -1 : 0;
}

std::string bracket(const char* path) { return "[" + std::string(path) + "] "; }

// ---- Path sub-commands ----

int srv_touch(sd_call& c, uint64_t, char* text);
int srv_mkdirs(sd_call& c, uint64_t, char* text);

// Makes path and its missing parents; for a user with rules each directory is made as a name
// in its confined parent, so the walk never leaves the allow directory.
int mkdirs_at(sd_call& c, const std::string& path, int depth) {
  sd_target t;
  if (sd_target_name(c.ctx, path.c_str(), SD_CHK_WRITE, &t, &c.err) == 0) {
    return os_mkdir(t.path.c_str()) == 0 ? 0 : (sd_os_error(&c.err, "srv_mkdirs"), -1);
  }
  const size_t slash = path.find_last_of('/');
  if (c.err.code != os_verr_get(ENOENT) || depth > 256 || slash == std::string::npos ||
      slash == 0) {
    return -1;
  }
  if (mkdirs_at(c, path.substr(0, slash), depth + 1) != 0) return -1;
  errp_clear(&c.err);
  return mkdirs_at(c, path, depth + 1);
}

int srv_touch(sd_call& c, uint64_t, char* text) {
  if (confined(c)) {
    // The missing parents a touch makes are made confined first.
    const char* slash = strrchr(text, '/');
    if (slash != nullptr && slash != text) {
      sd_target probe;
      if (sd_target_name(c.ctx, text, SD_CHK_WRITE, &probe, &c.err) != 0) {
        if (c.err.code != os_verr_get(ENOENT)) return -1;
        errp_clear(&c.err);
        if (mkdirs_at(c, std::string(text, static_cast<size_t>(slash - text)), 0) != 0) {
          return -1;
        }
      }
    }
  }
  return path_op(c, "srv_touch", text, SD_CHK_WRITE, false, bracket(text),
                 [](sd_target& t) { return os_touch(t.path.c_str()); });
}

int srv_mkdir(sd_call& c, uint64_t, char* text) {
  return path_op(c, "srv_mkdir", text, SD_CHK_WRITE, false, bracket(text),
                 [](sd_target& t) { return os_mkdir(t.path.c_str()); });
}

int srv_mkdirs(sd_call& c, uint64_t, char* text) {
  if (!confined(c)) {
    return path_op(c, "srv_mkdirs", text, SD_CHK_WRITE, false, bracket(text),
                   [](sd_target& t) { return os_mkdirs(t.path.c_str()); });
  }
  sd_req_timer tm(c.ctx);
  const int r = pl_border(-1, [&] {
    std::string p = text;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return mkdirs_at(c, p, 0);
  });
  const int lv = tm.level_timed(r != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_mkdirs", lv, TAG, "[%s] time=[%s] eno=%d [%s]\n", text, tm.text(), c.err.code,
            r != 0 ? errp_get_msg(&c.err) : "ok");
  return r;
}

int srv_rmdir(sd_call& c, uint64_t, char* text) {
  return path_op(c, "srv_rmdir", text, SD_CHK_WRITE, false, bracket(text),
                 [](sd_target& t) { return os_rmdir(t.path.c_str()); });
}

int srv_remove(sd_call& c, uint64_t, char* text) {
  return path_op(c, "srv_remove", text, SD_CHK_WRITE, false, bracket(text),
                 [](sd_target& t) { return os_remove(t.path.c_str()); });
}

// rmdir2 and remove2: a path and a force flag (no effect on this platform).
int force_op(sd_call& c, const char* name, char* text, bool dir) {
  std::string whole = text;
  char* flag = cut_tab(text);
  if (flag == nullptr) {
    LOG_AT_FN(name, LV_ERR, TAG, "buf=[%s] find 1t error\n", whole.c_str());
    return invalid(c);
  }
  const int force = str_atoi(flag) & 0xff;
  return path_op(c, name, text, SD_CHK_WRITE, false, bracket(text), [&](sd_target& t) {
    return dir ? os_rmdir2(t.path.c_str(), force) : os_remove2(t.path.c_str(), force, 0);
  });
}
int srv_rmdir2(sd_call& c, uint64_t, char* text) {
  return force_op(c, "srv_rmdir2", text, true);
}
int srv_remove2(sd_call& c, uint64_t, char* text) {
  return force_op(c, "srv_remove2", text, false);
}

int srv_rename(sd_call& c, uint64_t, char* text) {
  std::string whole = text;
  char* to = cut_tab(text);
  if (to == nullptr) {
    LOG_AT_FN("srv_rename", LV_ERR, TAG, "buf=[%s] find 1t error\n", whole.c_str());
    return invalid(c);
  }
  char* flag = cut_tab(to);
  if (flag == nullptr) {
    LOG_AT_FN("srv_rename", LV_ERR, TAG, "find 2t error\n");
    return invalid(c);
  }
  const int replace = str_atoi(flag) & 0xff;
  sd_target dst;
  if (sd_target_name(c.ctx, to, SD_CHK_WRITE, &dst, &c.err) != 0) return -1;
  char prefix[8300];
  snprintf(prefix, sizeof prefix, "[%s] -> [%s] replace_if_exist=%u ", text, to,
           static_cast<unsigned>(replace));
  // Without replace the file system decides atomically that the new name is free.
  return path_op(c, "srv_rename", text, SD_CHK_WRITE, false, prefix, [&](sd_target& t) {
    return os_rename2(t.path.c_str(), dst.path.c_str(), replace);
  });
}

int srv_set_attrib(sd_call& c, uint64_t, char* text) {
  char* bits = second("srv_set_attrib", text);
  if (bits == nullptr) return invalid(c);
  const uint32_t attrib = static_cast<uint32_t>(str_atoi(bits));
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] attrb=0x%x ", text, attrib);
  return path_op(c, "srv_set_attrib", text, SD_CHK_WRITE, false, prefix,
                 [&](sd_target& t) { return os_set_file_attrib(t.path.c_str(), attrib); });
}

// The sub-commands of a path and one mode: access, mkdir2, mkfifo, chmod, lchmod.
template <class Op>
int mode_op(sd_call& c, const char* name, char* text, int chk, bool follow, Op op) {
  char* field = second(name, text);
  if (field == nullptr) return invalid(c);
  const uint32_t mode = static_cast<uint32_t>(str_atoi(field));
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] mode=0x%x ", text, mode);
  return path_op(c, name, text, chk, follow, prefix, [&](sd_target& t) { return op(t, mode); });
}

int srv_access(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_access", text, SD_CHK_READ, true, [](sd_target& t, uint32_t m) {
    return os_access(t.path.c_str(), static_cast<int>(m));
  });
}
int srv_mkdir2(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_mkdir2", text, SD_CHK_WRITE, false, [&c](sd_target& t, uint32_t m) {
    return os_mkdir2(t.path.c_str(), safe_mode(c, m));
  });
}
int srv_mkfifo(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_mkfifo", text, SD_CHK_WRITE, false, [&c](sd_target& t, uint32_t m) {
    return os_mkfifo(t.path.c_str(), safe_mode(c, m));
  });
}
int srv_chmod(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_chmod", text, SD_CHK_WRITE, true, [&c](sd_target& t, uint32_t m) {
    return os_chmod(t.path.c_str(), safe_mode(c, m));
  });
}
int srv_lchmod(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_lchmod", text, SD_CHK_WRITE, false, [&c](sd_target& t, uint32_t m) {
    return os_lchmod(t.path.c_str(), safe_mode(c, m));
  });
}

int srv_mknod(sd_call& c, uint64_t, char* text) {
  char* rest = second("srv_mknod", text);
  uint32_t mode = 0, dev = 0;
  if (rest == nullptr || str_scanf_sep_val(rest, "\t", 0, "u32|u32", &mode, &dev) != 2) {
    return invalid(c);
  }
  // A device node under an allowed directory would be raw access to a disk or to memory.
  const uint32_t kind = mode & S_IFMT;
  if (confined(c) && kind != 0 && kind != S_IFREG && kind != S_IFIFO) {
    return refuse(c, "device nodes");
  }
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] mode=0x%x dev=0x%x ", text, mode, dev);
  return path_op(c, "srv_mknod", text, SD_CHK_WRITE, false, prefix, [&](sd_target& t) {
    return os_mknod(t.path.c_str(), safe_mode(c, mode), dev);
  });
}

// A link's target checked as the OS will resolve it: a relative target from the link's own
// directory. 0, or -1 with the refusal in the connection's record.
int check_link_target(sd_call& c, const sd_target& link, const char* target) {
  if (!confined(c)) return 0;  // the write right has been checked with the link's path
  std::string abs = target;
  if (abs.empty() || abs[0] != '/') {
    const size_t slash = link.real.find_last_of('/');
    abs = (slash == std::string::npos ? std::string(".") : link.real.substr(0, slash)) + "/" + abs;
  }
  char out[4096];
  return sd_check_path(c.ctx->conf, c.ctx->rights, c.ctx->cwd, abs.c_str(), SD_CHK_WRITE, out,
                       sizeof out, &c.err)
             ? 0
             : -1;
}

int srv_link(sd_call& c, uint64_t, char* text) {
  char* existing = second("srv_link", text);
  if (existing == nullptr) return invalid(c);
  sd_target old;
  if (sd_target_name(c.ctx, existing, SD_CHK_WRITE, &old, &c.err) != 0) return -1;
  char prefix[8300];
  snprintf(prefix, sizeof prefix, "[%s]->[%s] ", text, existing);
  return path_op(c, "srv_link", text, SD_CHK_WRITE, false, prefix, [&](sd_target& t) {
    return os_link(old.path.c_str(), t.path.c_str());
  });
}

int srv_symlink(sd_call& c, uint64_t, char* text) {
  char* target = second("srv_symlink", text);
  if (target == nullptr) return invalid(c);
  sd_target link;
  if (sd_target_name(c.ctx, text, SD_CHK_WRITE, &link, &c.err) != 0) return -1;
  if (check_link_target(c, link, target) != 0) return -1;
  char prefix[8300];
  snprintf(prefix, sizeof prefix, "[%s]->[%s] ", text, target);
  return path_op(c, "srv_symlink", text, SD_CHK_WRITE, false, prefix,
                 [&](sd_target& t) { return os_symlink(target, t.path.c_str()); });
}

int owner_op(sd_call& c, const char* name, char* text, bool follow) {
  char* rest = second(name, text);
  uint32_t uid = 0, gid = 0;
  if (rest == nullptr || str_scanf_sep_val(rest, "\t", 0, "u32|u32", &uid, &gid) != 2) {
    return invalid(c);
  }
  if (owner_refused(c, uid, gid)) return refuse(c, "owner or group 0");
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] owner=%u group=%u ", text, uid, gid);
  return path_op(c, name, text, SD_CHK_WRITE, follow, prefix, [&](sd_target& t) {
    return follow ? os_chown(t.path.c_str(), uid, gid) : os_lchown(t.path.c_str(), uid, gid);
  });
}
int srv_chown(sd_call& c, uint64_t, char* text) {
  return owner_op(c, "srv_chown", text, true);
}
int srv_lchown(sd_call& c, uint64_t, char* text) {
  return owner_op(c, "srv_lchown", text, false);
}

int utime_op(sd_call& c, const char* name, char* text, bool follow) {
  char* rest = second("srv_utime2", text);
  uint64_t a = 0, w = 0, cr = 0;
  uint32_t ans = 0, wns = 0, cns = 0;
  if (rest == nullptr || str_scanf_sep_val(rest, "\t", 0, "u64|u64|u64|u32|u32|u32", &a, &w, &cr,
                                           &ans, &wns, &cns) != 6) {
    return invalid(c);
  }
  const os_file_time_pair times[2] = {{static_cast<int64_t>(a), ans},
                                      {static_cast<int64_t>(w), wns}};
  return path_op(c, name, text, SD_CHK_WRITE, follow, bracket(text), [&](sd_target& t) {
    return follow ? os_utime(t.path.c_str(), times) : os_lutime(t.path.c_str(), times);
  });
}
int srv_utime(sd_call& c, uint64_t, char* text) {
  return utime_op(c, "srv_utime", text, true);
}
int srv_lutime(sd_call& c, uint64_t, char* text) {
  return utime_op(c, "srv_lutime", text, false);
}

int srv_truncate(sd_call& c, uint64_t, char* text) {
  char* field = second("srv_truncate", text);
  uint64_t len = 0;
  if (field == nullptr || str_scanf_sep_val(field, "\t", 0, "u64", &len) != 1) return invalid(c);
  if (len > static_cast<uint64_t>(INT64_MAX)) return invalid(c);
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] len=%llu ", text, static_cast<unsigned long long>(len));
  return path_op(c, "srv_truncate", text, SD_CHK_WRITE, true, prefix, [&](sd_target& t) {
    return os_truncate(t.path.c_str(), static_cast<int64_t>(len));
  });
}

// ---- Connection sub-commands ----

// 10010: the connection's working directory must fit len bytes (it is not returned).
int srv_cwd(sd_call& c, uint64_t, char*) {
  const int32_t len = c.i32(2);
  if (!sd_size_ok(len)) return invalid(c);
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
  if (n + (slash ? 1 : 2) > sizeof c.ctx->cwd) return invalid(c);
  memcpy(c.ctx->cwd, dir, n);
  if (!slash) c.ctx->cwd[n++] = '/';
  c.ctx->cwd[n] = 0;
  return 0;
}

// ---- Attribute sub-commands ----

// The attribute text of a user with rules: no set-user-id or set-group-id bits, no owner 0.
int attr_allowed(sd_call& c, os_file_attr* attr) {
  attr->mode = safe_mode(c, attr->mode);
  if (owner_refused(c, attr->uid, attr->gid)) return refuse(c, "owner or group 0");
  return 0;
}

int srv_set_file_stat(sd_call& c, uint64_t, char*) {
  LOG_AT_FN("srv_set_file_stat", LV_WARN, TAG, "noimpl\n");
  ERRP_SET(&c.err, VERR_NOT_IMPLEMENTED, "%s", verr2str(VERR_NOT_IMPLEMENTED));
  return -1;
}

int srv_set_fstat_imp(sd_call& c, uint64_t fd, char* text) {
  if (!sd_check_write(c.ctx->conf, c.ctx->rights, &c.err)) return -1;
  os_file_attr attr{};
  if (sd_scanf_file_set_stat(c.ctx, &attr, text) != 8) return errp_set_from(&c.err, &c.ctx->errp), -1;
  if (attr_allowed(c, &attr) != 0) return -1;
  vf_handle* h = vf_find_file(c.ctx, fd, &c.err);
  if (h == nullptr) return -1;
  if (vf_set_file_fstat(h, &attr) != 0) return vf_vperror(h, &c.err), -1;
  return 0;
}

// 10043: the handle is closed, then the attributes are set on its path without following a link.
int srv_set_fstat_close(sd_call& c, uint64_t fd, char* text) {
  if (!sd_check_write(c.ctx->conf, c.ctx->rights, &c.err)) return -1;
  os_file_attr attr{};
  if (sd_scanf_file_set_stat(c.ctx, &attr, text) != 8) return errp_set_from(&c.err, &c.ctx->errp), -1;
  if (attr_allowed(c, &attr) != 0) return -1;
  vf_handle* h = vf_find_file(c.ctx, fd, &c.err);
  if (h == nullptr) return -1;
  const char* name = vf_get_fh_name(h);
  const std::string path = pl_border<std::string>(std::string(), [&] {
    return std::string(name != nullptr ? name : "");
  });
  if (vf_close_file(c.ctx, fd, nullptr, 0, &c.err) != 0) return -1;
  return path_op(c, "srv_set_fstat_imp", path.c_str(), SD_CHK_WRITE, false, bracket(path.c_str()),
                 [&](sd_target& t) { return os_set_file_lstat(t.path.c_str(), &attr); });
}

// 10040 and 10041: re-create a directory, link or file with the attributes of the text
// "estr|estr|int|x32|x32|x64|x64|x64|u32|u32" (the link target is unescaped as the path is).
int create_stat(sd_call& c, char* text, bool zz) {
  char* path = nullptr;
  char* target = nullptr;
  int type = 0;
  uint32_t mode = 0, mode2 = 0, uid = 0, gid = 0;
  uint64_t created = 0, written = 0, accessed = 0;
  const int n = str_scanf_sep_val(text, "\t", 0, "estr|estr|int|x32|x32|x64|x64|x64|u32|u32", &path,
                                  &target, &type, &mode, &mode2, &created, &written, &accessed,
                                  &uid, &gid);
  if (n != 10 || path == nullptr) {
    LOG_AT_FN("srv_create_file_stat_imp", LV_ERR, TAG, "ret=%d error: ret!=10", n);
    return invalid(c);
  }
  size_t len = strlen(path);
  if (zz) {
    // A double-NUL name may name an attribute: path, NUL, "X", NUL, name.
    str_unescape_cstr_inplace(path, &len);
    const size_t plen = strlen(path);
    const size_t end = len > 0 ? len - 1 : 0;  // decoded bytes
    if (plen + 1 < end &&
        sd_check_stream_name(c.ctx->rights, path + plen + 1, end - (plen + 1), &c.err) == 0) {
      return -1;
    }
  }
  os_file_attr attr{};
  attr.link_target = target != nullptr ? target : const_cast<char*>("");
  attr.type = static_cast<uint32_t>(type);
  attr.mode = mode;
  attr.mode2 = mode2;
  attr.ctime = static_cast<int64_t>(created);
  attr.mtime = static_cast<int64_t>(written);
  attr.atime = static_cast<int64_t>(accessed);
  attr.uid = uid;
  attr.gid = gid;
  if (attr_allowed(c, &attr) != 0) return -1;
  // The name is used as the client wrote it. A user with rules has it cleaned and reaches it
  // only beneath the directory its rules allow, through the confined parent; a name list may
  // name attribute streams, which such a user does not reach this way.
  const int chk = SD_CHK_READ | SD_CHK_WRITE | (zz || !confined(c) ? SD_CHK_NO_FMT : 0);
  sd_target t;
  if (sd_target_name(c.ctx, path, chk, &t, &c.err) != 0) return -1;
  if ((attr.type & OS_ST_LINK) != 0 && check_link_target(c, t, attr.link_target) != 0) return -1;
  sd_req_timer tm(c.ctx);
  int r = -1;
  if (!zz) {
    r = os_create_file_or_dir(t.path.c_str(), &attr);
  } else {
    // The list again with its first name as the target's: the rest follows that name's NUL.
    const size_t first = strlen(path) + 1;
    const std::string list = pl_border<std::string>(std::string(), [&] {
      const size_t rest = len > first ? len - first : 0;
      return t.path + std::string(1, '\0') + std::string(path + first, rest);
    });
    r = list.empty() ? -1 : os_create_file_or_dir_zz(list.c_str(), &attr);
  }
  if (r != 0) sd_os_error(&c.err, "srv_create_file_stat_imp");
  const int lv = tm.level_timed(r != 0, LV_DBG, LV_VERB);
  LOG_AT_FN("srv_create_file_stat_imp", lv, TAG, "[%s] time=[%s] eno=%d [%s]\n", path, tm.text(),
            c.err.code, r != 0 ? errp_get_msg(&c.err) : "ok");
  return r != 0 ? -1 : 0;
}
int srv_create_stat(sd_call& c, uint64_t, char* text) {
  return create_stat(c, text, false);
}
int srv_create_stat_zz(sd_call& c, uint64_t, char* text) {
  return create_stat(c, text, true);
}

// ---- Handle sub-commands ----

int timeout_op(sd_call& c, const char* name, uint64_t fd, char* text, bool read) {
  sd_req_timer tm(c.ctx);
  vf_handle* h = vf_find(c.ctx, fd);
  const uint32_t ms = static_cast<uint32_t>(str_atoi(text));
  const int r = read ? vf_set_read_timeout(h, ms) : vf_set_write_timeout(h, ms);
  if (r != 0) {
    if (h != nullptr && h->magic == VF_MAGIC && h->errp.code != 0) {
      (void)vf_vperror(h, &c.err);
    } else {
      ERRP_SET(&c.err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    }
  }
  const int lv = tm.level_timed(r != 0, LV_DBG, LV_VERB);
  LOG_AT_FN(name, lv, TAG, "[%s] fd=0x%zx timeout=%u time=[%s]\n", vf_get_handle_name(h),
            static_cast<size_t>(fd), ms, tm.text());
  return r != 0 ? -1 : 0;
}
int srv_set_read_timeout(sd_call& c, uint64_t fd, char* text) {
  return timeout_op(c, "srv_set_read_timeout", fd, text, true);
}
int srv_set_write_timeout(sd_call& c, uint64_t fd, char* text) {
  return timeout_op(c, "srv_set_write_timeout", fd, text, false);
}

// The write right and the OS-file handle of a handle sub-command; NULL with the record filled.
os_file* write_file_of(sd_call& c, uint64_t fd) {
  if (!sd_check_write(c.ctx->conf, c.ctx->rights, &c.err)) return nullptr;
  vf_handle* h = vf_find(c.ctx, fd);
  if (h == nullptr || h->kind != VF_KIND_FILE) {
    ERRP_SET(&c.err, VERR_INVALID_HANDLE, "%s", verr2str(VERR_INVALID_HANDLE));
    return nullptr;
  }
  return static_cast<os_file*>(h->object);
}

template <class Op>
int handle_op(sd_call& c, const char* name, uint64_t fd, const std::string& fields, Op op) {
  sd_req_timer tm(c.ctx);
  vf_handle* h = vf_find(c.ctx, fd);
  errno = 0;
  int eno = 0;
  if (op() != 0) {
    eno = errno != 0 ? errno : EIO;
    errno = eno;
    sd_os_error(&c.err, name);
  }
  const int lv = tm.level_timed(eno != 0, LV_DBG, LV_VERB);
  LOG_AT_FN(name, lv, TAG, "[%s] fd=0x%zx %stime=[%s] eno=%d [%s]\n", vf_get_handle_name(h),
            static_cast<size_t>(fd), fields.c_str(), tm.text(), eno,
            eno != 0 ? strerror(eno) : "ok");
  return eno != 0 ? -1 : 0;
}

int srv_set_name(sd_call& c, uint64_t fd, char* text) {
  os_file* f = write_file_of(c, fd);
  if (f == nullptr) return -1;
  std::string whole = text;
  char* flag = cut_tab(text);
  if (flag == nullptr) {
    LOG_AT_FN("srv_set_name", LV_ERR, TAG, "buf=[%s] find 1t error\n", whole.c_str());
    return invalid(c);
  }
  char checked[4096];
  if (!check_rule_allowed_2(c.ctx, text, SD_CHK_WRITE, checked, sizeof checked, &c.err)) return -1;
  const int replace = str_atoi(flag) & 0xff;
  return handle_op(c, "srv_set_name", fd, "name=[" + std::string(checked) + "] ",
                   [&] { return os_file_set_name(f, checked, replace) ? 0 : -1; });
}

int srv_fchmod(sd_call& c, uint64_t fd, char* text) {
  os_file* f = write_file_of(c, fd);
  if (f == nullptr) return -1;
  const uint32_t mode = safe_mode(c, static_cast<uint32_t>(str_atoi(text)));
  return handle_op(c, "srv_fchmod", fd, "mode=" + std::to_string(mode) + " ",
                   [&] { return os_file_fchmod(f, mode) ? 0 : -1; });
}

int srv_fchown(sd_call& c, uint64_t fd, char* text) {
  os_file* f = write_file_of(c, fd);
  if (f == nullptr) return -1;
  uint32_t uid = 0, gid = 0;
  if (str_scanf_sep_val(text, "\t", 0, "u32|u32", &uid, &gid) != 2) return invalid(c);
  if (owner_refused(c, uid, gid)) return refuse(c, "owner or group 0");
  return handle_op(c, "srv_fchown", fd,
                   "owner=" + std::to_string(uid) + " group=" + std::to_string(gid) + " ",
                   [&] { return os_file_fchown(f, uid, gid) ? 0 : -1; });
}

int srv_fclose_del(sd_call& c, uint64_t fd, char* text) {
  os_file* f = write_file_of(c, fd);
  if (f == nullptr) return -1;
  const int flag = str_atoi(text) & 0xff;
  const char* name = os_file_get_name(f);
  const std::string path = name != nullptr ? name : "";
  if (confined(c) && os_file_is_stream(f)) {
    // An attribute stream: at the close only its attribute goes, removed through the descriptor
    // of the file the stream was opened on (never by name). Removing it writes to that file,
    // which the rules must allow; the file's name is the first item of the stream's name list.
    char checked[4096];
    if (!check_rule_allowed_2(c.ctx, path.c_str(), SD_CHK_WRITE, checked, sizeof checked,
                              &c.err)) {
      return -1;
    }
  } else if (confined(c)) {
    // The OS layer removes a file by its saved name at the close, when a directory on the way
    // may have been swapped for a link. For a user with rules the name goes now, removed in its
    // confined directory; the open handle keeps the data until the close.
    if (flag == 0) return 0;
    return path_op(c, "srv_fclose_del", path.c_str(), SD_CHK_WRITE, false, bracket(path.c_str()),
                   [](sd_target& t) { return unlink(t.path.c_str()); });
  }
  return handle_op(c, "srv_fclose_del", fd, "close_del=" + std::to_string(flag) + " ",
                   [&] { return os_file_set_delete_on_close(f, flag) == 1 ? 0 : -1; });
}

// ---- Self-update, shell mode, bundle sharing ----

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

constexpr sd_ioctl_row kRows[] = {
    {.cmd = qvp_ioctl::cwd, .run = srv_cwd},
    {.cmd = qvp_ioctl::chdir, .run = srv_chdir},
    {.cmd = qvp_ioctl::touch, .run = srv_touch},
    {.cmd = qvp_ioctl::mkdir, .run = srv_mkdir},
    {.cmd = qvp_ioctl::rmdir, .run = srv_rmdir},
    {.cmd = qvp_ioctl::remove, .run = srv_remove},
    {.cmd = qvp_ioctl::rename, .run = srv_rename},
    {.cmd = qvp_ioctl::set_attrib, .run = srv_set_attrib},
    {.cmd = qvp_ioctl::access, .run = srv_access},
    {.cmd = qvp_ioctl::mkdir2, .run = srv_mkdir2},
    {.cmd = qvp_ioctl::mknod, .run = srv_mknod},
    {.cmd = qvp_ioctl::mkfifo, .run = srv_mkfifo},
    {.cmd = qvp_ioctl::link, .run = srv_link},
    {.cmd = qvp_ioctl::symlink, .run = srv_symlink},
    {.cmd = qvp_ioctl::chmod, .run = srv_chmod},
    {.cmd = qvp_ioctl::lchmod, .run = srv_lchmod},
    {.cmd = qvp_ioctl::chown, .run = srv_chown},
    {.cmd = qvp_ioctl::lchown, .run = srv_lchown},
    {.cmd = qvp_ioctl::utime, .run = srv_utime},
    {.cmd = qvp_ioctl::lutime, .run = srv_lutime},
    {.cmd = qvp_ioctl::truncate, .run = srv_truncate},
    {.cmd = qvp_ioctl::rmdir2, .run = srv_rmdir2},
    {.cmd = qvp_ioctl::remove2, .run = srv_remove2},
    {.cmd = qvp_ioctl::set_file_stat, .run = srv_set_file_stat},
    {.cmd = qvp_ioctl::set_fstat, .run = srv_set_fstat_imp},
    {.cmd = qvp_ioctl::create_file_stat, .run = srv_create_stat},
    {.cmd = qvp_ioctl::create_file_stat_zz, .run = srv_create_stat_zz},
    {.cmd = qvp_ioctl::mkdirs, .run = srv_mkdirs},
    {.cmd = qvp_ioctl::set_fstat_close, .run = srv_set_fstat_close},
    {.cmd = qvp_ioctl::set_read_timeout, .run = srv_set_read_timeout},
    {.cmd = qvp_ioctl::set_name, .run = srv_set_name},
    {.cmd = qvp_ioctl::fchmod, .run = srv_fchmod},
    {.cmd = qvp_ioctl::fchown, .run = srv_fchown},
    {.cmd = qvp_ioctl::fclose_del, .run = srv_fclose_del},
    {.cmd = qvp_ioctl::set_write_timeout, .run = srv_set_write_timeout},
    {.cmd = qvp_ioctl::update, .run = srv_update},
    {.cmd = qvp_ioctl::shell, .run = srv_shell},
    {.cmd = qvp_ioctl::link_ctx, .run = srv_link_ctx},
};

}  // namespace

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

const sd_ioctl_row* sd_ioctl_path_row(int32_t cmd) {
  for (const sd_ioctl_row& r : kRows) {
    if (qvp_num(r.cmd) == cmd) return &r;
  }
  return nullptr;
}
