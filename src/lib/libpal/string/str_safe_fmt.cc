// Bounded formatted write and append: one vsnprintf pass into the caller's buffer, then the strict
// or lenient treatment of a result that did not fit.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "liblog/liblog.h"
#include "libpal/basic/pl_check.h"
#include "libpal/string/internal/str_safe_check.h"
#include "libpal/string/str_safe.h"

int str_vsprintf_s_imp(char* buf, size_t size, const char* fmt, va_list ap, int strict) {
  int n = std::vsnprintf(buf, size, fmt, ap);
  if (n < 0) [[unlikely]] {
    int eno = errno;
    if (size > 0) buf[0] = '\0';
    LOGE("pal", "buf_size=%u fmt=[%s] eno=[%d] [%s]\n", static_cast<unsigned>(size), fmt, eno,
         std::strerror(eno));
    pl_dump_stack();
    return n;
  }
  if (static_cast<size_t>(n) < size) [[likely]]
    return n;
  if (strict) {
    // A zero-sized buffer has no byte to empty; the result alone tells the caller.
    if (size > 0) buf[0] = '\0';
    LOGE("pal", "buf_size=%u need_size=%u fmt=[%s]\n", static_cast<unsigned>(size),
         static_cast<unsigned>(n) + 1, fmt);
    pl_dump_stack();
    return n;
  }
  return size > 0 ? static_cast<int>(size - 1) : 0;
}

int str_vsprintf_s(char* buf, size_t size, const char* fmt, va_list ap) {
  return str_vsprintf_s_imp(buf, size, fmt, ap, 1);
}

int str_vsprintf_s2(char* buf, size_t size, const char* fmt, va_list ap) {
  return str_vsprintf_s_imp(buf, size, fmt, ap, 0);
}

int str_sprintf_s(char* buf, size_t size, const char* fmt, ...) {
  str_safe_check_dst(buf, size);
  va_list ap;
  va_start(ap, fmt);
  int n = str_vsprintf_s_imp(buf, size, fmt, ap, 1);
  va_end(ap);
  return n;
}

int str_sprintf_s2(char* buf, size_t size, const char* fmt, ...) {
  str_safe_check_dst(buf, size);
  va_list ap;
  va_start(ap, fmt);
  int n = str_vsprintf_s_imp(buf, size, fmt, ap, 0);
  va_end(ap);
  return n;
}

int strcat_vprintf(char* buf, size_t size, const char* fmt, va_list ap, int strict) {
  if (buf == nullptr) return -1;
  size_t pos = strnlen(buf, size);
  if (pos >= size) return -1;
  size_t room = size - pos;
  int n = str_vsprintf_s_imp(buf + pos, room, fmt, ap, strict);
  // A strict truncation or a format error emptied only the appended part; the earlier text stays.
  if (n < 0 || static_cast<size_t>(n) >= room) return -1;
  return static_cast<int>(pos) + n;
}

int strcat_printf(char* buf, size_t size, const char* fmt, ...) {
  str_safe_check_dst(buf, size);
  va_list ap;
  va_start(ap, fmt);
  int n = strcat_vprintf(buf, size, fmt, ap, 1);
  va_end(ap);
  return n;
}

int strcat_printf2(char* buf, size_t size, const char* fmt, ...) {
  str_safe_check_dst(buf, size);
  va_list ap;
  va_start(ap, fmt);
  int n = strcat_vprintf(buf, size, fmt, ap, 0);
  va_end(ap);
  return n;
}
