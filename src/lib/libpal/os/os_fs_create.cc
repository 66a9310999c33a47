// Creation by path through the file handles: files touched to now, nodes and links, the
// re-creation of an object from an attribute record (the batch copy jobs) and unique temporary
// files. Below the file handles are os_fs_mkdir.cc (directories and the bare creation of a file,
// which the stream driver needs) and os_fs_remove.cc (removal, which a handle that deletes on
// close needs).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "liblog/liblog.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/env/clock.h"
#include "libpal/env/pl_border.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/internal/os_file_internal.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_path.h"
#include "libpal/utils/random.h"

namespace {

constexpr int kTempTries = 256;

// Statuses after which another temporary name cannot help.
bool temp_stop_status(int eno) {
  const int code = os_verr_get(eno);
  return code == VERR_DISK_FULL || code == VERR_FILE_READ_ONLY || code == VERR_PATH_NOT_FOUND;
}

}  // namespace

// ---- Files, nodes and links
// ----------------------------------------------------------------------

int os_touch_now(const char* path) {
  if (os_file_exist(path) == 2 && os_touch(path) != 0) return -1;
  os_file* f = os_file_open(path, OS_PF_RO);
  if (f == nullptr) return -1;
  const int64_t now = os_time_sec();
  const os_file_times_arg times = {{now, 0}, {now, 0}, {now, 0}};
  const bool ok = os_file_futime(f, &times);
  const qv::errno_saver keep;
  (void)os_file_close(f);
  return ok ? 0 : -1;
}

int os_mknod(const char* path, uint32_t mode, uint64_t dev) {
  return mknod(path, static_cast<mode_t>(mode), static_cast<dev_t>(dev));
}

int os_mkfifo(const char* path, uint32_t mode) {
  return mkfifo(path, static_cast<mode_t>(mode));
}

int os_symlink(const char* target, const char* link_path) {
  return symlink(target, link_path);
}

int os_link(const char* existing, const char* new_path) {
  return link(existing, new_path);
}

int os_symlink_attr(const char* target, const char* link_path, int, const os_file_attr* attr) {
  if (os_symlink(target, link_path) != 0) return -1;
  return attr != nullptr ? os_set_file_lstat(link_path, attr) : 0;
}

int os_junction_stub(const char*, const char*) {
  return os_fail_verr(VERR_NOT_SUPPORTED);
}

int os_junction_stub2(const char*, const char*, const os_file_attr*) {
  return os_fail_verr(VERR_NOT_SUPPORTED);
}

int os_create_file_or_dir(const char* path, const os_file_attr* attr) {
  if (path == nullptr || attr == nullptr) return os_fail_verr(VERR_INVALID_PARAMETER);
  if ((attr->type & 0x1ff) == OS_ST_DIR) {
    if (os_mkdirs(path) != 0) return -1;
    return os_set_file_lstat(path, attr);
  }
  if (attr->type & OS_ST_LINK) {
    if (os_rmdir2(path, 1) != 0) (void)os_remove2(path, 1, 0);
    if (attr->type & OS_ST_JUNCTION) {
      LOGE("pal", "os_create_junction [%s]->[%s] error: not supported", path,
           attr->link_target != nullptr ? attr->link_target : "");
      return os_fail_verr(VERR_NOT_SUPPORTED);
    }
    if (attr->link_target == nullptr) return os_fail_verr(VERR_INVALID_PARAMETER);
    return os_symlink_attr(attr->link_target, path, (attr->type & 0xff) == OS_ST_DIR, attr);
  }
  // A link planted at the name is refused rather than written through (its target may lie
  // anywhere).
  os_file* f = os_file_open_posix(
      path, OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC | OS_O_NOFOLLOW | OS_O_NONBLOCK, 0644);
  if (f == nullptr) return -1;
  const int rc = os_set_file_fstat(f, attr);
  const qv::errno_saver keep;
  (void)os_file_close(f);
  return rc;
}

int os_create_file_or_dir_zz(const char* zz_name, const os_file_attr* attr) {
  const char* items[3];
  const int n = os_zz_split3(zz_name, items);
  if (n == 1) return os_create_file_or_dir(items[0], attr);
  if (n == 3 && strcmp(items[1], "S") == 0) return os_fail_verr(VERR_NOT_SUPPORTED);
  if (n == 3 && strcmp(items[1], "X") == 0) return lsetxattr(items[0], items[2], "", 0, 0);
  return os_fail_verr(VERR_INVALID_PARAMETER);
}

// ---- Temporary files
// ------------------------------------------------------------------------------

os_file* os_file_open_temp(const char* prefix, char* name_out, size_t size) {
  if (prefix == nullptr || name_out == nullptr || size == 0) {
    os_set_errno_verr(VERR_INVALID_PARAMETER);
    return nullptr;
  }
  return pl_border<os_file*>(nullptr, [&]() -> os_file* {
    for (int i = 0; i < kTempTries; ++i) {
      char rnd[17];
      random_str_alnum(rnd, sizeof(rnd));
      const std::string name = std::string(prefix) + "_" + rnd;
      os_file* f = os_file_open(name.c_str(), OS_PF_RW | OS_PF_CREAT | OS_PF_EXCL);
      if (f != nullptr) {
        // Strict copy: a name that does not fit leaves name_out empty; the handle still knows it.
        if (name.size() >= size) {
          name_out[0] = '\0';
        } else {
          memcpy(name_out, name.c_str(), name.size() + 1);
        }
        return f;
      }
      if (temp_stop_status(errno)) return nullptr;
    }
    return nullptr;
  });
}

int os_file_create_temp_in_dir(const char* dir, const char* ext, char* path_out, size_t size) {
  if (dir == nullptr || path_out == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  return pl_border(-1, [&] {
    for (int i = 0; i < kTempTries; ++i) {
      char rnd[16];
      random_str_alnum(rnd, sizeof(rnd));
      std::string name = rnd;
      if (ext != nullptr && ext[0] != '\0') {
        if (ext[0] != '.') name += '.';
        name += ext;
      }
      if (name.size() > 127) name.resize(127);
      char path[PATH_BUF_SIZE];
      if (path_join(path, sizeof(path), dir, name.c_str()) == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
      }
      os_file* f = os_file_open(path, OS_PF_RW | OS_PF_CREAT | OS_PF_EXCL);
      if (f != nullptr) {
        (void)os_file_close(f);
        if (strlen(path) >= size) {
          (void)unlink(path);
          path_out[0] = '\0';
          errno = ERANGE;
          return -1;
        }
        memcpy(path_out, path, strlen(path) + 1);
        return 0;
      }
      if (temp_stop_status(errno)) return -1;
    }
    return -1;
  });
}
