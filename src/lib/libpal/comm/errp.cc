// The caller-owned last-error record: filled by the layer that finds a failure, read by the
// layer that reports it (service log lines, replies to clients).
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"
#include "libpal/string/str_safe.h"

namespace {

void errp_vset(pl_errp* errp, const char* file, int line, const char* func, int code,
               const char* fmt, va_list ap) __attribute__((format(printf, 6, 0)));

void errp_vset(pl_errp* errp, const char* file, int line, const char* func, int code,
               const char* fmt, va_list ap) {
  errp->file = file;
  errp->line = line;
  errp->func = func;
  errp->code = code;
  errp->msg[0] = '\0';
  // A longer text is cut at the record's size; that is not a fault here.
  if (fmt != nullptr && std::vsnprintf(errp->msg, sizeof(errp->msg), fmt, ap) < 0) {
    errp->msg[0] = '\0';
  }
}

}  // namespace

void errp_clear(pl_errp* errp) {
  if (errp == nullptr) return;
  errp->file = nullptr;
  errp->func = nullptr;
  errp->line = 0;
  errp->code = 0;
  errp->msg[0] = '\0';
}

void errp_set(pl_errp* errp, const char* file, int line, const char* func, int code,
              const char* fmt, ...) {
  if (errp == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  errp_vset(errp, file, line, func, code, fmt, ap);
  va_end(ap);
}

void errp_set_suffix(pl_errp* errp, const char* file, int line, const char* func, int code,
                     const char* suffix, const char* fmt, ...) {
  if (errp == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  errp_vset(errp, file, line, func, code, fmt, ap);
  va_end(ap);
  size_t len = std::strlen(errp->msg);
  if (len == 0 || errp->msg[len - 1] != ' ') {
    if (str_safecat(errp->msg, sizeof(errp->msg), " ") != 0) return;
  }
  if (suffix != nullptr) (void)str_safecat(errp->msg, sizeof(errp->msg), suffix);
}

const char* errp_get_msg(const pl_errp* errp) {
  return errp->msg[0] != '\0' ? errp->msg : verr2str(errp->code);
}

void errp_set_from(pl_errp* dst, const pl_errp* src) {
  if (dst == src || dst == nullptr || src == nullptr) return;
  dst->file = src->file;
  dst->func = src->func;
  dst->line = src->line;
  dst->code = src->code;
  (void)str_safecopy(dst->msg, sizeof(dst->msg), src->msg);
}
