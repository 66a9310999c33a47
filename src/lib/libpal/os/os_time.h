// Time texts and conversions: time stamps in nine fixed styles (the logger's line times among
// them), text-to-time parsing, the date words of the rule expressions ("today", "last_week", ...)
// and a broken-down time with milliseconds for the certificate generator. Every conversion is
// reentrant except the *_static forms, which write one process-wide buffer each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libpal/env/clock.h"

// Time text styles of os_get_time_type2:
//  0 "YYYY-MM-DD hh:mm:ss"           1 the same with ".mmm"      2 with ".uuuuuu"
//  3 with ".nnnnnnnnn"               4 "hh:mm:ss"                5 "hh:mm:ss.mmm"
//  6 "YYYYMMDDhhmmss"                7 the same with "mmm"       8 with "uuuuuu"
inline constexpr int OS_TIME_TYPE_MAX = 8;

// Broken-down time with milliseconds (month 1-12, weekday 0 = Sunday).
struct os_systemtime {
  uint16_t year;
  uint16_t month;
  uint16_t weekday;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
};

// The broken-down time tm with nanoseconds ns in style type into buf (strict bounded write).
// Another type logs "invalid type=%d" and leaves buf unchanged. Returns buf.
char* os_get_time_type2(const struct tm* tm, int64_t ns, int type, char* buf, size_t size);
// The wall-clock reading ts as local time in the style; buf is "" when the conversion fails.
char* os_time_to_str(const os_timespec* ts, int type, char* buf, size_t size);
// The same in UTC.
char* os_time_to_str_utc(const os_timespec* ts, int type, char* buf, size_t size);
// The current wall-clock time, local, in the style.
char* os_get_time_type(int type, char* buf, size_t size);
// The same into one static 64-byte buffer each (not reentrant).
char* os_time_to_str_static(const os_timespec* ts, int type);
char* os_get_time_type_static(int type);
// seconds as local style 0, or "0000-00-00 00:00:00" when the conversion fails. Returns buf.
char* os_time_str(int64_t seconds, char* buf, size_t size);
// The same into a 24-byte buffer of the calling thread.
char* os_time_str_tls(int64_t seconds);
// "%d.%06u": seconds and microseconds since start_us (monotonic microseconds). Returns buf.
char* os_elapsed_str(uint64_t start_us, char* buf, size_t size);

// Parses text into tm: type 0 "%d-%d-%d %d:%d:%d" (fields not matched keep tm's values), type 6
// the digits YYYYMMDDhhmmss. The daylight flag becomes -1. 0, or -1 for another type.
int os_time_parse(const char* text, int type, struct tm* tm);
// Seconds since the epoch of text taken as local time / as UTC; 0 when the parse fails.
int64_t os_str2time(const char* text, int type);
int64_t os_str2time_utc(const char* text, int type);
// os_str2time with type 0.
int64_t os_str2time_local_default(const char* text);
// Broken-down local time of seconds (zeroed when the conversion fails).
struct tm os_localtime(int64_t seconds);
// Seconds of a broken-down local time / UTC time.
int64_t os_mktime(struct tm* tm);
int64_t os_timegm(struct tm* tm);

// "today", "last_week" (7 days ago), "last_mon" (30 days ago), "last_year" (365 days ago) as the
// local date "%04d-%02d-%02d" into buf ("0000-00-00" when the conversion fails); any other name
// leaves buf untouched. Returns buf.
char* os_date_var_get(const char* name, char* buf, size_t size);
// The local date as years since 1900 * 65536 + month (0-11) * 256 + day.
uint32_t os_date_packed();
// The current local time with milliseconds.
void os_systemtime_now(os_systemtime* st);
