// Last-resort tools after a failed check, the two assertion forms, and the environment calls.
// The soft check logs the expression and the call stack and makes the function return its
// failure value; the hard check logs the expression and stops the process at once.
#pragma once

#include "liblog/liblog.h"

// Logs the current call stack as "[%s]\n" at error level where the platform gives one as text;
// this platform gives none, so nothing is logged.
void pl_dump_stack();
// Ends the process at once: a write to address 0, then a trap.
[[noreturn]] void pl_assert_crash();

// Soft check: when expr is false, logs "expr[<expr>]: chk_assert failed" at error level, logs
// the call stack and returns failval from the calling function.
#define PL_CHK_ASSERT(tag, expr, failval)                \
  do {                                                   \
    if (!(expr)) [[unlikely]] {                          \
      LOGE(tag, "expr[%s]: chk_assert failed\n", #expr); \
      pl_dump_stack();                                   \
      return failval;                                    \
    }                                                    \
  } while (0)

// Soft check for functions without a result.
#define PL_CHK_ASSERT_VOID(tag, expr)                    \
  do {                                                   \
    if (!(expr)) [[unlikely]] {                          \
      LOGE(tag, "expr[%s]: chk_assert failed\n", #expr); \
      pl_dump_stack();                                   \
      return;                                            \
    }                                                    \
  } while (0)

// Hard check: when expr is false, logs "expr[<expr>]: assert failed" and stops the process.
#define PL_ASSERT(tag, expr)                         \
  do {                                               \
    if (!(expr)) [[unlikely]] {                      \
      LOGE(tag, "expr[%s]: assert failed\n", #expr); \
      pl_assert_crash();                             \
    }                                                \
  } while (0)

// Value of the environment variable, or NULL (the text belongs to the environment).
const char* os_getenv(const char* name);
// Sets the variable (replacing an existing one only when overwrite is non-zero); 0, or -1.
int os_setenv(const char* name, const char* value, int overwrite);
// Removes the variable; 0, or -1.
int os_unsetenv(const char* name);
