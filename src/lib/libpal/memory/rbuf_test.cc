// Tests of the ring of records: slot geometry, dropping the oldest record, the read modes with
// their buffer rules, waiting, statistics, and a writer/reader pair on two threads.
#include "libpal/memory/rbuf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

struct RingOwner {
  rbuf* r;
  RingOwner(uint64_t all, uint64_t bs) : r(rbuf_init(all, bs)) {}
  ~RingOwner() { (void)rbuf_exit(r); }
};

std::vector<std::string> g_seen;
void collect(const void* p, uint64_t n) { g_seen.emplace_back(static_cast<const char*>(p), n); }

TEST(Rbuf, FullRingDropsTheOldestRecord) {
  RingOwner o(100, 48);  // slots of 50 bytes, capacity 2
  ASSERT_NE(o.r, nullptr);
  ASSERT_EQ(rbuf_write(o.r, "first", 5), 0);
  ASSERT_EQ(rbuf_write(o.r, "second", 6), 0);
  EXPECT_EQ(rbuf_is_full(o.r), 1);
  ASSERT_EQ(rbuf_write(o.r, "third!!", 7), 0);
  EXPECT_EQ(rbuf_get_drop_count(o.r), 1u);
  rbuf_stats st{};
  ASSERT_EQ(rbuf_get_stats(o.r, &st), 0);
  EXPECT_EQ(st.bytes_dropped, 5u);
  EXPECT_EQ(st.records_written, 3u);
  EXPECT_EQ(st.bytes_written, 18u);
  char buf[64];
  EXPECT_EQ(rbuf_read(o.r, buf, 48), 6);
  EXPECT_EQ(std::string(buf, 6), "second");
  EXPECT_EQ(rbuf_read(o.r, buf, 48), 7);
  EXPECT_EQ(std::string(buf, 7), "third!!");
  EXPECT_EQ(rbuf_is_empty(o.r), 1);
  // Everything dropped or read: a waiting read really waits for the time-out.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rbuf_read_wait(o.r, buf, 48, 40), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(35));
  ASSERT_EQ(rbuf_get_stats(o.r, &st), 0);
  EXPECT_EQ(st.bytes_read, 13u);
}

TEST(Rbuf, BadSizesAreRefused) {
  log_capture cap;
  EXPECT_EQ(rbuf_init(100, 2), nullptr);
  EXPECT_EQ(rbuf_init(2, 48), nullptr);
  EXPECT_EQ(rbuf_init(99, 48), nullptr);  // one slot only
  std::string log = cap.all();
  EXPECT_NE(log.find("MaxQueueSize=1 <2 error"), std::string::npos);
  EXPECT_NE(log.find("block_size>2 && block_size<=UINT16_MAX"), std::string::npos);

  RingOwner o(100, 48);
  cap.clear();
  EXPECT_EQ(rbuf_write(o.r, "x", 0), -1);
  std::vector<char> big(49, 'x');
  EXPECT_EQ(rbuf_write(o.r, big.data(), 49), -1);
  char buf[64];
  EXPECT_EQ(rbuf_read(o.r, buf, 47), -1);      // 47 + 2 < 50
  EXPECT_EQ(rbuf_read_all(o.r, buf, 49), -1);  // mode 0 needs a whole slot
  EXPECT_EQ(rbuf_write(o.r, big.data(), 48), 0);
  EXPECT_EQ(rbuf_read(o.r, buf, 48), 48);
}

