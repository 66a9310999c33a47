#include "libpal/os/os_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "libpal/env/clock.h"
#include "libpal/hash/md5.h"

namespace {

TEST(OsHost, Processors) {
  int n = os_cpu_count();
  EXPECT_GE(n, 1);
  EXPECT_EQ(os_cpu_count(), n);
  std::string model = os_cpu_model();
  EXPECT_NE(model.find(" [" + std::to_string(n) + " Core]"), std::string::npos) << model;
  EXPECT_EQ(os_cpu_model_cstr(), os_cpu_model());
}

TEST(OsHost, MemoryUsage) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct usage_case {
    uint64_t total, available;
    int percent;
  };
  static constexpr usage_case kCases[] = {
      {8 * kGiB, 2 * kGiB, 75}, {8 * kGiB, 9 * kGiB, 0}, {0, 5, 0}, {100, 0, 100}};
  for (const usage_case& c : kCases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(os_mem_usage_percent_of(c.total, c.available), c.percent);
  }
  EXPECT_GT(os_mem_total(), 0u);
  EXPECT_GT(os_mem_available(), 0u);
  EXPECT_LE(os_mem_available(), os_mem_total());
  int u = os_mem_usage_percent();
  EXPECT_GE(u, 0);
  EXPECT_LE(u, 100);
  EXPECT_NE(std::string(os_mem_info_cstr()).find(" PS="), std::string::npos);
}

TEST(OsHost, ThrottlePauseAndInterval) {
  struct pause_case {
    int threshold, usage, ms;
  };
  static constexpr pause_case kCases[] = {
      {80, 80, 200}, {80, 90, 400}, {80, 100, 1000}, {80, 95, 650}, {80, 0, 2000}};
  for (const pause_case& c : kCases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(os_mem_throttle_pause_ms(c.threshold, c.usage), c.ms);
  }
  // A threshold no usage reaches: checked once, no sleep; a second call within the interval
  // does not check again.
  os_mem_throttle st{101, 0, 0, 0, 0};
  EXPECT_EQ(os_mem_check_usage_sleep(&st), 0);
  EXPECT_EQ(st.check_ms, 500);
  EXPECT_EQ(st.log_ms, 15000);
  int64_t first = st.last_check_ms;
  EXPECT_NE(first, 0);
  os_sleep_ms(2);
  EXPECT_EQ(os_mem_check_usage_sleep(&st), 0);
  EXPECT_EQ(st.last_check_ms, first);
}

TEST(OsHost, HostTexts) {
  std::string info = os_info_cstr();
  EXPECT_EQ(info.rfind("Linux ", 0), 0u) << info;
  EXPECT_NE(info.back(), ' ');

  uint64_t id = os_mac_id();
  char hex[32];
  snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(id));
  EXPECT_STREQ(os_hw_id_cstr(), hex);
  if (id != 0) {
    EXPECT_GT(id, 0xFFFFFFu);
    EXPECT_LE(os_mac_id_min(), id);
    EXPECT_GE(os_mac_id_max(), id);
  }
  char hw[33], expect[33];
  (void)pl_md5_str(hex, hw);
  std::string joined = std::string("abc\t") + hw;
  (void)pl_md5_str(joined.c_str(), expect);
  EXPECT_STREQ(os_machine_digest("abc"), expect);

  char ip[64];
  if (os_host_ip(ip, sizeof(ip)) == 0) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, ip, &a), 1) << ip;
    EXPECT_STRNE(ip, "127.0.0.1");
  }
}

}  // namespace
