// Placeholder body of the log call until the logger proper lands: writes the message to stderr.
#include "liblog/liblog.h"

#include <cstdio>

int log2_vprintf(log_ctx*, int, const char*, const char*, int, const char*, const char* fmt,
                 va_list ap) {
  return std::vfprintf(stderr, fmt, ap);
}

int log2_printf(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = log2_vprintf(ctx, flags, tag, file, line, func, fmt, ap);
  va_end(ap);
  return n;
}
