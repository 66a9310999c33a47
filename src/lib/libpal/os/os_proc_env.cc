// Environment variables with formatted, integer and size values.
#include <cstdarg>

#include "libpal/basic/pl_check.h"
#include "libpal/env/env_var.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

int os_setenv_fmt(const char* name, const char* fmt, ...) {
  PL_CHK_ASSERT("pal", name && fmt, -1);
  char value[256];
  va_list ap;
  va_start(ap, fmt);
  int n = str_vsprintf_s(value, sizeof(value), fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(value)) return -1;
  return os_setenv(name, value, 1);
}

int32_t os_getenv_int(const char* name) {
  const char* v = os_getenv(name);
  return v != nullptr ? str_atoi(v) : 0;
}

int32_t os_getenv_size(const char* name) {
  const char* v = os_getenv(name);
  return v != nullptr ? static_cast<int32_t>(str_parse_size(v)) : 0;
}
