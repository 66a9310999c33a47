// Tests of the byte searches (differential against a naive oracle), the dumps and the random
// fills.
#include "libpal/memory/mem_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_dump.h"
#include "libpal/memory/mem_random.h"
#include "libpal/utils/random.h"
#include "support/log_capture.h"

namespace {

const uint8_t* naive(const uint8_t* b, size_t len, const uint8_t* p, size_t plen) {
  for (size_t i = 0; i + plen <= len; ++i) {
    if (std::memcmp(b + i, p, plen) == 0) return b + i;
  }
  return nullptr;
}

TEST(MemSearch, HexPatternsAndWildcards) {
  const uint8_t buf[] = {'x', 'y', 'A', 'B', 'z', 'w'};
  EXPECT_EQ(mem_search_hex(buf, 6, "4142"), buf + 2);
  EXPECT_EQ(mem_search_hex(buf, 6, "4143"), nullptr);
  const uint8_t w[] = {0x00, 0x41, 0x99, 0x43};
  EXPECT_EQ(mem_search_hex(w, 4, "41?43"), w + 1);
  EXPECT_EQ(mem_search_hex(w, 4, "41?44"), nullptr);
  EXPECT_EQ(mem_search_hex(w, 4, "4"), nullptr);   // odd length
  EXPECT_EQ(mem_search_hex(w, 4, "x?"), nullptr);  // bad pattern
  const char aaab[] = "aaab";
  EXPECT_EQ(mem_search(aaab, 4, "aab", 3), reinterpret_cast<const uint8_t*>(aaab) + 1);
}

TEST(MemSearch, EmptyAndOversizedPatterns) {
  const char b[] = "abc";
  EXPECT_EQ(mem_search(b, 3, "", 0), nullptr);
  EXPECT_EQ(mem_search(b, 3, "abcd", 4), nullptr);
  EXPECT_EQ(mem_find(b, 3, "", 0), reinterpret_cast<const uint8_t*>(b));
  EXPECT_EQ(mem_find(b, 3, "bc", 2), reinterpret_cast<const uint8_t*>(b) + 1);
  EXPECT_EQ(mem_search_mask(b, 3, "ab", 2, "_"), nullptr);  // mask shorter than the pattern
  EXPECT_EQ(mem_search_mask(b, 3, "xc", 2, "?_"), reinterpret_cast<const uint8_t*>(b) + 1);
  EXPECT_EQ(mem_search_exact(b, 3, "c", 1), reinterpret_cast<const uint8_t*>(b) + 2);
  EXPECT_EQ(mem_search_str(b, 3, "bc"), reinterpret_cast<const uint8_t*>(b) + 1);
}

TEST(MemSearch, RandomSearchesMatchANaiveOracleAndStayInBounds) {
  std::mt19937 rng(9);
  for (int i = 0; i < 2000; ++i) {
    size_t len = rng() % 64 + 1;
    size_t plen = rng() % 5 + 1;
    // A heap block of exactly len bytes: ASan catches any read past the end.
    auto* b = static_cast<uint8_t*>(os_malloc(len));
    for (size_t k = 0; k < len; ++k) b[k] = static_cast<uint8_t>('a' + rng() % 3);
    std::vector<uint8_t> p(plen);
    for (auto& c : p) c = static_cast<uint8_t>('a' + rng() % 3);
    if (rng() % 2 && plen <= len) std::memcpy(p.data(), b + len - plen, plen);  // match at the end
    const uint8_t* want = plen <= len ? naive(b, len, p.data(), plen) : nullptr;
    ASSERT_EQ(mem_search(b, len, p.data(), plen), want);
    ASSERT_EQ(mem_search_exact(b, len, p.data(), plen), want);
    ASSERT_EQ(mem_find(b, len, p.data(), plen), want);
    os_free(b);
  }
}

TEST(MemDump, HexDumpLines) {
  const char* data = "ABCDEFGHIJKLMNOPQRST";
  char* dump = mem_hex_dump(data, 20);
  ASSERT_NE(dump, nullptr);
  std::string want =
      "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
      "00000010  51 52 53 54                                       |QRST|\n";
  EXPECT_EQ(std::string(dump), want);
  os_free(dump);
  EXPECT_EQ(mem_hex_dump(data, 0), nullptr);

  const uint8_t bin[] = {0x00, 0x7f, 0x20, 0x7e, 0xff};
  char line[256];
  EXPECT_EQ(mem_hex_dump_line(bin, 5, 0, line, sizeof line), 5u);
  EXPECT_EQ(std::string(line).substr(60), "|.. ~.|\n");
  EXPECT_EQ(mem_hex_dump_line(bin, 5, 5, line, sizeof line), 0u);
}

TEST(MemDump, CArrayDump) {
  uint8_t b16[16];
  for (int i = 0; i < 16; ++i) b16[i] = static_cast<uint8_t>(i);
  char* s = mem_c_array_dump(b16, 16, "tbl");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s),
            "uint8_t tbl[16] = {\n    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, "
            "0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f\n};\n");
  os_free(s);
  s = mem_c_array_dump(b16, 3, "x");
  EXPECT_EQ(std::string(s), "uint8_t x[3] = {\n    0x00, 0x01, 0x02\n};\n");
  os_free(s);
  uint8_t b17[17] = {};
  b17[16] = 0xff;
  s = mem_c_array_dump(b17, 17, "y");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s).substr(106), "0x00, 0x00, \n    0xff\n};\n");
  os_free(s);
  s = mem_c_array_dump(b16, 0, "x");
  EXPECT_EQ(s, nullptr);
}

TEST(MemRandom, FillsWholeWordsAndTheTailFromTheGenerators) {
  random_set_seed(12345);
  uint64_t w0 = random_next();
  uint64_t w1 = random_next();
  random_set_seed(12345);
  uint8_t buf[11];
  EXPECT_EQ(memory_random_fill(buf, sizeof buf), 11);
  EXPECT_EQ(std::memcmp(buf, &w0, 8), 0);
  EXPECT_EQ(std::memcmp(buf + 8, &w1, 3), 0);
  EXPECT_EQ(memory_random_fill(buf, 0), 0);
  log_capture cap;
  EXPECT_EQ(memory_random_fill(nullptr, 4), -1);
  EXPECT_NE(cap.all().find("expr[buf]"), std::string::npos);

  os_srand(77);
  uint64_t r0 = random_u64();
  os_srand(77);
  uint8_t b8[8];
  EXPECT_EQ(memory_random_imp(MEM_RANDOM_RAND, b8, 8), 8);
  EXPECT_EQ(std::memcmp(b8, &r0, 8), 0);
  EXPECT_EQ(memory_random_fill_reseed(b8, 8), 8);
}

}  // namespace
