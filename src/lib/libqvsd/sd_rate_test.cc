// The token bucket's arithmetic: credit, its cap, paying ahead, sub-millisecond costs and
// saturation.
#include "libqvsd/sd_rate.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SdRate, TokenBucketWaits) {
  constexpr uint64_t kMs = 1'000'000;
  const struct {
    const char* name;
    uint64_t due, now, bytes;
    uint32_t limit;
    uint64_t wait, due_after;
  } rows[] = {
      {"no limit", 0, 1000 * kMs, 1 << 20, 0, 0, 0},
      {"first transfer uses the burst credit", 0, 1000 * kMs, 1000, 10000, 50 * kMs, 1050 * kMs},
      {"idle credit is capped", 0, 1000 * kMs, 10000, 10000, 950 * kMs, 1950 * kMs},
      {"paid ahead: waits for earlier transfers too", 1200 * kMs, 1000 * kMs, 500, 10000, 250 * kMs,
       1250 * kMs},
      // One byte at 3 bytes per second is a third of a second, to the nanosecond.
      {"sub-millisecond cost", 1000 * kMs, 1000 * kMs, 1, 3, 333'333'333, 1333'333'333},
      {"a fast link within the same instant is limited", 1000 * kMs, 1000 * kMs, 64 << 10, 10 << 20,
       6'250'000, 1006'250'000},
      {"saturates", UINT64_MAX - 5, 0, UINT32_MAX, 1, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t due = r.due;
    EXPECT_EQ(sd_rate_wait_ns(&due, r.now, r.bytes, r.limit), r.wait);
    EXPECT_EQ(due, r.due_after);
  }
}

}  // namespace
