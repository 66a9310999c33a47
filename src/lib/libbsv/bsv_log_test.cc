// Tests of the log record writer: the record's bytes, cutting at 1470 bytes, the tags that give no
// record, the hooks and readers it feeds, and the text view of a reader.
#include "libbsv/bsv_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "libbsv/bsv_net.h"
#include "libbsv/bsv_test_util.h"
#include "libbsv/bsv_type.h"
#include "liblog/liblog.h"
#include "libpal/env/clock.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/memory.h"

namespace {

using layout_ptr = bsv_layout_ptr;

struct seen {
  std::vector<std::vector<uint8_t>> items;
  std::vector<int> flags;
};

int collect(int flags, const void* data, int len, void* user) {
  auto* s = static_cast<seen*>(user);
  const auto* p = static_cast<const uint8_t*>(data);
  s->items.emplace_back(p, p + len);
  s->flags.push_back(flags);
  return len;
}

class BsvLog : public testing::Test {
 protected:
  void SetUp() override {
    bsv_reg_free_all();
    bsv_set_net_hook(collect, &net_);
    bsv_set_file_hook(collect, &file_);
  }
  void TearDown() override {
    bsv_set_net_hook(nullptr, nullptr);
    bsv_set_file_hook(nullptr, nullptr);
    bsv_reg_free_all();
  }
  seen net_, file_;
};

TEST_F(BsvLog, RecordHoldsTheCallInItsFixedLayout) {
  layout_ptr v(bsv_type_open_value(1));
  const uint64_t before = static_cast<uint64_t>(os_time_sec());
  bsv_log(LV_WARN, "pal", "d:\\work\\qvs\\src\\a.cc", 42, "fn", "hello\n");
  const uint64_t after = static_cast<uint64_t>(os_time_sec());
  ASSERT_EQ(file_.items.size(), 1u);
  const auto& rec = file_.items[0];
  ASSERT_GE(rec.size(), 21u);
  bsv_log_rec r{};
  ASSERT_EQ(bsv_parse_log_record(rec.data(), rec.size(), v.get(), &r), 0);
  EXPECT_GE(r.sec, before);
  EXPECT_LE(r.sec, after);
  EXPECT_LT(r.usec, 1000000u);
  EXPECT_EQ(r.pid, os_getpid());
  EXPECT_EQ(r.tid, os_gettid());
  EXPECT_EQ(r.level, LV_WARN);
  EXPECT_STREQ(r.tag, "pal");
  EXPECT_STREQ(r.file, "src\\a.cc");
  EXPECT_STREQ(r.line, "42");
  EXPECT_STREQ(r.func, "fn");
  EXPECT_STREQ(r.msg, "hello\n");
  EXPECT_EQ(rec[20], LV_WARN);
  EXPECT_EQ(mem_get_u32(0, rec.data(), 12), os_getpid());
  EXPECT_EQ(std::memcmp(rec.data() + 21, "pal", 4), 0);
  // Six strings, each with its NUL, end the record.
  EXPECT_EQ(rec.size(), 21 + 4 + std::strlen(r.tid_name) + 1 + 9 + 3 + 3 + 7);
  // No 0x400/0x800 flag: nothing for the collector.
  EXPECT_TRUE(net_.items.empty());
}

TEST_F(BsvLog, LongMessageIsCutAt1470Bytes) {
  layout_ptr v(bsv_type_open_value(1));
  const std::string msg(3000, 'm');
  uint8_t rec[BSV_LOG_BUF_SIZE];
  const int n = bsv_log_build(rec, LV_INFO, "pal", "f.cc", 7, nullptr, msg.c_str());
  ASSERT_EQ(n, 1470);
  EXPECT_EQ(rec[n - 1], 0);
  bsv_log_rec r{};
  ASSERT_EQ(bsv_parse_log_record(rec, static_cast<size_t>(n), v.get(), &r), 0);
  EXPECT_STREQ(r.func, "");
  const size_t want = 1449 - (4 + std::strlen(r.tid_name) + 1 + 5 + 2 + 1);
  EXPECT_EQ(std::strlen(r.msg), want - 1);
  EXPECT_EQ(std::string(r.msg), msg.substr(0, want - 1));

  uint8_t cpu[BSV_LOG_BUF_SIZE];
  layout_ptr v3(bsv_type_open_value(3));
  const int m = bsv_log_build_cpu(cpu, LV_DBG, "pal", "f.cc", 7, "g", msg.c_str());
  ASSERT_EQ(m, 1470);
  ASSERT_EQ(bsv_parse_log_record_cpu(cpu, static_cast<size_t>(m), v3.get(), &r), 0);
  EXPECT_EQ(r.cpu_num, 1);
  EXPECT_EQ(r.irql, 2);
  EXPECT_EQ(r.level, LV_DBG);
  EXPECT_STREQ(r.func, "g");
}

TEST_F(BsvLog, CollectorTagsGiveNoRecordAndFlagsChooseTheHooks) {
  char err[BSV_ERR_SIZE];
  ASSERT_EQ(bsv_reg_log_type(), 1);
  bsv_reader* rd = bsv_open("log", err);
  ASSERT_NE(rd, nullptr);
  bsv_log(LV_ERR | LOG_F_BSV, "net", "f.cc", 1, "f", "x\n");
  bsv_log(LV_ERR | LOG_F_BSV, "bsv", "f.cc", 1, "f", "x\n");
  EXPECT_TRUE(file_.items.empty());
  EXPECT_TRUE(net_.items.empty());
  uint8_t buf[4096];
  EXPECT_EQ(bsv_read_raw(rd, buf, sizeof(buf)), 0);

  bsv_log(LV_ERR | LOG_F_BSV, "pal", "f.cc", 1, "f", "x\n");
  bsv_log(LV_ERR | LOG_F_BSV_ONLY, "pal", "f.cc", 1, "f", "y\n");
  bsv_log(LV_ERR, "pal", "f.cc", 1, "f", "z\n");
  EXPECT_EQ(file_.items.size(), 3u);
  ASSERT_EQ(net_.items.size(), 2u);
  EXPECT_EQ(net_.flags[1], LV_ERR | LOG_F_BSV_ONLY);
  EXPECT_EQ(bsv_parse_net_type(net_.items[0].data(), net_.items[0].size()), 5);
  // The readers got the three records too, each 2-byte length + record.
  EXPECT_EQ(bsv_read_raw(rd, buf, sizeof(buf)),
            static_cast<int64_t>(6 + file_.items[0].size() * 3));
  bsv_close(rd);
}

TEST_F(BsvLog, TextViewPrintsLogLinesWithMilliseconds) {
  bsv_log_handle* h = bsv_open_log();
  ASSERT_NE(h, nullptr);
  int level = 0;
  char text[4096];
  EXPECT_EQ(bsv_read_log(h, &level, text, sizeof(text)), 0);  // nothing yet

  uint8_t rec[BSV_LOG_BUF_SIZE];
  const int n = bsv_log_build(rec, LV_NOTI, "conf", "c.cc", 9, "load", "loaded\n");
  ASSERT_GT(n, 0);
  mem_set_u64(0, rec, 0, 1700000000);
  mem_set_u32(0, rec, 8, 250999);  // 250 ms after the full second
  ASSERT_EQ(bsv_put(bsv_reg_log_entry(), rec, static_cast<size_t>(n)), 0);
  bsv_log(LV_INFO, "pal", "p.cc", 1, "f", "second\n");

  const int len = bsv_read_log(h, &level, text, sizeof(text));
  ASSERT_GT(len, 0);
  EXPECT_EQ(level, LV_NOTI);
  time_t t = 1700000000;
  struct tm tm {};
  localtime_r(&t, &tm);
  char head[64];
  std::snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.250 ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string line(text, static_cast<size_t>(len));
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  char tail[128];
  std::snprintf(tail, sizeof(tail), "%-5s %d --- [", log_level_prefix(LV_NOTI),
                static_cast<int>(os_getpid()));
  EXPECT_NE(line.find(tail), std::string::npos) << line;
  EXPECT_NE(line.find("] conf load(): loaded\n"), std::string::npos) << line;

  ASSERT_GT(bsv_read_log(h, &level, text, sizeof(text)), 0);
  EXPECT_EQ(level, LV_INFO);
  EXPECT_NE(std::strstr(text, "pal f(): second\n"), nullptr);
  EXPECT_EQ(bsv_read_log(h, &level, text, sizeof(text)), 0);

  char* stats = bsv_log_stats_text(h);
  ASSERT_NE(stats, nullptr);
  EXPECT_NE(std::strstr(stats, "write_count=2\n"), nullptr) << stats;
  EXPECT_NE(std::strstr(stats, "drop_count=0\n"), nullptr);
  os_free(stats);

  testing::internal::CaptureStderr();
  EXPECT_EQ(bsv_read_raw_log(nullptr, nullptr), -1);
  EXPECT_EQ(bsv_read_log(h, nullptr, text, sizeof(text)), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("expr[h != NULL]: chk_assert failed"), std::string::npos);
  EXPECT_NE(log.find("expr[log_level != NULL]: chk_assert failed"), std::string::npos);
  EXPECT_EQ(bsv_close_log(h), 0);
}

}  // namespace
