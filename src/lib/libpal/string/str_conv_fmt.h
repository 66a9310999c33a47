// Durations as human-readable text for log lines and the shell's information texts. Each writes
// into out with the strict bounded forms and returns out.
#pragma once

#include <cstddef>
#include <cstdint>

// "N/A" for -1 (all bits set); "%u ns", "%0.3f us", "%0.3f ms" or "%0.3f s" by magnitude.
char* str_fmt_ns(uint64_t ns, char* out, size_t size);
// "N/A" for -1; "%u ms" below 1000, else "%0.3f s".
char* str_fmt_ms(uint64_t ms, char* out, size_t size);
// Words: days, hours, then either minutes (seconds dropped) or seconds with three decimals
// ("1 hour 2 minutes", "1 hour 5.250 seconds"). A negative input leaves out unchanged.
char* str_fmt_duration(double seconds, char* out, size_t size);
// Clock form "D_HH:MM:SS.mmm", "HH:MM:SS.mmm" or "MM:SS.mmm".
char* str_fmt_hms(double seconds, char* out, size_t size);
// Words: years (8760 h), months (720 h), days, then always hours ("2 days 0 hour ").
char* str_fmt_hours(uint64_t hours, char* out, size_t size);
