// The executable's own path and directory, the configuration path beside it, and the command line
// as one text.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/env/pl_owner.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_util.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

int os_exe_get_path(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n < 0) return os_exe_get_name(buf, size);
  buf[n] = '\0';
  return 0;
}

int os_exe_get_name(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  qv::heap_ptr<char> arg0(os_cat("/proc/self/cmdline"));
  if (!arg0) {
    LOG_AT(LV_WARN | LOG_F_ERRNO, "pal", "os_cat /proc/self/cmdline error: ");
    return -1;
  }
  if (arg0.get()[0] == '/') return str_safecopy(buf, size, arg0.get()) == 0 ? 0 : -1;
  char path[PATH_MAX * 2];
  if (getcwd(path, PATH_MAX) == nullptr) {
    LOG_AT(LV_WARN | LOG_F_ERRNO, "pal", "getcwd error:");
    return -1;
  }
  if (str_safecat(path, sizeof(path), "/") != 0 || str_safecat(path, sizeof(path), arg0.get()) != 0) {
    return -1;
  }
  char* slash = strrchr(path, '/');
  const char* name = slash + 1;
  char last[NAME_MAX + 1];
  if (str_safecopy(last, sizeof(last), name) != 0) return -1;
  *slash = '\0';
  std::unique_ptr<char, void (*)(void*)> dir(realpath(path[0] != '\0' ? path : "/", nullptr), free);
  if (!dir) {
    LOG_AT(LV_WARN | LOG_F_ERRNO, "pal", "realpath [%s] error:", path);
    return -1;
  }
  if (str_safecopy(buf, size, dir.get()) != 0 || str_safecat(buf, size, "/") != 0 ||
      str_safecat(buf, size, last) != 0) {
    return -1;
  }
  return 0;
}

int os_exe_get_dir(char* buf, size_t size) {
  if (os_exe_get_path(buf, size) != 0) {
    LOG_AT(LV_WARN | LOG_F_ERRNO, "pal", "os_exe_get_name error:");
    return -1;
  }
  char* slash = strrchr(buf, '/');
  if (slash != nullptr) slash[1] = '\0';
  return 0;
}

int os_chdir_exe_dir() {
  char dir[PATH_MAX];
  if (os_exe_get_dir(dir, sizeof(dir)) != 0) return -1;
  return chdir(dir) == 0 ? 0 : -1;
}

char* os_conf_dir_path(char* out, const char* name) {
  constexpr size_t kOut = 4096;
  char dir[kOut];
  if (os_exe_get_dir(dir, sizeof(dir)) != 0) dir[0] = '\0';
  char conf[kOut];
  struct stat st {};
  if (path_join(conf, sizeof(conf), dir, "conf") != nullptr && stat(conf, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    if (path_join(out, kOut, conf, name) == nullptr) out[0] = '\0';
    return out;
  }
  if (path_join(out, kOut, dir, name) == nullptr) out[0] = '\0';
  return out;
}

char* os_args_join(int argc, const char* const* argv, char* out, size_t size) {
  char line[4096] = {};
  (void)str_join_args(argc, argv, line, sizeof(line));
  (void)str_safecopy(out, size, line);
  return out;
}
