// The stand-alone file logger (see log_simple.h). A logger whose stream could not be reopened
// holds none; each later write tries to reopen the path before it writes.
#include "liblog/log_simple.h"

#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/env/pl_mutex.h"

struct log_simple {
  FILE* fp = nullptr;
  char* path = nullptr;
  int32_t max_size = 0;
  int32_t last = 0;  // result of the last write
  uint32_t opts = 0;
  qv::mutex mu;
};

namespace {

bool put(FILE* fp, const char* prefix, size_t plen, const void* data, size_t len) {
  if (plen > 0 && std::fwrite(prefix, 1, plen, fp) != plen) return false;
  if (len > 0 && std::fwrite(data, 1, len, fp) != len) return false;
  return std::fflush(fp) == 0 && !std::ferror(fp);
}

// Keeps the text after the first line end within the newest max_size / 2 bytes.
int trim(log_simple* ls) {
  if (::fseeko(ls->fp, 0, SEEK_END) != 0) return 0;
  const off_t size = ::ftello(ls->fp);
  if (size < ls->max_size) return 0;
  const size_t half = static_cast<size_t>(ls->max_size / 2);
  if (half == 0 || ::fseeko(ls->fp, size - static_cast<off_t>(half), SEEK_SET) != 0) return 0;
  auto* buf = static_cast<char*>(os_malloc(half));
  if (!buf) return 0;
  const size_t got = std::fread(buf, 1, half, ls->fp);
  int res = 0;
  if (got > 0) {
    std::fclose(ls->fp);
    ls->fp = std::fopen(ls->path, "w+e");
    if (!ls->fp) {
      res = -1;
    } else {
      const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', got));
      const size_t from = nl ? static_cast<size_t>(nl - buf) + 1 : 1;
      if (!put(ls->fp, nullptr, 0, buf + from, got - from)) res = -1;
    }
  }
  os_free(buf);
  return res;
}

int write_locked(log_simple* ls, const void* data, size_t len) {
  char prefix[64];
  size_t plen = 0;
  if (ls->opts & LOG_SIMPLE_TIME) {
    const time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    const int n = std::snprintf(prefix, sizeof(prefix), "%04d-%02d-%02d %02d:%02d:%02d ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
    plen = n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (!ls->fp || !put(ls->fp, prefix, plen, data, len)) {
    if (ls->fp) std::fclose(ls->fp);
    ls->fp = std::fopen(ls->path, "a+e");
    if (!ls->fp) return -1;
    if (!put(ls->fp, prefix, plen, data, len)) return -1;
  }
  if (ls->max_size <= 0) return 0;
  return trim(ls);
}

}  // namespace

log_simple* log_simple_open(const char* path, const log_simple_opt* opt) {
  if (!path) return nullptr;
  FILE* fp = std::fopen(path, "a+e");
  if (!fp) return nullptr;
  auto* ls = new (std::nothrow) log_simple;
  char* copy = os_strdup(path);
  if (!ls || !copy) {
    delete ls;
    os_free(copy);
    std::fclose(fp);
    return nullptr;
  }
  ls->fp = fp;
  ls->path = copy;
  if (opt) {
    ls->max_size = opt->max_size;
    ls->opts = opt->opts;
  }
  return ls;
}

int log_simple_printf(log_simple* ls, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) >= sizeof(buf)) n = sizeof(buf) - 1;
  return log_simple_write(ls, buf, static_cast<size_t>(n));
}

int log_simple_write(log_simple* ls, const void* data, size_t len) {
  if (!ls) return -1;
  const qv::lock lk(ls->mu);
  ls->last = write_locked(ls, data, len);
  return ls->last;
}

int log_simple_close(log_simple* ls) {
  if (!ls) return -1;
  if (ls->fp) std::fclose(ls->fp);
  os_free(ls->path);
  delete ls;
  return 0;
}
