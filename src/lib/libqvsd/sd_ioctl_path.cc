// The "ioctl" sub-commands that act on paths: create, remove, rename, link, mode, owner, times
// and size.
//
// A user with path rules never has the client's text reach the OS: each path is reached through
// a descriptor opened confined beneath the allow directory (internal/sd_target.h), a name that
// is created, removed, renamed or linked in its directory without following it. For such a user
// device nodes are never made, set-user-id and set-group-id bits are dropped from modes, and an
// owner or group 0 is refused.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/env/pl_border.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_fs.h"
#include "libpal/os/os_priv.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_tsv.h"
#include "libqvsd/internal/sd_ioctl_rows.h"
#include "libqvsd/internal/sd_req_timer.h"
#include "libqvsd/internal/sd_target.h"
#include "libqvsd/sd_dispatch.h"
#include "libqvsd/sd_rule.h"
#include "libqvsd/sd_srv.h"

namespace {

constexpr const char* TAG = "sdsrv";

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
  if (sd_x1_confined(c)) {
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
  return sd_x1_path_op(c, "srv_touch", text, SD_CHK_WRITE, false, nullptr,
                       [](sd_target& t) { return os_touch(t.path.c_str()); });
}

int srv_mkdir(sd_call& c, uint64_t, char* text) {
  return sd_x1_path_op(c, "srv_mkdir", text, SD_CHK_WRITE, false, nullptr,
                       [](sd_target& t) { return os_mkdir(t.path.c_str()); });
}

int srv_mkdirs(sd_call& c, uint64_t, char* text) {
  if (!sd_x1_confined(c)) {
    return sd_x1_path_op(c, "srv_mkdirs", text, SD_CHK_WRITE, false, nullptr,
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
  return sd_x1_path_op(c, "srv_rmdir", text, SD_CHK_WRITE, false, nullptr,
                       [](sd_target& t) { return os_rmdir(t.path.c_str()); });
}

int srv_remove(sd_call& c, uint64_t, char* text) {
  return sd_x1_path_op(c, "srv_remove", text, SD_CHK_WRITE, false, nullptr,
                       [](sd_target& t) { return os_remove(t.path.c_str()); });
}

// rmdir2 and remove2: a path and a force flag (no effect on this platform).
int force_op(sd_call& c, const char* name, char* text, bool dir) {
  std::string whole = text;
  char* flag = sd_x1_cut_tab(text);
  if (flag == nullptr) {
    LOG_AT_FN(name, LV_ERR, TAG, "buf=[%s] find 1t error\n", whole.c_str());
    return sd_x1_bad_param(c);
  }
  const int force = str_atoi(flag) & 0xff;
  return sd_x1_path_op(c, name, text, SD_CHK_WRITE, false, nullptr, [&](sd_target& t) {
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
  char* to = sd_x1_cut_tab(text);
  if (to == nullptr) {
    LOG_AT_FN("srv_rename", LV_ERR, TAG, "buf=[%s] find 1t error\n", whole.c_str());
    return sd_x1_bad_param(c);
  }
  char* flag = sd_x1_cut_tab(to);
  if (flag == nullptr) {
    LOG_AT_FN("srv_rename", LV_ERR, TAG, "find 2t error\n");
    return sd_x1_bad_param(c);
  }
  const int replace = str_atoi(flag) & 0xff;
  sd_target dst;
  if (sd_target_name(c.ctx, to, SD_CHK_WRITE, &dst, &c.err) != 0) return -1;
  char prefix[8300];
  snprintf(prefix, sizeof prefix, "[%s] -> [%s] replace_if_exist=%u ", text, to,
           static_cast<unsigned>(replace));
  // Without replace the file system decides atomically that the new name is free.
  return sd_x1_path_op(c, "srv_rename", text, SD_CHK_WRITE, false, prefix, [&](sd_target& t) {
    return os_rename2(t.path.c_str(), dst.path.c_str(), replace);
  });
}

int srv_set_attrib(sd_call& c, uint64_t, char* text) {
  char* bits = sd_x1_second("srv_set_attrib", text);
  if (bits == nullptr) return sd_x1_bad_param(c);
  const uint32_t attrib = static_cast<uint32_t>(str_atoi(bits));
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] attrb=0x%x ", text, attrib);
  return sd_x1_path_op(c, "srv_set_attrib", text, SD_CHK_WRITE, false, prefix,
                       [&](sd_target& t) { return os_set_file_attrib(t.path.c_str(), attrib); });
}

// The sub-commands of a path and one mode: access, mkdir2, mkfifo, chmod, lchmod.
template <class Op>
int mode_op(sd_call& c, const char* name, char* text, int chk, bool follow, Op op) {
  char* field = sd_x1_second(name, text);
  if (field == nullptr) return sd_x1_bad_param(c);
  const uint32_t mode = static_cast<uint32_t>(str_atoi(field));
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] mode=0x%x ", text, mode);
  return sd_x1_path_op(c, name, text, chk, follow, prefix,
                       [&](sd_target& t) { return op(t, mode); });
}

int srv_access(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_access", text, SD_CHK_READ, true, [](sd_target& t, uint32_t m) {
    return os_access(t.path.c_str(), static_cast<int>(m));
  });
}
int srv_mkdir2(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_mkdir2", text, SD_CHK_WRITE, false, [&c](sd_target& t, uint32_t m) {
    return os_mkdir2(t.path.c_str(), sd_x1_safe_mode(c, m));
  });
}
int srv_mkfifo(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_mkfifo", text, SD_CHK_WRITE, false, [&c](sd_target& t, uint32_t m) {
    return os_mkfifo(t.path.c_str(), sd_x1_safe_mode(c, m));
  });
}
int srv_chmod(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_chmod", text, SD_CHK_WRITE, true, [&c](sd_target& t, uint32_t m) {
    return os_chmod(t.path.c_str(), sd_x1_safe_mode(c, m));
  });
}
int srv_lchmod(sd_call& c, uint64_t, char* text) {
  return mode_op(c, "srv_lchmod", text, SD_CHK_WRITE, false, [&c](sd_target& t, uint32_t m) {
    return os_lchmod(t.path.c_str(), sd_x1_safe_mode(c, m));
  });
}

