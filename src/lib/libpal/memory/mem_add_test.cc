// Tests of the record accumulator (sums, saved text, records, digests, concurrent adds) and of
// the difference recorder.
#include "libpal/memory/mem_add.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libpal/hash/crc.h"
#include "libpal/memory/mem_diff.h"
#include "support/log_capture.h"

namespace {

TEST(MemAdd, SumsSavedTextAndRestore) {
  mem_add* a = mem_add_malloc(2, 4, nullptr);
  ASSERT_NE(a, nullptr);
  const uint8_t r0[] = {1, 2}, r1[] = {3, 4};
  mem_add_buf(a, r0, 0);
  mem_add_buf(a, r1, 1);
  EXPECT_EQ(a->sums[0], 4u);
  EXPECT_EQ(a->sums[1], 6u);
  char text[64];
  ASSERT_EQ(mem_add_get_sum(a, text, sizeof text), 0);
  EXPECT_STREQ(text, "4,6");
  EXPECT_EQ(mem_add_set_sum(a, "1,2,3"), -1);
  EXPECT_EQ(a->sums[0], 4u);
  EXPECT_EQ(a->now_r_count, 0);
  EXPECT_EQ(mem_add_set_sum(a, "a,b"), 0);
  EXPECT_EQ(a->sums[0], 10u);
  EXPECT_EQ(a->sums[1], 11u);
  for (const char* bad : {"a", "a,b,", "x,1", "123456789,1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(mem_add_set_sum(a, bad), -1);
  }
  EXPECT_EQ(mem_add_set_sum(a, ",ffffffff"), 0);  // an empty item is 0
  EXPECT_EQ(a->sums[0], 0u);
  EXPECT_EQ(a->sums[1], 0xffffffffu);
  char small[4];
  EXPECT_EQ(mem_add_get_sum(a, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(mem_add_exit(a), 0);

  // A saved text restores on creation; a bad one is logged and leaves zero sums.
  mem_add* b = mem_add_malloc(2, 0, "10,20");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->sums[1], 0x20u);
  EXPECT_EQ(mem_add_exit(b), 0);
  log_capture cap;
  mem_add* c = mem_add_malloc(2, 0, "zz");
  EXPECT_NE(cap.all().find("set_sum [zz] failed"), std::string::npos);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sums[0], 0u);
  EXPECT_EQ(mem_add_exit(c), 0);
}

TEST(MemAdd, RecordsAndDigest) {
  mem_add* a = mem_add_malloc(2, 3, nullptr);
  const uint8_t r0[] = {0xab, 0xcd}, r1[] = {0x01, 0x02};
  mem_add_buf(a, r0, 0);
  char text[64];
  ASSERT_EQ(mem_add_get_record(a, text, sizeof text), 0);
  EXPECT_STREQ(text, "abcd");
  mem_add_buf(a, r1, 1);
  ASSERT_EQ(mem_add_get_record(a, text, sizeof text), 0);
  EXPECT_STREQ(text, "abcd|0102");
  uint8_t dig[2];
  EXPECT_EQ(mem_add_get_digest(a, dig, 1), -1);
  ASSERT_EQ(mem_add_get_digest(a, dig, 2), 0);
  uint32_t s0 = 0xab + 0x01;
  EXPECT_EQ(dig[0], hash_crc8(&s0, 4, 0));
  mem_add_drop_records(a);
  ASSERT_EQ(mem_add_get_record(a, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(a->sums[0], s0);
  mem_add_reset(a);
  EXPECT_EQ(a->sums[0], 0u);
  EXPECT_EQ(a->total, 2u);
  EXPECT_EQ(mem_add_exit(a), 0);
}

TEST(MemAdd, ConcurrentAddsSumExactly) {
  mem_add* a = mem_add_malloc(4, 1000, nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([a, t] {
      const uint8_t rec[] = {1, 2, 3, 255};
      for (int i = 0; i < 250; ++i) mem_add_buf(a, rec, t * 250 + i);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(a->sums[0], 1000u);
  EXPECT_EQ(a->sums[3], 255000u);
  EXPECT_EQ(a->now_r_count, 1000);
  EXPECT_EQ(mem_add_exit(a), 0);
}

TEST(MemAddDeath, BadIndexStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  mem_add* a = mem_add_malloc(2, 0, nullptr);
  const uint8_t r[] = {1, 2};
  EXPECT_DEATH(mem_add_buf(a, r, 0), "r_idx >= 0 && r_idx < ctx->r_count");
  EXPECT_DEATH(mem_add_buf(a, nullptr, 0), "buf != NULL");
  (void)mem_add_exit(a);
}

std::vector<mem_diff_rec> records(mem_diff* d) {
  std::vector<mem_diff_rec> out;
  lbuf_iter it;
  lbuf_iter_init(mem_diff_get_list(d), &it);
  while (void* p = lbuf_iter_next(&it)) out.push_back(*static_cast<mem_diff_rec*>(p));
  return out;
}

TEST(MemDiff, ByteModeLimitAndStop) {
  const uint8_t a[] = {1, 2, 3, 4, 5, 6};
  const uint8_t b[] = {1, 9, 3, 8, 7, 6};
  mem_diff* stop = mem_diff_new(MDIFF_STOP_AT_MAX, 2);
  EXPECT_EQ(mem_diff_add_buf(stop, 100, a, 6, b, 6), MDIFF_STOPPED);
  EXPECT_EQ(mem_diff_count(stop), 2u);
  EXPECT_EQ(mem_diff_get_status(stop), MDIFF_STOPPED);
  auto recs = records(stop);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].offset, 101u);
  EXPECT_EQ(recs[0].a, 2);
  EXPECT_EQ(recs[0].b, 9);
  EXPECT_EQ(recs[1].offset, 103u);
  EXPECT_EQ(mem_diff_free(stop), 0);

  mem_diff* go = mem_diff_new(0, 2);
  EXPECT_EQ(mem_diff_add_buf(go, 0, a, 6, b, 6), 0);
  EXPECT_EQ(mem_diff_count(go), 2u);
  EXPECT_EQ(go->count, 3u);
  EXPECT_EQ(mem_diff_get_status(go), MDIFF_FOUND);
  EXPECT_EQ(go->end_offset, 6u);
  EXPECT_EQ(mem_diff_add_buf(go, 6, a, 6, b, 5), MDIFF_LEN_DIFFER);
  EXPECT_EQ(mem_diff_free(go), 0);

  mem_diff* same = mem_diff_new(0, 0);
  EXPECT_EQ(mem_diff_add_buf_cmp(same, 50, a, 6, a, 6), 0);
  EXPECT_EQ(same->end_offset, 56u);
  EXPECT_EQ(mem_diff_get_status(same), MDIFF_NONE);
  EXPECT_EQ(mem_diff_add_buf_cmp(same, 56, a, 6, b, 6), 0);
  EXPECT_EQ(same->count, 3u);  // no limit: every difference recorded
  EXPECT_EQ(mem_diff_count(same), 3u);
  EXPECT_EQ(mem_diff_free(same), 0);
}

TEST(MemDiff, BlockModeRecordsOneRecordPerDifferingBlock) {
  const uint8_t a[] = {1, 2, 3, 4};
  const uint8_t b[] = {1, 2, 3, 5};
  mem_diff* d = mem_diff_new(MDIFF_BS_MODE, 0);
  EXPECT_EQ(mem_diff_add_buf(d, 0, a, 4, a, 4), 0);
  EXPECT_EQ(mem_diff_add_buf(d, 4096, a, 4, b, 4), 0);
  EXPECT_EQ(mem_diff_count(d), 1u);
  lbuf_iter it;
  lbuf_iter_init(mem_diff_get_list(d), &it);
  EXPECT_EQ(static_cast<mem_diff_bs_rec*>(lbuf_iter_next(&it))->offset, 4096u);
  EXPECT_EQ(mem_diff_free(d), 0);
}

}  // namespace
