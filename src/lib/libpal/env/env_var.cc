// The process environment.
#include "libpal/env/env_var.h"

#include <cstdlib>

const char* os_getenv(const char* name) {
  return name != nullptr ? ::getenv(name) : nullptr;
}

int os_setenv(const char* name, const char* value, int overwrite) {
  if (name == nullptr || value == nullptr) return -1;
  return ::setenv(name, value, overwrite) == 0 ? 0 : -1;
}

int os_unsetenv(const char* name) {
  if (name == nullptr) return -1;
  return ::unsetenv(name) == 0 ? 0 : -1;
}
