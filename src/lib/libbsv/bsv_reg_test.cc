// Tests of the record type registry and its readers: the 8-type limit, readers receiving every
// record, stopped readers, the ring size option, the 8-reader limit of a type, and closing.
#include "libbsv/bsv_reg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libbsv/bsv_log.h"

namespace {

class BsvReg : public testing::Test {
 protected:
  void SetUp() override { bsv_reg_free_all(); }
  void TearDown() override { bsv_reg_free_all(); }
};

// The records of a reader's ring, in order.
std::vector<std::string> drain(bsv_reader* r) {
  std::vector<std::string> out;
  uint8_t buf[4096];
  int64_t n;
  while ((n = bsv_read_raw(r, buf, sizeof(buf))) > 0) {
    for (int64_t at = 0; at + 2 <= n;) {
      uint16_t len;
      std::memcpy(&len, buf + at, 2);
      out.emplace_back(reinterpret_cast<const char*>(buf + at + 2), len);
      at += 2 + len;
    }
  }
  return out;
}

TEST_F(BsvReg, NinthTypeIsRefused) {
  static bsv_reg_entry entries[9];
  static char names[9][16];
  for (int i = 0; i < 9; ++i) {
    std::snprintf(names[i], sizeof(names[i]), "t%d", i);
    entries[i] = bsv_reg_entry{names[i], "a-u8", 1, 0, 64, 2, 0, nullptr};
  }
  for (int i = 0; i < 8; ++i) ASSERT_EQ(bsv_reg(&entries[i]), 0) << i;
  EXPECT_EQ(bsv_reg(&entries[3]), 0);  // already registered
  EXPECT_EQ(bsv_reg(&entries[8]), -1);
  EXPECT_EQ(bsv_reg_log_type(), 1);  // registry full: "log" is not there
  char err[BSV_ERR_SIZE];
  EXPECT_EQ(bsv_open("log", err), nullptr);
  EXPECT_STREQ(err, "name does not exist");
}

TEST_F(BsvReg, EveryRunningReaderReceivesEveryRecord) {
  ASSERT_EQ(bsv_reg_log_type(), 1);
  char err[BSV_ERR_SIZE] = "";
  bsv_reader* a = bsv_open("log", err);
  bsv_reader* b = bsv_open("log?bsv_rbuf_size=64k", err);
  ASSERT_NE(a, nullptr) << err;
  ASSERT_NE(b, nullptr) << err;
  EXPECT_EQ(bsv_reader_is_open(a), 0);
  bsv_reg_entry* e = bsv_reg_log_entry();
  ASSERT_EQ(bsv_put(e, "one", 3), 0);
  ASSERT_EQ(bsv_reader_stop(b), 0);
  ASSERT_EQ(bsv_put(e, "two", 3), 0);
  ASSERT_EQ(bsv_reader_start(b), 0);
  ASSERT_EQ(bsv_put(e, "three", 5), 0);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"one", "three"}));
  bsv_type_info ti{};
  ASSERT_EQ(bsv_get_type_info(a, &ti), 0);
  EXPECT_EQ(ti.type, 1u);
  EXPECT_EQ(ti.max_size, 1472u);
  EXPECT_NE(std::strstr(ti.desc, "tag|tid_name|file|line|func|msg-str"), nullptr);
  bsv_close(a);
  bsv_close(b);
}

TEST_F(BsvReg, RingSizeOptionBoundsWhatAReaderKeeps) {
  ASSERT_EQ(bsv_reg_log_type(), 1);
  char err[BSV_ERR_SIZE] = "";
  bsv_reader* small = bsv_open("log?bsv_rbuf_size=64k", err);
  bsv_reader* dflt = bsv_open("log?bsv_rbuf_size=0", err);
  ASSERT_NE(small, nullptr);
  ASSERT_NE(dflt, nullptr);
  std::vector<uint8_t> rec(1400, 'r');
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bsv_put(bsv_reg_log_entry(), rec.data(), rec.size()), 0);
  rbuf_stats s{}, d{};
  ASSERT_EQ(bsv_reader_stats(small, &s), 0);
  ASSERT_EQ(bsv_reader_stats(dflt, &d), 0);
  // 65536 bytes hold 44 slots of 1474 bytes; 1 MiB holds all 100 records.
  EXPECT_GT(s.records_dropped, 50u);
  EXPECT_LT(s.records_dropped, 60u);
  EXPECT_EQ(d.records_dropped, 0u);
  EXPECT_EQ(bsv_open("log?bsv_rbuf_size=1T", err), nullptr);
  EXPECT_STREQ(err, "bsv_rbuf_size too large");
  bsv_close(small);
  bsv_close(dflt);
}

