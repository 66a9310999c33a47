// Removal by path: files, directories, and single extended attributes named by double-NUL lists.
// The file handles (a handle that deletes on close) and the creation calls both remove through
// this file, so it sits below them; the double-NUL split and the status failure they share are
// here too.
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/os/internal/os_file_internal.h"
#include "libpal/os/os_fs.h"
#include "libpal/string/str_list.h"

int os_fail_verr(int code) {
  os_set_errno_verr(code);
  return -1;
}

int os_zz_split3(const char* list, const char* items[3]) {
  if (list == nullptr) return 0;
  items[0] = items[1] = items[2] = nullptr;
  return str_split_zz(list, items, 3, nullptr);
}

int os_rmdir(const char* path) {
  return rmdir(path);
}

int os_rmdir2(const char* path, int) {
  return os_rmdir(path);
}

int os_unlink(const char* path) {
  return unlink(path);
}

int os_remove(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return remove(path);
}

int os_remove2(const char* path, int, uint64_t) {
  return os_remove(path);
}

int os_remove_zz(const char* zz_name, int, uint64_t) {
  const char* items[3];
  const int n = os_zz_split3(zz_name, items);
  if (n <= 0) return os_fail_verr(VERR_INVALID_PARAMETER);
  if (n == 1) return os_remove(items[0]);
  if (strcmp(items[1], "X") != 0) return os_fail_verr(VERR_NOT_SUPPORTED);
  return lremovexattr(items[0], n == 3 ? items[2] : "");
}

int os_remove_any(const char* path, int force) {
  if (os_remove(path) == 0) return 0;
  return os_rmdir2(path, force);
}
