// The rate limiter: after each chunk of a transfer, sleeps long enough that the chunk, measured
// from the previous call, did not go faster than a cap in bytes per second. Caller-owned; no
// shared state.
#pragma once

#include <cstdint>

struct speed_limit {
  uint64_t start;  // monotonic ms: start of the interval being measured
  uint64_t cap;    // bytes per second; 0 = no limit
};

// Interval start := now; stores the cap.
void speed_limit_init(speed_limit* lim, uint64_t cap);
// Interval start := now.
void speed_limit_restart(speed_limit* lim);
// n bytes moved since the interval start: with t the interval in seconds (an interval measured
// as 0 ms counts as 1 ms) and rate = n / t, sleeps (floor(rate / cap) - 1) * t seconds when
// rate >= cap; then interval start := now. Nothing at all when the cap is 0.
void speed_limit_wait(speed_limit* lim, uint64_t n);
