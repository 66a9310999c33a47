// Dynamic loading of the disk plug-ins and optional readers.
#include <dlfcn.h>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/os/os_proc.h"

void* os_dlopen(const char* name) {
  PL_CHK_ASSERT("pal", name, nullptr);
  return dlopen(name, RTLD_LAZY);
}

void* os_dlopen2(const char* path) {
  LOGV("pal", "dll=%s\n", path != nullptr ? path : "");
  void* h = os_dlopen(path);
  if (h == nullptr) LOG_AT(LV_WARN | LOG_F_ERRNO, "pal", "os_dlopen %s error: ", path);
  return h;
}

void* os_dlsym(void* h, const char* name) {
  PL_CHK_ASSERT("pal", h && name, nullptr);
  return dlsym(h, name);
}

void os_dlclose(void* h) {
  PL_CHK_ASSERT_VOID("pal", h);
  (void)dlerror();
  (void)dlclose(h);
  // A loader error after closing is reported; the process goes on.
  PL_CHK_ASSERT_VOID("pal", !dlerror());
}

const char* os_dlerror() {
  return dlerror();
}

void* os_dlopen_sym(const char* path, const char* name) {
  if (path == nullptr || name == nullptr) return nullptr;
  void* h = os_dlopen(path);
  return h != nullptr ? dlsym(h, name) : nullptr;
}
