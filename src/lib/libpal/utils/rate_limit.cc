// The rate limiter. A chunk that went faster than the cap, but less than twice as fast, causes no
// sleep: the sleep is a whole multiple of the chunk's own duration.
#include "libpal/utils/rate_limit.h"

#include <cstdint>

#include "libpal/env/clock.h"

void speed_limit_init(speed_limit* lim, uint64_t cap) {
  lim->start = os_clock_ms();
  lim->cap = cap;
}

void speed_limit_restart(speed_limit* lim) {
  lim->start = os_clock_ms();
}

void speed_limit_wait(speed_limit* lim, uint64_t n) {
  if (lim->cap == 0) return;
  uint64_t ms = os_clock_ms() - lim->start;
  // A small chunk on a fast link often measures 0 ms; counting it as 1 ms still throttles it.
  if (ms == 0) ms = 1;
  const double rate = static_cast<double>(n) * 1000.0 / static_cast<double>(ms);
  const uint64_t whole_rate =
      rate >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(rate);
  if (whole_rate >= lim->cap) {
    const uint64_t factor = whole_rate / lim->cap;
    uint64_t sleep_ms = 0;
    if (__builtin_mul_overflow(factor - 1, ms, &sleep_ms) || sleep_ms > INT64_MAX)
      sleep_ms = INT64_MAX;  // never -1, which would mean for ever
    if (sleep_ms > 0) os_sleep_ms(static_cast<int64_t>(sleep_ms));
  }
  lim->start = os_clock_ms();
}
