// Safe allocation wrappers: the heap hooks, and on failure one critical line that ends the process.
#include "libpal/string/str_safe_alloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"

namespace {

// The critical log line ends the process; should the logger ever return from it, the process ends
// here all the same, so a caller never receives NULL.
[[noreturn]] void bail_out() {
  std::exit(1);
}

const char* err_text() {
  return std::strerror(errno);
}

}  // namespace

void* safe_malloc(size_t size) {
  void* p = os_malloc0(size);
  if (p == nullptr) [[unlikely]] {
    LOGC("pal", "Failed to malloc %d bytes of memory: %s. Bailing out", static_cast<int>(size),
         err_text());
    bail_out();
  }
  return p;
}

void* safe_calloc(size_t count, size_t size) {
  void* p = os_calloc(count, size);
  if (p == nullptr) [[unlikely]] {
    LOGC("pal", "Failed to calloc %d-%d bytes of memory: %s. Bailing out", static_cast<int>(count),
         static_cast<int>(size), err_text());
    bail_out();
  }
  return p;
}

void* safe_realloc(void* ptr, size_t size) {
  // A zero size would free the block and answer NULL, which reads as a failure: keep one byte.
  void* p = os_realloc(ptr, size > 0 ? size : 1);
  if (p == nullptr) [[unlikely]] {
    LOGC("pal", "Failed to realloc buffer to %d bytes of memory: %s. Bailing out",
         static_cast<int>(size), err_text());
    bail_out();
  }
  return p;
}

char* safe_strdup(const char* text) {
  if (text == nullptr) [[unlikely]] {
    LOGC("pal", "safe_strdup called with NULL which would have crashed strdup. Bailing out");
    bail_out();
  }
  char* p = os_strdup(text);
  if (p == nullptr) [[unlikely]] {
    LOGC("pal", "Failed to duplicate a string: %s. Bailing out", err_text());
    bail_out();
  }
  return p;
}

int safe_vasprintf(char** out, const char* fmt, va_list ap) {
  int n = os_vasprintf(out, fmt, ap);
  if (n < 0) [[unlikely]] {
    LOGC("pal", "Failed to vasprintf: %s. Bailing out", err_text());
    bail_out();
  }
  return n;
}

int safe_asprintf(char** out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = safe_vasprintf(out, fmt, ap);
  va_end(ap);
  return n;
}
