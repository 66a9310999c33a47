#include "libpal/libpal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "libpal/env/clock.h"

namespace {

TEST(PlInit, SecondCallReturnsZero) {
  EXPECT_EQ(pl_init(), 0);
}

TEST(PlInit, IdentityIsFilled) {
  // The test main has started the library.
  const pl_identity& id = g_pl_identity;
  EXPECT_EQ(id.platform_started, 1);
  EXPECT_STREQ(id.os_name, "linux");
  EXPECT_EQ(id.os_code, 2);
#if defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  EXPECT_STREQ(id.arch_name, "powerpc64le");
  EXPECT_EQ(id.arch_code, 42);
#elif defined(__x86_64__)
  EXPECT_STREQ(id.arch_name, "x64");
  EXPECT_EQ(id.arch_code, 2);
#endif
  EXPECT_LE(id.start_time_ms, os_clock_ms());
  EXPECT_LE(id.start_time_wall, os_time_sec());
  EXPECT_GT(id.start_time_wall, 1600000000);
  EXPECT_GT(id.boot_time, 0);
  EXPECT_LE(id.boot_time, id.start_time_wall);
}

TEST(PlExitDeathTest, RunsOnceAndLeavesLateCallsHarmless) {
  EXPECT_EXIT(
      {
        bool ok = pl_exit() == 0 && pl_exit() == 0 && pl_init() == 0;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A table stored as the level names are: ids 8 down to 2.
const char* const kNames[] = {"verb", "dbg", "info", "noti", "warn", "err", "crit"};
pl_id_value make_entry(int32_t id) {
  return {id, kNames[8 - id]};
}

TEST(PlIdTable, LookupsByIndexScanAndSearch) {
  pl_id_value t[7];
  for (int i = 0; i < 7; ++i) t[i] = make_entry(8 - i);
  // Unsorted: found by scanning (entry 5 is at index 3).
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value(5, t, 7)), "noti");
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value(8, t, 7)), "verb");
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value(42, t, 7)), "unkown(42)");
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value(-3, t, 7)), "unkown(-3)");
  pl_id_sort(t, 7);
  for (int32_t id = 2; id <= 8; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(t[id - 2].id, id);
    EXPECT_STREQ(static_cast<const char*>(pl_id_to_value_sorted(id, t, 7)), kNames[8 - id]);
  }
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value_sorted(1, t, 7)), "unkown(1)");
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value_sorted(9, t, 7)), "unkown(9)");
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value_sorted(5, t, 0)), "unkown(5)");
}

TEST(PlIdTable, DirectIndexWhenTheEntryMatches) {
  // Entry i has id i except entry 1: the direct hit is taken only when the id matches.
  pl_id_value t[] = {{0, "zero"}, {7, "seven"}, {2, "two"}, {1, "one"}};
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value(2, t, 4)), "two");
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value(1, t, 4)), "one");
  EXPECT_STREQ(static_cast<const char*>(pl_id_to_value(7, t, 4)), "seven");
}

TEST(PlIdTable, SetValueAndReverseLookup) {
  pl_id_value t[] = {{3, "x"}, {4, nullptr}, {5, "y"}, {6, "x"}};
  EXPECT_EQ(pl_value_to_id("x", t, 4), 3);
  EXPECT_EQ(pl_value_to_id("y", t, 4), 5);
  EXPECT_EQ(pl_value_to_id("X", t, 4), -1);
  EXPECT_EQ(pl_id_set_value(4, t, 4, "z"), 0);
  EXPECT_EQ(pl_value_to_id("z", t, 4), 4);
  EXPECT_EQ(pl_id_set_value(9, t, 4, "w"), -1);
}

TEST(PlLog2, FloorOfLog2) {
  struct Case {
    uint64_t x;
    int want;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {1023, 9}, {1024, 10}, {0xffffffff, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(pl_log2(static_cast<uint32_t>(c.x)), c.want);
    EXPECT_EQ(pl_log2_64(c.x), c.want);
  }
  EXPECT_EQ(pl_log2_64(uint64_t{1} << 40), 40);
  EXPECT_EQ(pl_log2_64(UINT64_MAX), 63);
  int x = 0;
  EXPECT_EQ(pl_noop(&x), &x);
}

}  // namespace
