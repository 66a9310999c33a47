// Log calls that write a hex dump of a byte range (16 bytes a line: offset, hex, characters).
#pragma once

#include <cstddef>

#include "liblog/liblog.h"

// Logs the formatted prefix (cut at 8192 bytes) followed by the dump of len bytes of data (len -1:
// up to the first NUL) as one log call. errno is kept; 0.
int log2_hexdump(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                 const char* func, const void* data, int len, const char* fmt, ...)
    __attribute__((format(printf, 9, 10)));
// The same with a ready prefix text.
int log2_hexdump_str(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                     const char* func, const void* data, int len, const char* prefix);
// Logs each dump line as a call of its own (log2_print_str). errno is kept; 0.
int log2_hexdump_lines(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                       const char* func, const void* data, int len);
// Writes each dump line of len bytes of data to standard error; the first argument is unused.
void hexdump_stderr(void* unused, const void* data, int len);
