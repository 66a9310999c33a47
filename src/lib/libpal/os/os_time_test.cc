#include "libpal/os/os_time.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/log_capture.h"

namespace {

struct tm sample_tm() {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 6;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

TEST(OsTime, EveryStyle) {
  struct style {
    int type;
    const char* text;
  };
  static constexpr style kStyles[] = {
      {0, "2026-07-14 09:05:03"},           {1, "2026-07-14 09:05:03.123"},
      {2, "2026-07-14 09:05:03.123456"},    {3, "2026-07-14 09:05:03.123456789"},
      {4, "09:05:03"},                      {5, "09:05:03.123"},
      {6, "20260714090503"},                {7, "20260714090503123"},
      {8, "20260714090503123456"},
  };
  struct tm t = sample_tm();
  for (const style& s : kStyles) {
    SCOPED_TRACE(s.type);
    char buf[64];
    EXPECT_STREQ(os_get_time_type2(&t, 123456789, s.type, buf, sizeof(buf)), s.text);
  }
  log_capture cap;
  char buf[16] = "unchanged";
  EXPECT_STREQ(os_get_time_type2(&t, 0, 9, buf, sizeof(buf)), "unchanged");
  EXPECT_TRUE(cap.has("invalid type=9")) << cap.all();
}

TEST(OsTime, ParseAndConvert) {
  struct tm t {};
  ASSERT_EQ(os_time_parse("20260714090503", 6, &t), 0);
  char buf[64];
  EXPECT_STREQ(os_get_time_type2(&t, 0, 0, buf, sizeof(buf)), "2026-07-14 09:05:03");
  EXPECT_EQ(t.tm_isdst, -1);
  EXPECT_EQ(os_time_parse("2026-07-14 09:05:03", 3, &t), -1);

  // Fields the text lacks keep the caller's values.
  struct tm part {};
  part.tm_hour = 11;
  ASSERT_EQ(os_time_parse("2026-7-14", 0, &part), 0);
  EXPECT_EQ(part.tm_year, 126);
  EXPECT_EQ(part.tm_mon, 6);
  EXPECT_EQ(part.tm_hour, 11);

  EXPECT_EQ(os_str2time_utc("1970-01-02 00:00:00", 0), 86400);
  EXPECT_EQ(os_str2time_utc("19700102000000", 6), 86400);
  EXPECT_EQ(os_str2time_utc("1970-01-02 00:00:00", 2), 0);
  int64_t local = os_str2time_local_default("2026-07-14 09:05:03");
  EXPECT_STREQ(os_time_str(local, buf, sizeof(buf)), "2026-07-14 09:05:03");
  EXPECT_STREQ(os_time_str_tls(local), "2026-07-14 09:05:03");
  struct tm back = os_localtime(local);
  EXPECT_EQ(os_mktime(&back), local);
  struct tm utc = sample_tm();
  EXPECT_EQ(os_timegm(&utc), os_str2time_utc("2026-07-14 09:05:03", 0));

  os_timespec ts{86400 + 3661, 5000000};
  EXPECT_STREQ(os_time_to_str_utc(&ts, 1, buf, sizeof(buf)), "1970-01-02 01:01:01.005");
}

TEST(OsTime, DateWords) {
  char expect[48], buf[16];
  int64_t now = os_time_sec();
  struct word {
    const char* name;
    int64_t back;
  };
  static constexpr word kWords[] = {
      {"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
  for (const word& w : kWords) {
    SCOPED_TRACE(w.name);
    struct tm t = os_localtime(now - w.back);
    snprintf(expect, sizeof(expect), "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    EXPECT_STREQ(os_date_var_get(w.name, buf, sizeof(buf)), expect);
  }
  strcpy(buf, "keep");
  EXPECT_STREQ(os_date_var_get("yesterday", buf, sizeof(buf)), "keep");

  struct tm t = os_localtime(os_time_sec());
  EXPECT_EQ(os_date_packed(), uint32_t(t.tm_year) * 65536 + uint32_t(t.tm_mon) * 256 +
                                  uint32_t(t.tm_mday));
  os_systemtime st{};
  os_systemtime_now(&st);
  EXPECT_EQ(st.year, t.tm_year + 1900);
  EXPECT_EQ(st.month, t.tm_mon + 1);
  EXPECT_LT(st.milliseconds, 1000);
}

TEST(OsTime, ElapsedText) {
  char buf[32];
  std::string e = os_elapsed_str(os_clock_us() - 2500000, buf, sizeof(buf));
  EXPECT_EQ(e.rfind("2.", 0), 0u) << e;
  EXPECT_EQ(e.size(), 8u) << e;
}

}  // namespace