int srv_mknod(sd_call& c, uint64_t, char* text) {
  char* rest = sd_x1_second("srv_mknod", text);
  uint32_t mode = 0, dev = 0;
  if (rest == nullptr || str_scanf_sep_val(rest, "\t", 0, "u32|u32", &mode, &dev) != 2) {
    return sd_x1_bad_param(c);
  }
  // A device node under an allowed directory would be raw access to a disk or to memory.
  const uint32_t kind = mode & S_IFMT;
  if (sd_x1_confined(c) && kind != 0 && kind != S_IFREG && kind != S_IFIFO) {
    return sd_x1_refuse(c, "device nodes");
  }
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] mode=0x%x dev=0x%x ", text, mode, dev);
  return sd_x1_path_op(c, "srv_mknod", text, SD_CHK_WRITE, false, prefix, [&](sd_target& t) {
    return os_mknod(t.path.c_str(), sd_x1_safe_mode(c, mode), dev);
  });
}

int srv_link(sd_call& c, uint64_t, char* text) {
  char* existing = sd_x1_second("srv_link", text);
  if (existing == nullptr) return sd_x1_bad_param(c);
  sd_target old;
  if (sd_target_name(c.ctx, existing, SD_CHK_WRITE, &old, &c.err) != 0) return -1;
  char prefix[8300];
  snprintf(prefix, sizeof prefix, "[%s]->[%s] ", text, existing);
  return sd_x1_path_op(c, "srv_link", text, SD_CHK_WRITE, false, prefix,
                       [&](sd_target& t) { return os_link(old.path.c_str(), t.path.c_str()); });
}

int srv_symlink(sd_call& c, uint64_t, char* text) {
  char* target = sd_x1_second("srv_symlink", text);
  if (target == nullptr) return sd_x1_bad_param(c);
  sd_target link;
  if (sd_target_name(c.ctx, text, SD_CHK_WRITE, &link, &c.err) != 0) return -1;
  if (sd_x1_link_target_ok(c, link, target) != 0) return -1;
  char prefix[8300];
  snprintf(prefix, sizeof prefix, "[%s]->[%s] ", text, target);
  return sd_x1_path_op(c, "srv_symlink", text, SD_CHK_WRITE, false, prefix,
                       [&](sd_target& t) { return os_symlink(target, t.path.c_str()); });
}

int owner_op(sd_call& c, const char* name, char* text, bool follow) {
  char* rest = sd_x1_second(name, text);
  uint32_t uid = 0, gid = 0;
  if (rest == nullptr || str_scanf_sep_val(rest, "\t", 0, "u32|u32", &uid, &gid) != 2) {
    return sd_x1_bad_param(c);
  }
  if (sd_x1_owner_refused(c, uid, gid)) return sd_x1_refuse(c, "owner or group 0");
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] owner=%u group=%u ", text, uid, gid);
  return sd_x1_path_op(c, name, text, SD_CHK_WRITE, follow, prefix, [&](sd_target& t) {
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
  char* rest = sd_x1_second("srv_utime2", text);
  uint64_t a = 0, w = 0, cr = 0;
  uint32_t ans = 0, wns = 0, cns = 0;
  if (rest == nullptr || str_scanf_sep_val(rest, "\t", 0, "u64|u64|u64|u32|u32|u32", &a, &w, &cr,
                                           &ans, &wns, &cns) != 6) {
    return sd_x1_bad_param(c);
  }
  const os_file_time_pair times[2] = {{static_cast<int64_t>(a), ans},
                                      {static_cast<int64_t>(w), wns}};
  return sd_x1_path_op(c, name, text, SD_CHK_WRITE, follow, nullptr, [&](sd_target& t) {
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
  char* field = sd_x1_second("srv_truncate", text);
  uint64_t len = 0;
  if (field == nullptr || str_scanf_sep_val(field, "\t", 0, "u64", &len) != 1)
    return sd_x1_bad_param(c);
  if (len > static_cast<uint64_t>(INT64_MAX)) return sd_x1_bad_param(c);
  char prefix[4200];
  snprintf(prefix, sizeof prefix, "[%s] len=%llu ", text, static_cast<unsigned long long>(len));
  return sd_x1_path_op(c, "srv_truncate", text, SD_CHK_WRITE, true, prefix, [&](sd_target& t) {
    return os_truncate(t.path.c_str(), static_cast<int64_t>(len));
  });
}

constexpr sd_ioctl_row kPathRows[] = {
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
    {.cmd = qvp_ioctl::mkdirs, .run = srv_mkdirs},
};

}  // namespace

constinit const std::span<const sd_ioctl_row> g_x1_path_rows{kPathRows};
