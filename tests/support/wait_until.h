// Bounded waits for tests: a test that waits for another thread, process or peer to get
// somewhere polls a condition with a short sleep and gives up after a limit well under ctest's
// time-out, so a race shows as a failed assertion naming the condition, never as a hung program.
// Every wait of the suite for something that must come (a start, a detach, an answer, a line in
// a log, a child's exit, a descriptor's readiness) ends when it comes and is bounded by the one
// limit below, kWaitLimit: on a quiet machine it costs nothing, and a loaded one (a daemon's start
// under the sanitizers took over 30 s beside a busy suite on two cores) never meets it while the
// code is fine. Only a test that measures time itself has a shorter bound, and then one relative
// to comparable work measured in the test (time_bound.h).
//
//   QV_ASSERT_EVENTUALLY(ran.load() == 1);            // in a test body: fatal on time-out
//   QV_EXPECT_EVENTUALLY(cap.has("line\n"));          // anywhere, also on other threads
//   if (!qv_test::wait_until([&] { return ...; })) ...  // the plain form, no failure recorded
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv_test {

// Long enough for a loaded 2-core machine and the user-mode emulator, well inside ctest's limit
// of a test (300 s), so a wait that fails still reports what it waited for.
inline constexpr std::chrono::milliseconds kWaitLimit{120000};
inline constexpr std::chrono::milliseconds kWaitPoll{1};
// The same limit for calls that take their time-out in milliseconds (a poll, a join, a queue's
// or a pool's wait) when what they wait for must come.
inline constexpr int kWaitMs = static_cast<int>(kWaitLimit.count());

// Polls pred every poll until it holds (true) or limit has passed (false, after one last look).
// The limit is the suite's one bound; a caller passes it only to choose the poll.
template <class Pred>
[[nodiscard]] bool wait_until(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit,
                              std::chrono::milliseconds poll = kWaitPoll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(pred());
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace qv_test

#define QV_WAIT_MESSAGE_(cond)                                                              \
  "still false after " << ::qv_test::kWaitLimit.count() / 1000 << " s of waiting: " #cond

// Waits until cond holds; on time-out, a fatal failure (returns from the enclosing void function).
#define QV_ASSERT_EVENTUALLY(cond)                                                 \
  switch (0)                                                                        \
  case 0:                                                                           \
  default:                                                                          \
  if (::qv_test::wait_until([&] { return static_cast<bool>(cond); })) {             \
  } else                                                                            \
    FAIL() << QV_WAIT_MESSAGE_(cond)

// Waits until cond holds; on time-out, a non-fatal failure, and the caller goes on.
#define QV_EXPECT_EVENTUALLY(cond)                                                 \
  switch (0)                                                                        \
  case 0:                                                                           \
  default:                                                                          \
  if (::qv_test::wait_until([&] { return static_cast<bool>(cond); })) {             \
  } else                                                                            \
    ADD_FAILURE() << QV_WAIT_MESSAGE_(cond)
