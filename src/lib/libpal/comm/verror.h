// Conversion between OS error numbers and status codes, the texts of OS errors, and the
// caller-owned last-error record that lower layers fill where a failure is found.
#pragma once

#include <cstddef>
#include <cstdint>

// Status code of an OS error number: 0 for 0; -1 (logged) for a number without a row.
int os_verr_get(int eno);
// OS error number of a status code: 0 for 0; EPERM for -1 and (logged) for a code without a row.
int verr_2_posix(int code);
// errno := verr_2_posix(code); returns the location of errno.
int* os_set_errno_verr(int code);
// errno := verr_2_posix(code); returns the new errno.
int os_set_errno_verr2(int code);

// The last-error record: where a failure was found, its status code and its text (empty when
// none was given). Owned by the caller; holds no heap memory.
struct pl_errp {
  const char* file;
  const char* func;
  int32_t line;
  int32_t code;
  char msg[4096];
};

// file, func NULL; line and code 0; text empty. NULL is ignored.
void errp_clear(pl_errp* errp);
// Stores the place and the code; the text becomes the formatted message (cut at 4095 bytes), or
// empty when fmt is NULL. NULL errp is ignored; no log line.
void errp_set(pl_errp* errp, const char* file, int line, const char* func, int code,
              const char* fmt, ...) __attribute__((format(printf, 6, 7)));
// As errp_set, then a blank (unless the text ends with one) and the suffix are appended.
void errp_set_suffix(pl_errp* errp, const char* file, int line, const char* func, int code,
                     const char* suffix, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));
// The record's text when not empty, else the message of its code.
const char* errp_get_msg(const pl_errp* errp);
// Copies place, code and text of src into dst; nothing when both are the same record.
void errp_set_from(pl_errp* dst, const pl_errp* src);

// Fills errp at the call site: ERRP_SET(errp, code, fmt, ...).
#define ERRP_SET(errp, code, ...) \
  errp_set((errp), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)

// Text of an OS error number into buf ("ok" for 0; trimmed; never empty); returns buf.
char* os_errno_2_str(int eno, char* buf, size_t size);
// Text of the current errno ("ok" for 0); valid until the next call on this thread.
const char* os_errno_str();
const char* os_last_errno_str();
const char* os_errno_text();
// Text of an OS error number ("ok" for 0).
const char* os_errno_msg(int eno);
