// Texts of OS error numbers, for log lines (the logger's errno flag) and error replies.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/comm/verror.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

constexpr size_t kErrTextSize = 256;

// The system's message for eno in a per-thread buffer ("ok" for 0).
const char* errno_text(int eno) {
  if (eno == 0) return "ok";
  thread_local char buf[kErrTextSize];
  return strerror_r(eno, buf, sizeof(buf));
}

}  // namespace

char* os_errno_2_str(int eno, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  (void)str_safecopy2(buf, size, errno_text(eno));
  str_trim(buf);
  if (buf[0] == '\0') {
    (void)str_sprintf_s2(buf, size, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(eno),
                         static_cast<unsigned>(eno));
  }
  return buf;
}

const char* os_errno_str() {
  return errno_text(errno);
}

const char* os_last_errno_str() {
  return errno_text(errno);
}

const char* os_errno_text() {
  return errno_text(errno);
}

const char* os_errno_msg(int eno) {
  return errno_text(eno);
}
