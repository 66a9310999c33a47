// The one log call of the system and its level, flag and shorthand names.
// (Contract header: the logger's full interface is filled in beside these names.)
#pragma once

#include <cstdarg>

struct log_ctx;

// Levels: the low byte of the flags word (syslog severities).
enum log_level : int {
  LV_CRIT = 2,
  LV_ERR = 3,
  LV_WARN = 4,
  LV_NOTI = 5,
  LV_INFO = 6,
  LV_DBG = 7,
  LV_VERB = 8,
};

// Flag bits above the level byte.
inline constexpr int LOG_F_ERRNO = 0x100;     // append the text of the saved errno
inline constexpr int LOG_F_NOEXIT = 0x200;    // a crit line does not end the process
inline constexpr int LOG_F_BSV = 0x400;       // also send the binary record to the collector
inline constexpr int LOG_F_BSV_ONLY = 0x800;  // send only the binary record

// ctx NULL: the process-wide context. Returns the length written, or -1 when dropped.
int log2_printf(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                const char* func, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));
int log2_vprintf(log_ctx* ctx, int flags, const char* tag, const char* file, int line,
                 const char* func, const char* fmt, va_list ap)
    __attribute__((format(printf, 7, 0)));

// Shorthands used by every module: level (plus flags), module tag, format.
#define LOG_AT(flags, tag, fmt, ...) \
  log2_printf(nullptr, (flags), (tag), __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGC(tag, fmt, ...) LOG_AT(LV_CRIT, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGE(tag, fmt, ...) LOG_AT(LV_ERR, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGW(tag, fmt, ...) LOG_AT(LV_WARN, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGN(tag, fmt, ...) LOG_AT(LV_NOTI, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGI(tag, fmt, ...) LOG_AT(LV_INFO, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGD(tag, fmt, ...) LOG_AT(LV_DBG, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGV(tag, fmt, ...) LOG_AT(LV_VERB, tag, fmt __VA_OPT__(, ) __VA_ARGS__)
