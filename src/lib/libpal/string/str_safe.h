// Bounded strings: every copy, join and formatted write of the system goes into a caller buffer of
// known size through these functions. Each exists in a strict form, for which a text that does not
// fit is a fault (the buffer is emptied, a line with the needed size and the call stack is logged
// under the tag "pal", and the caller is told), and a lenient form, which keeps the text cut to the
// buffer. None of them allocates, so they serve inside the logger and on paths where allocation
// must not happen. No state is kept between calls: any thread may call them on its own buffers.
//
// Sizes are whole buffer sizes, terminator included: a buffer of size bytes holds a text of at most
// size - 1 bytes. A NULL destination, a zero size or a NULL source is a caller fault that logs
// "expr[%s]: %s\n" and stops the process (assertion stop).
//
// This header also brings in the safe allocation wrappers and the quoting functions.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "libpal/string/str_safe_alloc.h"
#include "libpal/string/str_safe_quote.h"

// Count argument of the copy and append implementations meaning "the whole source text".
inline constexpr size_t STR_SAFE_ALL = static_cast<size_t>(-1);

// Result of a strict copy or append that did not fit (the value of ERANGE; errno is ERANGE too).
inline constexpr int STR_SAFE_TRUNC = 34;

// Copy src into dst of size bytes. count STR_SAFE_ALL: the whole text up to its terminator; any
// other count: exactly count bytes of src (terminators included, src must hold them), terminated
// after them. strict non-zero: a text that does not fit empties dst, logs
// "buf_size=%u need_size=%u head=[%s]\n" with the call stack and returns 34 (errno ERANGE);
// strict zero: the text is cut at size - 1 and the result is 0. dst == src returns 0 untouched.
[[nodiscard]] int str_safecopy_imp(char* dst, size_t size, const char* src, size_t count,
                                   int strict);
// Strict whole-text copy: 0, or 34 with dst emptied.
[[nodiscard]] int str_safecopy(char* dst, size_t size, const char* src);
// Lenient whole-text copy: always 0, the text cut at size - 1.
int str_safecopy2(char* dst, size_t size, const char* src);
// Strict copy of exactly count bytes: 0, or 34 with dst emptied.
[[nodiscard]] int str_safecopy_n(char* dst, size_t size, const char* src, size_t count);
// Lenient whole-text copy (note the argument order); the length of the text now in dst.
int str_safecopy_len(char* dst, const char* src, size_t size);

// Append src to the text in dst of size bytes; count and strict as for str_safecopy_imp. A strict
// append that does not fit empties the WHOLE of dst (the earlier text too) and returns 34; a
// lenient one keeps the joined text cut at size - 1. A dst with no terminator within size bytes is
// a caller fault (assertion stop).
[[nodiscard]] int str_safecat_imp(char* dst, size_t size, const char* src, size_t count,
                                  int strict);
// Strict whole-text append: 0 or 34.
[[nodiscard]] int str_safecat(char* dst, size_t size, const char* src);
// Lenient whole-text append: always 0.
int str_safecat2(char* dst, size_t size, const char* src);
// Strict append of exactly count bytes: 0 or 34.
[[nodiscard]] int str_safecat_n(char* dst, size_t size, const char* src, size_t count);
// Strict append of one byte: 0 or 34.
[[nodiscard]] int str_safecat_chr(char* dst, size_t size, char c);

// Formatted write into buf of size bytes with the system's vsnprintf.
// Returns the formatted length n when it fits. A format or encoding error (n < 0) empties buf, logs
// "buf_size=%u fmt=[%s] eno=[%d] [%s]\n" with the call stack and returns n in both forms.
// Truncation, strict: buf emptied, "buf_size=%u need_size=%u fmt=[%s]\n" and the call stack logged,
// n returned (so a result >= size tells the caller); lenient: the cut text stays and size - 1 is
// returned.
int str_vsprintf_s_imp(char* buf, size_t size, const char* fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));
int str_vsprintf_s(char* buf, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int str_vsprintf_s2(char* buf, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// Variadic forms; a NULL buf or zero size is a caller fault (assertion stop).
int str_sprintf_s(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int str_sprintf_s2(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Formatted append to the text in buf of size bytes. Returns the new total length; -1 when buf
// holds no terminator within size bytes (nothing changed). A strict truncation empties only the
// appended part, keeps the earlier text, logs the strict line and returns -1; a format error does
// the same. The lenient form always succeeds with the text cut at size - 1.
int strcat_vprintf(char* buf, size_t size, const char* fmt, va_list ap, int strict)
    __attribute__((format(printf, 3, 0)));
// Strict and lenient variadic forms; a NULL buf or zero size is a caller fault (assertion stop).
int strcat_printf(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int strcat_printf2(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
