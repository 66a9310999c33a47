// The generators against straightforward oracles of their published recurrences, the random
// texts, and the bounded, unbiased range draw.
#include "libpal/utils/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMul = 6364136223846793005ull;

TEST(Random, XorshiftSeedOneIsStuckAtZero) {
  random_set_seed(1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(random_next(), 0u);
}

TEST(Random, XorshiftFollowsItsRecurrence) {
  random_set_seed(0x1234567890ull);
  uint64_t x = 0x1234567890ull - 1;
  for (int i = 0; i < 100; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    if (i % 2 == 0) {
      ASSERT_EQ(random_next(), x);
    } else {
      ASSERT_EQ(random_next_u32(), static_cast<uint32_t>(x));
    }
  }
}

TEST(Random, SystemGeneratorAndItsComposites) {
  uint64_t s = 41;  // os_srand(42) stores 41
  auto draw = [&] {
    s = s * kMul + 1;
    return static_cast<uint32_t>(s >> 33);
  };
  os_srand(42);
  EXPECT_EQ(static_cast<uint32_t>(os_rand()), draw());
  uint32_t hi = draw() & 0xffff, lo = draw() & 0xffff;
  EXPECT_EQ(random_u32(), (hi << 16) | lo);
  uint64_t want = 0;
  for (int k = 0; k < 4; ++k) want = (want << 16) | (draw() & 0xffff);
  EXPECT_EQ(random_u64(), want);
  os_srand(1);
  EXPECT_EQ(os_rand(), 0);  // state 0 -> 1, 1 >> 33
}

TEST(Random, LaggedGeneratorBeforeAndAfterSeeding) {
  auto oracle = [](uint64_t seed, int n) {
    uint32_t w[31];
    uint64_t s = seed;
    for (auto& x : w) {
      s = s * kMul + 1;
      x = static_cast<uint32_t>(s >> 32);
    }
    w[0] |= 1;
    std::vector<uint32_t> out;
    int i = 3, j = 0;
    for (int k = 0; k < n; ++k) {
      w[i] += w[j];
      out.push_back(w[i] >> 1);
      i = (i + 1) % 31;
      j = (j + 1) % 31;
    }
    return out;
  };
  // The unseeded table is the one seed 1 gives (first words 0x5851f42d, 0xc0b18ccf, ...); nothing
  // else in the process draws from this generator.
  std::vector<uint32_t> got;
  for (int k = 0; k < 100; ++k) got.push_back(pl_random());
  EXPECT_EQ(got, oracle(1, 100));
  pl_srandom(987654321);
  got.clear();
  for (int k = 0; k < 100; ++k) got.push_back(pl_random());
  EXPECT_EQ(got, oracle(987654321, 100));
}

TEST(Random, RangeIsBoundedAndUniform) {
  os_srand(7);
  // Narrow ranges above 65535 and near the top return promptly and stay inside.
  const struct {
    uint32_t low, high;
  } ranges[] = {
      {100000, 100010}, {0xFFFFFFF0u, 0xFFFFFFFFu}, {5, 6}, {0, 0xFFFFFFFFu}, {1000, 70000}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.low) + ".." + std::to_string(r.high));
    for (int i = 0; i < 2000; ++i) {
      uint32_t v = random_range(r.low, r.high);
      ASSERT_GE(v, r.low);
      ASSERT_LT(v, r.high);
    }
  }
  // Counts per value of a small range stay near uniform.
  int counts[10] = {};
  for (int i = 0; i < 100000; ++i) ++counts[random_range(100000, 100010) - 100000];
  for (int c : counts) {
    EXPECT_GT(c, 9000);
    EXPECT_LT(c, 11000);
  }
  // Values above 65535 are as likely as those below in a range that straddles it.
  int above = 0;
  for (int i = 0; i < 20000; ++i) above += random_range(1000, 130072) >= 65536;
  EXPECT_GT(above, 9000);
  EXPECT_LT(above, 11000);
  EXPECT_EQ(random_range(9, 9), 9u);  // empty: soft check, low
}

TEST(Random, Texts) {
  char buf[64];
  std::memset(buf, 'x', sizeof buf);
  random_str_hex(buf, 17);
  EXPECT_EQ(std::strlen(buf), 16u);
  EXPECT_EQ(std::strspn(buf, "0123456789abcdef"), 16u);
  random_str_hex(buf, 1);
  EXPECT_STREQ(buf, "");
  buf[0] = 'q';
  random_str_hex(buf, 0);
  EXPECT_EQ(buf[0], 'q');

  const std::string printable =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
      "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  ASSERT_EQ(printable.size(), 94u);
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    random_str_printable(buf, sizeof buf);
    ASSERT_EQ(std::strlen(buf), sizeof buf - 1);
    seen.insert(buf, buf + sizeof buf - 1);
  }
  EXPECT_EQ(seen, std::set<char>(printable.begin(), printable.end()));
  random_str_alnum(buf, 33);
  EXPECT_EQ(std::strspn(buf, printable.substr(0, 62).c_str()), 32u);

  // Each character is alphabet[low 32 bits of random_next mod n].
  random_set_seed(99);
  uint64_t x = 98;
  random_str("abc", buf, 6);
  for (int k = 0; k < 5; ++k) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    EXPECT_EQ(buf[k], "abc"[static_cast<uint32_t>(x) % 3]);
  }
}

}  // namespace

namespace {

// Above 32 MiB - 1 bytes one getrandom call returns a short count: the fill must go on until
// every byte, up to the last, came from the source.
TEST(RandomFill, FillsEveryByteAcrossShortReads) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{257}, (size_t{32} << 20) + 64}) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> buf(len + 16, 0);
    ASSERT_EQ(pl_random_fill(buf.data(), len), 0);
    for (size_t i = len; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << "written past the end";
    if (len < 64) continue;
    const uint8_t zeros[32] = {};
    EXPECT_NE(std::memcmp(buf.data() + len - 32, zeros, 32), 0) << "the tail was not filled";
  }
}

}  // namespace
