// The last-resort tools after a failed check, and the environment calls.
#include "libpal/os/os_debug.h"

#include <cstdlib>

void pl_dump_stack() {
  // This platform gives no text of the call stack; nothing is logged.
}

void pl_assert_crash() {
  // A write to address 0 gives a core with the failing frame on top; the trap ends the process
  // should address 0 ever be mapped.
  int* volatile zero = nullptr;
  *zero = 0;
  __builtin_trap();
}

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
