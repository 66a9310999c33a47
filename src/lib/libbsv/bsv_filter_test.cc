// A rule filter on a reader of binary log records: records the rules drop never reach its ring,
// while an unfiltered reader still receives everything.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_reg.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"

namespace {

class BsvFilter : public testing::Test {
 protected:
  void SetUp() override {
    bsv_reg_free_all();
    (void)bsv_reg_log();
  }
  void TearDown() override { bsv_reg_free_all(); }

  // Puts one log record; returns nothing.
  static void put(int level, const char* tag, const char* msg) {
    uint8_t rec[1472];
    const int n = bsv_log_build(rec, level, tag, "f.cc", 1, "fn", msg);
    ASSERT_GT(n, 0);
    ASSERT_EQ(bsv_put(bsv_reg_log_entry(), rec, static_cast<size_t>(n)), 0);
  }

  // The msg field of every record in the reader's ring.
  static std::vector<std::string> msgs(bsv_reader* r) {
    bsv_value_info* layout = bsv_value_init(BSV_DESC_LOG, 0);
    std::vector<std::string> out;
    uint8_t buf[8192];
    int64_t n;
    while ((n = bsv_read_raw(r, buf, sizeof(buf))) > 0) {
      for (int64_t at = 0; at + 2 <= n;) {
        uint16_t len;
        std::memcpy(&len, buf + at, 2);
        const int idx = bsv_value_find(layout, "msg");
        out.emplace_back(bsv_value_get_str(layout, buf + at + 2, len, idx));
        at += 2 + len;
      }
    }
    bsv_value_exit(layout);
    return out;
  }
};

TEST_F(BsvFilter, DroppedRecordsNeverReachTheRing) {
  char err[BSV_ERR_SIZE];
  bsv_reader* all = bsv_open("log", err);
  bsv_reader* some = bsv_open("log", err);
  ASSERT_NE(all, nullptr);
  ASSERT_NE(some, nullptr);
  ASSERT_EQ(bsv_set_filter(some, "@ rule_mode and\nlevel <= 4\n!tag == net\n"), 0);
  put(3, "pal", "kept");
  put(6, "pal", "too verbose");
  put(2, "NET", "other tag");
  put(4, "bsv", "kept too");
  EXPECT_EQ(msgs(all), (std::vector<std::string>{"kept", "too verbose", "other tag", "kept too"}));
  EXPECT_EQ(msgs(some), (std::vector<std::string>{"kept", "kept too"}));

  // A rule that does not compile keeps the previous filter; a new one replaces it.
  EXPECT_LT(bsv_set_filter(some, "level <="), 0);
  put(9, "pal", "dropped");
  EXPECT_EQ(msgs(some), std::vector<std::string>{});
  ASSERT_EQ(bsv_set_filter(some, "msg find pass"), 0);
  put(9, "pal", "pass me");
  put(1, "pal", "not me");
  EXPECT_EQ(msgs(some), std::vector<std::string>{"pass me"});
  EXPECT_EQ(bsv_set_filter(nullptr, "a == 1"), -1);
  bsv_close(all);
  bsv_close(some);
}

}  // namespace
