// Clocks, sleeps and thread/process ids.
#include "libpal/env/clock.h"

#include <pthread.h>

#include <atomic>

#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>

namespace {
constexpr int64_t kNsPerSec = 1000000000;
}

int os_clock_get(clockid_t clock, os_timespec* ts) {
  struct timespec t {};
  int ret = clock_gettime(clock, &t);
  ts->tv_sec = t.tv_sec;
  ts->tv_nsec = t.tv_nsec;
  return ret;
}

void os_clock_realtime(os_timespec* ts) {
  (void)os_clock_get(CLOCK_REALTIME, ts);
}

uint64_t os_clock_ns() {
  struct timespec t {};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * kNsPerSec + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t os_clock_us() {
  return os_clock_ns() / 1000;
}

uint64_t os_clock_ms() {
  return os_clock_ns() / 1000000;
}

int64_t os_time_sec() {
  os_timespec ts;
  os_clock_realtime(&ts);
  return ts.tv_sec;
}

int os_gettimeofday(os_timeval* tv) {
  os_timespec ts;
  os_clock_realtime(&ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 1;
}

uint64_t os_uptime_ms() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.uptime) * 1000;
}

os_timespec* os_timespec_add_ms(os_timespec* ts, int64_t ms) {
  if (ms == -1) {
    ts->tv_sec = INT64_MAX;
    ts->tv_nsec = 0;
    return ts;
  }
  // The nanoseconds stay in 0..999,999,999 (a negative amount borrows a second); a sum past
  // either end of the range stays at that end, and nothing lies beyond the farthest time.
  int64_t sec = ms / 1000;
  int64_t nsec = ts->tv_nsec + (ms % 1000) * 1000000;
  if (nsec >= kNsPerSec) {
    nsec -= kNsPerSec;
    sec += 1;
  } else if (nsec < 0) {
    nsec += kNsPerSec;
    sec -= 1;
  }
  if (__builtin_add_overflow(ts->tv_sec, sec, &ts->tv_sec)) {
    ts->tv_sec = sec > 0 ? INT64_MAX : INT64_MIN;
    nsec = 0;
  }
  ts->tv_nsec = ts->tv_sec == INT64_MAX ? 0 : nsec;
  return ts;
}

os_timespec* os_deadline_ms(os_timespec* ts, int64_t ms) {
  os_clock_realtime(ts);
  return os_timespec_add_ms(ts, ms);
}

void os_usleep(uint32_t us) {
  ::usleep(us);
}

void os_sleep_ms(int64_t ms) {
  if (ms == -1) {
    for (;;) ::pause();
  }
  if (ms <= 0) return;
  if (ms >= 1000) ::sleep(static_cast<unsigned>(ms / 1000));
  ::usleep(static_cast<useconds_t>((ms % 1000) * 1000));
}

void os_sleep(int64_t sec) {
  os_sleep_ms(sec == -1 ? -1 : sec * 1000);
}

void os_sleep_f(double sec) {
  auto whole = static_cast<int64_t>(sec);  // toward zero: -1.0 is "for ever" as for os_sleep
  os_sleep(whole);
  os_sleep_ms(static_cast<int64_t>((sec - static_cast<double>(whole)) * 1000));
}

namespace {

// The ids are asked of the kernel once per thread and kept; a fork bumps the generation, so the
// child's threads ask again (the log path reads both for every line and record).
std::atomic<uint32_t> g_id_generation{1};

void id_cache_after_fork() { g_id_generation.fetch_add(1, std::memory_order_relaxed); }

struct id_cache {
  uint32_t generation = 0;
  uint32_t tid = 0;
  uint32_t pid = 0;
};

const id_cache& ids() {
  static const int registered = pthread_atfork(nullptr, nullptr, id_cache_after_fork);
  (void)registered;
  thread_local id_cache cache;
  uint32_t gen = g_id_generation.load(std::memory_order_relaxed);
  if (cache.generation != gen) {
    cache.tid = static_cast<uint32_t>(::syscall(SYS_gettid));
    cache.pid = static_cast<uint32_t>(::syscall(SYS_getpid));
    cache.generation = gen;
  }
  return cache;
}

}  // namespace

uint32_t os_gettid() { return ids().tid; }

uint32_t os_getpid() { return ids().pid; }
