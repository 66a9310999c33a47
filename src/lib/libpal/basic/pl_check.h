// The check forms of every module and the last-resort tools they call. The soft check logs the
// failed expression and the call stack and makes the function return its failure value; the hard
// check logs the expression and stops the process at once.
//
// The plain forms log the expression as written. The forms ending in _T log the text given
// instead, a string literal, so a check reads naturally while its log line keeps a fixed wording:
//   PL_CHK_ASSERT_T("pal", h != nullptr, "h!=NULL", -1);
// logs "expr[h!=NULL]: chk_assert failed" when h is null.
#pragma once

#include "liblog/liblog.h"

// Logs the current call stack as "[%s]\n" at error level, one line a frame from the caller on:
// "module(symbol+0xoff) [0xaddr]", or "module(+0xoff) [0xaddr]" with the module's own offset
// (for addr2line) where the module exports no symbol there. Allocates nothing.
void pl_dump_stack();
// Writes the current call stack to the descriptor fd, one line a frame (backtrace_symbols_fd).
// Async-signal-safe once pl_dump_stack_prepare has run: the fault handler's form.
void pl_dump_stack_fd(int fd);
// Loads what taking a call stack needs, which allocates the first time; run at start.
void pl_dump_stack_prepare();
// Ends the process at once: a write to address 0, then a trap.
[[noreturn]] void pl_assert_crash();

// Soft check: when expr is false, logs "expr[<text>]: chk_assert failed" at error level, logs the
// call stack and returns failval from the calling function.
#define PL_CHK_ASSERT_T(tag, expr, text, failval)          \
  do {                                                     \
    if (!(expr)) [[unlikely]] {                            \
      LOGE(tag, "expr[%s]: chk_assert failed\n", "" text); \
      pl_dump_stack();                                     \
      return failval;                                      \
    }                                                      \
  } while (0)
#define PL_CHK_ASSERT(tag, expr, failval) PL_CHK_ASSERT_T(tag, expr, #expr, failval)

// Soft check for functions without a result.
#define PL_CHK_ASSERT_VOID_T(tag, expr, text)              \
  do {                                                     \
    if (!(expr)) [[unlikely]] {                            \
      LOGE(tag, "expr[%s]: chk_assert failed\n", "" text); \
      pl_dump_stack();                                     \
      return;                                              \
    }                                                      \
  } while (0)
#define PL_CHK_ASSERT_VOID(tag, expr) PL_CHK_ASSERT_VOID_T(tag, expr, #expr)

// Hard check: when expr is false, logs "expr[<text>]: assert failed" and stops the process.
#define PL_ASSERT_T(tag, expr, text)                   \
  do {                                                 \
    if (!(expr)) [[unlikely]] {                        \
      LOGE(tag, "expr[%s]: assert failed\n", "" text); \
      pl_assert_crash();                               \
    }                                                  \
  } while (0)
#define PL_ASSERT(tag, expr) PL_ASSERT_T(tag, expr, #expr)
