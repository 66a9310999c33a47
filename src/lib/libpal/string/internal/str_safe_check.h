// Caller-fault checks shared by the bounded string functions: a NULL destination, a zero size, a
// NULL source or an unterminated destination is a programming error that stops the process after
// one "expr[%s]: %s\n" line, so that the fault is found where it happens.
#pragma once

#include <cstddef>

// Logs "expr[_Expr_val]: <cond>" at error level under "pal" and stops the process.
[[noreturn]] void str_safe_fault(const char* cond);

// Stops the process unless dst is non-NULL and size is above 0.
inline void str_safe_check_dst(const void* dst, size_t size) {
  if (dst == nullptr || size == 0) [[unlikely]]
    str_safe_fault("(dest) != NULL && (size) > 0");
}
