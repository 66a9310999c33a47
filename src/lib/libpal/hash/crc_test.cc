// CRC checks: the published check values, continuation, the sliced CRC-32C against a bit-at-a-time
// oracle at every alignment, the guarded ranges, and whole files against rhash.
#include "libpal/hash/crc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/fs_fixture.h"

namespace {

const char kCheck[] = "123456789";

uint32_t crc32c_bitwise(const uint8_t* p, size_t n, uint32_t start) {
  uint32_t c = ~start;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(hash_crc8(kCheck, 9, 0), 0xF4);
  EXPECT_EQ(hash_crc32(kCheck, 9, 0), 0xCBF43926u);
  EXPECT_EQ(hash_crc32c(kCheck, 9, 0), 0xE3069283u);
  EXPECT_EQ(hash_crc64(kCheck, 9, 0), 0xE9C6D914C4B8D9CAull);
  EXPECT_EQ(hash_crc32c("test", 4, 0), 0x86A072C0u);
  EXPECT_STREQ(hash_crc32_str(kCheck, 9), "cbf43926");
}

TEST(Crc, ContinuesFromPreviousValue) {
  EXPECT_EQ(hash_crc32(kCheck + 4, 5, hash_crc32(kCheck, 4, 0)), 0xCBF43926u);
  EXPECT_EQ(hash_crc32c(kCheck + 4, 5, hash_crc32c(kCheck, 4, 0)), 0xE3069283u);
  EXPECT_EQ(hash_crc64(kCheck + 2, 7, hash_crc64(kCheck, 2, 0)), 0xE9C6D914C4B8D9CAull);
  EXPECT_EQ(hash_crc8(kCheck + 5, 4, hash_crc8(kCheck, 5, 0)), 0xF4);
}

TEST(Crc, SlicedCrc32cMatchesBitwiseAtEveryAlignment) {
  std::vector<uint8_t> buf(4096 + 16);
  std::mt19937 rng(7);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 1000u, 4096u}) {
      SCOPED_TRACE("off=" + std::to_string(off) + " len=" + std::to_string(len));
      EXPECT_EQ(hash_crc32c(buf.data() + off, len, 0x1234u),
                crc32c_bitwise(buf.data() + off, len, 0x1234u));
    }
  }
}

// Long inputs run as four interleaved 8 KiB streams joined afterwards: every length around the
// 32 KiB blocks and their tails, at every alignment and from several start values, gives the
// bit-at-a-time value, and a cut anywhere (inside a stream included) continues to the same one.
TEST(Crc, Crc32cStreamsMatchBitwiseAtEveryLengthAndCut) {
  constexpr size_t kBlock = 4 * 8192;
  std::vector<uint8_t> buf(3 * kBlock + 64);
  std::mt19937 rng(11);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lens;
  for (size_t base : {kBlock, 2 * kBlock, 3 * kBlock})
    for (size_t d = 0; d <= 40; ++d) lens.push_back(base + d - 20);
  for (int i = 0; i < 8; ++i) lens.push_back(kBlock + rng() % (2 * kBlock));
  const uint32_t starts[] = {0u, 0x1234u, 0xffffffffu};
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len : lens) {
      const uint32_t start = starts[(off + len) % 3];
      SCOPED_TRACE(testing::Message() << "start " << start << " off " << off << " len " << len);
      const uint8_t* p = buf.data() + off;
      const uint32_t want = crc32c_bitwise(p, len, start);
      ASSERT_EQ(hash_crc32c(p, len, start), want);
      const size_t cut = rng() % (len + 1);
      ASSERT_EQ(hash_crc32c(p + cut, len - cut, hash_crc32c(p, cut, start)), want) << cut;
    }
  }
}

TEST(Crc, GuardedRanges) {
  EXPECT_EQ(hash_crc8(nullptr, 9, 0x55), 0);  // soft check: logged, 0
  // A range that wraps past the top of the address space is empty.
  auto* top = reinterpret_cast<const void*>(~uintptr_t{0} - 3);
  EXPECT_EQ(hash_crc8(top, 16, 0x5a), 0x5a);
  EXPECT_EQ(hash_crc8(top, 4, 0x5a), 0x5a);  // ends exactly at address 0
  EXPECT_EQ(hash_crc8(kCheck, 0, 0x5a), 0x5a);
}

TEST(Crc, SelfTestReport) {
  testing::internal::CaptureStdout();
  hash_crc32c_test();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Testing CRC32C Consistency:\n"
            "  Input: \"test\"\n"
            "  Expected CRC32C: 0x86A072C0\n"
            "  Software CRC32C: 0x86A072C0\n"
            "  [PASS] Software CRC matches expected.\n"
            "  Hardware CRC32C: Not Available (Running Software Fallback)\n"
            "  [PASS] Fallback CRC matches expected.\n"
            "  Overall Result: PASS\n"
            "\n");
}

TEST(Crc, WholeFilesAgreeWithRhash) {
  std::mt19937 rng(11);
  qv_test::temp_dir d;
  const std::string path = d.sub("data");
  // Lengths around the 2 MiB read chunk and the 8-byte slices.
  for (size_t len : {size_t{0}, size_t{1}, size_t{13}, size_t{(2u << 20) - 1}, size_t{2u << 20},
                     size_t{(2u << 20) + 9}, size_t{5000003}}) {
    SCOPED_TRACE("len=" + std::to_string(len));
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(qv_test::write_file(path, std::string(data.begin(), data.end())));

    uint32_t crc = 1;
    ASSERT_EQ(hash_crc32_file(path.c_str(), &crc), 0);
    char want[64];
    std::snprintf(want, sizeof want, "%08x  %08x", crc, hash_crc32c(data.data(), len, 0));
    std::string got = qv_test::run_capture({"rhash", "--crc32", "--crc32c", path});
    EXPECT_EQ(got, path + "  " + want + "\n");
    EXPECT_EQ(crc, hash_crc32(data.data(), len, 0));
  }
  uint32_t crc = 7;
  EXPECT_EQ(hash_crc32_file("/nonexistent/qv_crc", &crc), -1);
  EXPECT_EQ(crc, 7u);
}

}  // namespace
