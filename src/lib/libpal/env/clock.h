// Clocks, sleeps and the ids of the calling thread and process. Monotonic times are counted
// from an arbitrary fixed point and only serve to measure intervals.
#pragma once

#include <cstdint>
#include <ctime>

// A clock reading: whole seconds and nanoseconds (0..999999999).
struct os_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};

// A real-time reading with microseconds.
struct os_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};

// clock_gettime of the clock into ts; its result (0, or -1 with errno).
int os_clock_get(clockid_t clock, os_timespec* ts);
// The real-time clock into ts.
void os_clock_realtime(os_timespec* ts);
// Monotonic nanoseconds / microseconds / milliseconds.
uint64_t os_clock_ns();
uint64_t os_clock_us();
uint64_t os_clock_ms();
// Real-time clock, whole seconds since the epoch.
int64_t os_time_sec();
// Real-time clock with microseconds; 1.
int os_gettimeofday(os_timeval* tv);
// System uptime in milliseconds; 0 when it cannot be read.
uint64_t os_uptime_ms();
// Adds ms to ts (ms -1: ts becomes the farthest time, {INT64_MAX, 0}); a sum past the farthest
// time is the farthest time, and tv_nsec stays in 0..999,999,999. Returns ts.
os_timespec* os_timespec_add_ms(os_timespec* ts, int64_t ms);
// ts := real-time now plus ms (-1: the farthest time); returns ts.
os_timespec* os_deadline_ms(os_timespec* ts, int64_t ms);

// Sleeps us microseconds.
void os_usleep(uint32_t us);
// Sleeps ms milliseconds; -1 sleeps for ever.
void os_sleep_ms(int64_t ms);
// Sleeps sec seconds; -1 sleeps for ever.
void os_sleep(int64_t sec);
// Sleeps the whole seconds, then the fraction.
void os_sleep_f(double sec);

// Kernel thread id of the calling thread.
uint32_t os_gettid();
// Process id.
uint32_t os_getpid();