// A refused call logs the fixed text of its check, once, and nothing else.
TEST(Rbuf, RefusedCallsLogTheirCheckText) {
  RingOwner o(100, 48);
  char buf[64];
  const struct {
    const char* what;
    std::function<bool()> refused;
    const char* text;
  } cases[] = {
      {"block size", [] { return rbuf_init(100, 2) == nullptr; },
       "block_size>2 && block_size<=UINT16_MAX"},
      {"ring size", [] { return rbuf_init(2, 48) == nullptr; }, "all_size>2"},
      {"empty record", [&] { return rbuf_write(o.r, "x", 0) == -1; },
       "size>0 && size<=ctx->BlockSize-ctx->bs_byte"},
      {"short read buffer", [&] { return rbuf_read(o.r, buf, 47) == -1; },
       "len+ctx->bs_byte>=ctx->BlockSize"},
      {"short slot buffer", [&] { return rbuf_read_all(o.r, buf, 49) == -1; },
       "len>=ctx->BlockSize"},
      {"no ring", [&] { return rbuf_read(nullptr, buf, 48) == -1; }, "h!=NULL"},
      {"no buffer", [&] { return rbuf_read(o.r, nullptr, 48) == -1; }, "buf!=NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_capture cap;
    EXPECT_TRUE(c.refused());
    const std::vector<std::string> want = {std::string("expr[") + c.text +
                                           "]: chk_assert failed\n"};
    EXPECT_EQ(log_capture::messages(), want);
    EXPECT_EQ(log_capture::stacks(), 1u);
  }
}

TEST(Rbuf, ReadModes) {
  RingOwner o(1000, 10);  // slots of 12 bytes, capacity 83
  for (const char* s : {"a", "bb", "ccc", "dddd"}) ASSERT_EQ(rbuf_write(o.r, s, std::strlen(s)), 0);
  // Mode 0: records while a whole slot of room is left, prefix and payload back to back.
  uint8_t raw[18];
  ASSERT_EQ(rbuf_read_all(o.r, raw, 18), 3 + 4);
  uint16_t n0, n1;
  std::memcpy(&n0, raw, 2);
  std::memcpy(&n1, raw + 3, 2);
  EXPECT_EQ(n0, 1);
  EXPECT_EQ(raw[2], 'a');
  EXPECT_EQ(n1, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw) + 5, 2), "bb");
  // Mode 3: payloads back to back while a block size of room is left.
  char buf[20];
  ASSERT_EQ(rbuf_mread(o.r, buf, 12), 3);  // after "ccc" only 9 bytes are left
  EXPECT_EQ(std::string(buf, 3), "ccc");
  ASSERT_EQ(rbuf_write(o.r, "e", 1), 0);
  g_seen.clear();
  EXPECT_EQ(rbuf_read_each(o.r, collect), 0);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"dddd", "e"}));
  g_seen.clear();
  EXPECT_EQ(rbuf_read_each(o.r, collect), 0);
  EXPECT_TRUE(g_seen.empty());
  // Mode 0 with a buffer of exactly one slot hands out one record per call.
  ASSERT_EQ(rbuf_write(o.r, "xy", 2), 0);
  ASSERT_EQ(rbuf_write(o.r, "z", 1), 0);
  uint8_t slot[12];
  EXPECT_EQ(rbuf_read_all(o.r, slot, 12), 4);
  EXPECT_EQ(rbuf_read_all(o.r, slot, 12), 3);
  EXPECT_EQ(rbuf_read_all(o.r, slot, 12), 0);
}

TEST(Rbuf, WideRingUsesFourBytePrefixes) {
  RingOwner o(3 * 70004, 70000);
  ASSERT_NE(o.r, nullptr);
  std::vector<uint8_t> rec(70000, 0x5a);
  ASSERT_EQ(rbuf_write(o.r, rec.data(), rec.size()), 0);
  std::vector<uint8_t> out(70004);
  ASSERT_EQ(rbuf_read_all(o.r, out.data(), out.size()), 70004);
  uint32_t n;
  std::memcpy(&n, out.data(), 4);
  EXPECT_EQ(n, 70000u);
  EXPECT_EQ(out[4], 0x5a);
}

TEST(Rbuf, InPlaceReservationPublishesOnUnlock) {
  RingOwner o(100, 48);
  auto* p = static_cast<char*>(rbuf_alloc_lock(o.r, 3));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "xyz", 3);
  rbuf_alloc_unlock(o.r);
  char buf[48];
  ASSERT_EQ(rbuf_read_wait(o.r, buf, 48, 10), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
}

TEST(Rbuf, WriteWaitNeverDrops) {
  RingOwner o(100, 48);  // counts as full with one record queued
  ASSERT_EQ(rbuf_write_wait(o.r, "one", 3, 0), 0);
  EXPECT_EQ(rbuf_write_wait(o.r, "two", 3, 20), -2);
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char buf[48];
    EXPECT_EQ(rbuf_read(o.r, buf, 48), 3);
  });
  EXPECT_EQ(rbuf_write_wait(o.r, "two", 3, qv_test::kWaitMs), 0);
  reader.join();
  EXPECT_EQ(rbuf_get_drop_count(o.r), 0u);
}

TEST(Rbuf, WriterAndReaderThreadsSeeEveryRecordInOrder) {
  RingOwner o(64 * 1024, 64);
  constexpr int kRecords = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      std::string s = std::to_string(i);
      ASSERT_EQ(rbuf_write_wait(o.r, s.data(), s.size(), -1), 0);
    }
  });
  char buf[64];
  for (int i = 0; i < kRecords; ++i) {
    int64_t n = rbuf_read_wait(o.r, buf, sizeof buf, qv_test::kWaitMs);
    ASSERT_GT(n, 0);
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), std::to_string(i));
  }
  writer.join();
  EXPECT_EQ(rbuf_get_drop_count(o.r), 0u);
}

}  // namespace
