// stand-ins until the process layer lands: the root test and the access and chdir wrappers that
// the application frame calls, with the plain platform calls behind them.
#include <unistd.h>

bool os_is_root() {
  return geteuid() == 0;
}

int os_access(const char* path, int mode) {
  return access(path, mode);
}

int os_chdir(const char* path) {
  return chdir(path);
}