TEST_F(BsvReg, NinthReaderOfATypeIsRefused) {
  ASSERT_EQ(bsv_reg_log_type(), 1);
  char err[BSV_ERR_SIZE] = "";
  std::vector<bsv_reader*> rs;
  for (int i = 0; i < 8; ++i) {
    rs.push_back(bsv_open("log?bsv_rbuf_size=8k", err));
    ASSERT_NE(rs.back(), nullptr) << i << err;
  }
  EXPECT_EQ(bsv_open("log?bsv_rbuf_size=8k", err), nullptr);
  EXPECT_STREQ(err, "too many readers");
  EXPECT_EQ(bsv_reg_log_entry()->reader_count, 8u);
  bsv_close(rs[3]);
  rs[3] = bsv_open("log?bsv_rbuf_size=8k", err);
  ASSERT_NE(rs[3], nullptr);
  ASSERT_EQ(bsv_put(bsv_reg_log_entry(), "x", 1), 0);
  for (auto* r : rs) EXPECT_EQ(drain(r), std::vector<std::string>{"x"});
  for (auto* r : rs) bsv_close(r);
  EXPECT_EQ(bsv_reg_log_entry()->reader_count, 0u);
}

TEST_F(BsvReg, UnknownNamesAndFreeAll) {
  char err[BSV_ERR_SIZE] = "";
  EXPECT_EQ(bsv_open("nosuch?bsv_rbuf_size=64k", err), nullptr);
  EXPECT_STREQ(err, "name does not exist");
  ASSERT_EQ(bsv_reg_log_type(), 1);
  EXPECT_EQ(bsv_open("lo", err), nullptr);  // names match byte-exact, not by prefix
  bsv_reader* r = bsv_open("log", err);
  ASSERT_NE(r, nullptr);
  bsv_reg_free_all();  // frees r with its type
  EXPECT_EQ(bsv_open("log", err), nullptr);
  EXPECT_EQ(bsv_reg_log_type(), 1);  // registers again after the registry was emptied
  r = bsv_open("log", err);
  ASSERT_NE(r, nullptr);
  bsv_close(r);
}

}  // namespace

namespace {

// Writers on several threads while a reader drains: every record is either read whole or counted
// as dropped.
TEST_F(BsvReg, ConcurrentWritersAndAReader) {
  ASSERT_EQ(bsv_reg_log_type(), 1);
  char err[BSV_ERR_SIZE] = "";
  bsv_reader* r = bsv_open("log?bsv_rbuf_size=32k", err);
  ASSERT_NE(r, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::string rec(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) (void)bsv_put(bsv_reg_log_entry(), rec.data(), rec.size());
      running.fetch_sub(1);
    });
  }
  size_t got = 0;
  bool intact = true;
  auto take = [&] {
    for (const auto& s : drain(r)) {
      ++got;
      intact = intact && s.size() >= 100 && s.size() < 104 &&
               s.find_first_not_of(s[0]) == std::string::npos &&
               s.size() - 100 == static_cast<size_t>(s[0] - 'a');
    }
  };
  while (running.load() > 0) take();
  for (auto& t : ts) t.join();
  take();
  rbuf_stats st{};
  ASSERT_EQ(bsv_reader_stats(r, &st), 0);
  EXPECT_TRUE(intact);
  EXPECT_EQ(got + st.records_dropped, static_cast<size_t>(kThreads * kEach));
  bsv_close(r);
}

}  // namespace
