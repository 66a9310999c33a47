// Host commands with captured output and through the shell.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "liblog/liblog.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_proc_run.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

namespace {

using heap_text = std::unique_ptr<char, void (*)(void*)>;

}  // namespace

int os_system_out(const char* cmd, int, char** out, char** err) {
  return os_exec_get_output(cmd, 0, out, err);
}

int os_system_out_buf(const char* cmd, int, char* out, size_t* len, char* err) {
  char* o = nullptr;
  char* e = nullptr;
  int ret = os_exec_get_output(cmd, 0, &o, &e);
  heap_text ot(o, os_free), et(e, os_free);
  if (out != nullptr && len != nullptr && *len > 0) {
    (void)str_safecopy(out, *len, o != nullptr ? o : "");
    *len = strlen(out) + 1;
  }
  if (err != nullptr) {
    (void)str_safecopy2(err, 4096, e != nullptr ? e : "");
    (void)str_trim(err);
  }
  return ret;
}

int os_system_dbg(const char* cmd, int) {
  char* o = nullptr;
  char* e = nullptr;
  int ret = os_exec_get_output(cmd, 0, &o, &e);
  heap_text ot(o, os_free), et(e, os_free);
  LOGD("pal", "cmd=[%s] ret=%d\n", cmd != nullptr ? cmd : "", ret);
  if (o != nullptr) LOGD("pal", "info=[%s]\n", o);
  if (e != nullptr) LOGD("pal", "err=[%s]\n", e);
  return ret;
}

int os_system_raw(const char* cmd) {
  return os_system1(cmd);
}

int os_system_status(const char* cmd) {
  return os_system_eno(cmd, -1);
}

int os_system_fmt(const char* fmt, ...) {
  char cmd[8192];
  va_list ap;
  va_start(ap, fmt);
  int n = str_vsprintf_s(cmd, sizeof(cmd), fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(cmd)) return -1;
  return os_system_status(cmd);
}
