// Upper bounds on elapsed time that hold on a busy machine. A fixed figure ("under 1 s") fails
// whenever the machine is loaded or emulated, while the code is fine; so a test that must bound
// a duration measures comparable work in the same test (the same transfers without the limit,
// the start of what is being stopped, a sleep of a known length) and allows three times that,
// plus a fixed allowance for one scheduling delay. Whatever only a quiet machine shows belongs in
// a benchmark under bench/. Lower bounds (a limiter does limit, a time-out does wait) need none
// of this and stay exact.
//
//   qv_test::stopwatch w;  ... work ...;  const double ref = w.ms();
//   w.restart();           ... the work under test ...
//   QV_EXPECT_TIME_WITHIN(w.ms(), ref);
#pragma once

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

namespace qv_test {

// One scheduling delay of a busy 2-core machine or the user-mode emulator, with room.
inline constexpr double kTimeAllowanceMs = 1000;

// Milliseconds (with fractions) since it was made or last restarted, on the monotonic clock.
class stopwatch {
 public:
  stopwatch() : start_(std::chrono::steady_clock::now()) {}
  void restart() { start_ = std::chrono::steady_clock::now(); }
  double ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The most that work may take when comparable work measured in the same test took reference_ms.
inline double time_bound_ms(double reference_ms, double allowance_ms = kTimeAllowanceMs) {
  return 3 * reference_ms + allowance_ms;
}

// What a plain sleep of ms takes on this machine now: the measure for a time-out of that length.
inline double measured_sleep_ms(int ms) {
  stopwatch w;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return w.ms();
}

// Processor time this process has taken so far (every thread, user and system), in ms: what a
// test checks to see that idle threads sleep rather than spin.
inline double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace qv_test

// took_ms stays within time_bound_ms(reference_ms); the failure names both figures.
#define QV_EXPECT_TIME_WITHIN(took_ms, reference_ms)                  \
  EXPECT_LT(took_ms, ::qv_test::time_bound_ms(reference_ms))          \
      << "took " << (took_ms) << " ms; comparable work took " << (reference_ms) << " ms"
