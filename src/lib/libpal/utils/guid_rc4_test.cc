// GUID texts and draws, and RC4 against RFC 6229 and the classic vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "libpal/utils/guid.h"
#include "libpal/utils/rc4.h"

namespace {

TEST(Guid, TextReadsWordsInMachineOrder) {
  pl_guid g;
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
  std::memcpy(&g, bytes, 16);
  char text[PL_GUID_MAX_STR];
  EXPECT_STREQ(guid_fmt_str(&g, text, sizeof text), "{03020100-0504-0706-0908-0B0A0D0C0F0E}");
}

TEST(Guid, DrawsDifferWithinOneSecond) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    char text[PL_GUID_MAX_STR];
    guid_get_str(text, sizeof text);
    ASSERT_EQ(std::strlen(text), 38u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(GuidDeathTest, SizeChecksStopTheProcess) {
  pl_guid g{};
  char text[39];
  EXPECT_DEATH(guid_fmt_str(&g, text, sizeof text), "len>=PL_GUID_MAX_STR");
  uint8_t buf[15];
  EXPECT_DEATH(guid_get_buf(buf, sizeof buf), "len==16");
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char h[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(h, sizeof h, "%02x", p[i]);
    s += h;
  }
  return s;
}

TEST(Rc4, PublishedVectors) {
  const struct {
    std::string key, plain, cipher_hex;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    pl_rc4_ctx ctx;
    pl_rc4_init(&ctx, reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size());
    std::string out(c.plain.size(), '\0');
    pl_rc4_crypt(&ctx, reinterpret_cast<const uint8_t*>(c.plain.data()),
                 reinterpret_cast<uint8_t*>(out.data()), out.size());
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(out.data()), out.size()), c.cipher_hex);
  }

  // RFC 6229, 40-bit key 0x0102030405: keystream bytes 0-31, enciphered in place.
  const uint8_t key[] = {1, 2, 3, 4, 5};
  pl_rc4_ctx ctx;
  pl_rc4_init(&ctx, key, sizeof key);
  uint8_t buf[32] = {};
  pl_rc4_crypt(&ctx, buf, buf, sizeof buf);
  EXPECT_EQ(hex(buf, 32),
            "b2396305f03dc027ccc3524a0a1118a8"
            "6982944f18fc82d589c403a47a0d0919");
}

TEST(Rc4, EachCallRestartsTheIndicesOnTheCarriedPermutation) {
  const uint8_t key[] = {1, 2, 3, 4, 5};
  pl_rc4_ctx ctx;
  pl_rc4_init(&ctx, key, sizeof key);
  uint8_t first[16] = {}, second[16] = {};
  pl_rc4_crypt(&ctx, first, first, 16);
  // Oracle: the permutation after the first call, walked again from i = j = 0.
  pl_rc4_ctx copy = ctx;
  uint8_t want[16];
  uint8_t i = 0, j = 0;
  for (auto& b : want) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + copy.s[i]);
    std::swap(copy.s[i], copy.s[j]);
    b = copy.s[static_cast<uint8_t>(copy.s[i] + copy.s[j])];
  }
  pl_rc4_crypt(&ctx, second, second, 16);
  EXPECT_EQ(hex(second, 16), hex(want, 16));
  EXPECT_NE(hex(second, 16), "6982944f18fc82d589c403a47a0d0919");  // not the continued stream
}

}  // namespace
