// The UTF conversion engine and its wrappers: the refusal rules, the error codes, measuring, and a
// differential check against iconv on random valid text.
#include "libpal/string/str_utf.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Converts all of in; the result bytes, or the errno with what was produced before it.
struct Result {
  int64_t rc;
  int eno;
  Bytes out;
  size_t consumed;
};

Result convert(int from, int to, const Bytes& in, size_t room = 1024) {
  Result r{};
  Bytes buf(room);
  const char* s = reinterpret_cast<const char*>(in.data());
  size_t left = in.size();
  char* d = reinterpret_cast<char*>(buf.data());
  size_t dleft = room;
  errno = 0;
  r.rc = str_utf_convert(from, to, &s, &left, &d, &dleft);
  r.eno = r.rc < 0 ? errno : 0;
  r.out.assign(buf.begin(), buf.begin() + (room - dleft));
  r.consumed = in.size() - left;
  return r;
}

TEST(StrUtf, Utf8ToUtf16Table) {
  struct Case {
    const char* name;
    Bytes in;
    int eno;
    Bytes out;  // what is produced (before the error, if any)
  } cases[] = {
      {"e-acute", {0xC3, 0xA9}, 0, {0xE9, 0x00}},
      {"emoji", {0xF0, 0x9F, 0x98, 0x80}, 0, {0x3D, 0xD8, 0x00, 0xDE}},
      {"ascii then overlong", {'a', 0xC0, 0x80}, EILSEQ, {'a', 0}},
      {"overlong C1", {0xC1, 0xBF}, EILSEQ, {}},
      {"overlong E0", {0xE0, 0x9F, 0xBF}, EILSEQ, {}},
      {"overlong F0", {0xF0, 0x8F, 0xBF, 0xBF}, EILSEQ, {}},
      {"surrogate", {0xED, 0xA0, 0x80}, EILSEQ, {}},
      {"U+FFFE", {0xEF, 0xBF, 0xBE}, EILSEQ, {}},
      {"U+FFFF", {0xEF, 0xBF, 0xBF}, EILSEQ, {}},
      {"U+FFFD is fine", {0xEF, 0xBF, 0xBD}, 0, {0xFD, 0xFF}},
      {"above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, EILSEQ, {}},
      {"5-byte form", {0xF8, 0x88, 0x80, 0x80, 0x80}, EILSEQ, {}},
      {"6-byte form", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, EILSEQ, {}},
      {"bad continuation", {0xC3, 0x28}, EILSEQ, {}},
      {"truncated", {'x', 0xE2, 0x82}, EINVAL, {'x', 0}},
      {"stray continuation", {0x80}, EINVAL, {}},
      {"FF lead", {0xFF, 'a'}, EINVAL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = convert(STR_UTF8, STR_UTF16LE, c.in);
    EXPECT_EQ(r.eno, c.eno);
    EXPECT_EQ(r.rc < 0, c.eno != 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(StrUtf, Utf16AndOtherCodes) {
  // Big-endian pair back to UTF-8.
  Result r = convert(STR_UTF16BE, STR_UTF8, {0xD8, 0x3D, 0xDE, 0x00});
  EXPECT_EQ(r.out, (Bytes{0xF0, 0x9F, 0x98, 0x80}));
  EXPECT_EQ(convert(STR_UTF16LE, STR_UTF8, {0x00, 0xDC}).eno, EILSEQ);  // lone low surrogate
  EXPECT_EQ(convert(STR_UTF16LE, STR_UTF8, {0x3D, 0xD8}).eno, EINVAL);  // high without low
  EXPECT_EQ(convert(STR_UTF16LE, STR_UTF8, {0x3D, 0xD8, 0x41, 0x00}).eno, EILSEQ);
  EXPECT_EQ(convert(STR_UTF16LE, STR_UTF8, {0x41}).eno, EINVAL);
  // 32-bit code points in machine order.
  uint32_t cps[] = {0x41, 0x1F600};
  Bytes in(reinterpret_cast<uint8_t*>(cps), reinterpret_cast<uint8_t*>(cps) + sizeof(cps));
  EXPECT_EQ(convert(STR_UTF32, STR_UTF8, in).out, (Bytes{0x41, 0xF0, 0x9F, 0x98, 0x80}));
  uint32_t bad = 0x110000;
  EXPECT_EQ(convert(STR_UTF32, STR_UTF8, Bytes(reinterpret_cast<uint8_t*>(&bad),
                                               reinterpret_cast<uint8_t*>(&bad) + 4))
                .eno,
            EILSEQ);
  // ASCII: 7-bit in, big-endian units out with U+FFFD beyond 0x7F.
  EXPECT_EQ(convert(STR_ASCII, STR_UTF8, {'a', 0x80}).eno, EILSEQ);
  EXPECT_EQ(convert(STR_UTF8, STR_ASCII, {'a', 0xC3, 0xA9}).out,
            (Bytes{0x00, 'a', 0xFF, 0xFD}));
  // Reserved and unknown codes.
  EXPECT_EQ(convert(STR_UTF8, 2, {'a'}).eno, EBADF);
  EXPECT_EQ(convert(3, STR_UTF8, {'a'}).eno, EBADF);
}

TEST(StrUtf, RoomAndMeasure) {
  // A 3-byte target for a character that needs 4.
  Result r = convert(STR_UTF16LE, STR_UTF8, {0x3D, 0xD8, 0x00, 0xDE}, 3);
  EXPECT_EQ(r.eno, E2BIG);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.consumed, 0u);
  // Measuring needs no target; nothing at all gives 0.
  Bytes in = {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC};
  const char* s = reinterpret_cast<const char*>(in.data());
  size_t left = in.size();
  EXPECT_EQ(str_utf_convert(STR_UTF8, STR_UTF16LE, &s, &left, nullptr, nullptr), 6);
  size_t zero = 0;
  EXPECT_EQ(str_utf_convert(STR_UTF8, STR_UTF16LE, &s, &zero, nullptr, nullptr), 0);
}

TEST(StrUtf, Wrappers) {
  const char text[] = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";  // "Grüß 😀"
  int64_t n16 = str_u8_to_u16_size(text);
  ASSERT_EQ(n16, (5 + 2 + 1) * 2);  // 5 BMP units, one pair, the 0 unit
  std::vector<uint16_t> u16(static_cast<size_t>(n16) / 2);
  ASSERT_NE(str_u8_to_u16_buf(text, u16.data(), static_cast<size_t>(n16)), nullptr);
  EXPECT_EQ(u16_strlen(u16.data()), 7u);
  std::vector<uint16_t> small16(u16.size());
  EXPECT_EQ(str_u8_to_u16_buf(text, small16.data(), static_cast<size_t>(n16) - 2), nullptr);
  EXPECT_EQ(small16[0], 0);  // a failed conversion leaves an empty text

  EXPECT_EQ(str_u16_to_u8_size(u16.data()), static_cast<int64_t>(sizeof(text)));
  char back[64];
  ASSERT_NE(str_u16_to_u8_buf(u16.data(), back, sizeof(back)), nullptr);
  EXPECT_STREQ(back, text);
  size_t need = 0;
  EXPECT_EQ(str_u16_to_u8_n(nullptr, &need, u16.data()), 1);
  EXPECT_EQ(need, sizeof(text));
  size_t small = need - 1;
  EXPECT_EQ(str_u16_to_u8_n(back, &small, u16.data()), 0);
  EXPECT_EQ(str_u8_to_u16_size("\xC0\x80"), -1);

  uint16_t a[8] = {'a', 'b', 0};
  const uint16_t c[] = {'c', 0};
  u16_strcat(a, c);
  EXPECT_EQ(u16_strlen(a), 3u);
  uint16_t d[8];
  u16_strcpy(d, a);
  EXPECT_EQ(d[2], 'c');
  EXPECT_EQ(d[3], 0);

  char cp[4];
  EXPECT_EQ(utf8_put_cp(cp, 0x7F), 1);
  EXPECT_EQ(utf8_put_cp(nullptr, 0x7FF), 2);
  EXPECT_EQ(utf8_put_cp(nullptr, 0xFFFF), 3);
  EXPECT_EQ(utf8_put_cp(nullptr, 0x10FFFF), 4);
  EXPECT_EQ(utf8_put_cp(cp, 0x110000), 1);
  EXPECT_EQ(cp[0], '?');
  uint8_t unit[2];
  utf16_put_unit(unit, 0x1234, 0);
  EXPECT_EQ(unit[0], 0x12);
  utf16_put_unit(unit, 0x1234, 1);
  EXPECT_EQ(unit[0], 0x34);
}

// Random valid text (every scalar value but the two the engine refuses) converts exactly as
// iconv converts it, in both directions.
TEST(StrUtf, MatchesIconvOnValidText) {
  iconv_t to16 = iconv_open("UTF-16LE", "UTF-8");
  iconv_t to8 = iconv_open("UTF-8", "UTF-16LE");
  ASSERT_NE(to16, reinterpret_cast<iconv_t>(-1));
  ASSERT_NE(to8, reinterpret_cast<iconv_t>(-1));
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      uint32_t cp;
      switch (rng() % 4) {
        case 0: cp = rng() % 0x80; break;
        case 1: cp = 0x80 + rng() % (0x800 - 0x80); break;
        case 2: cp = 0x800 + rng() % (0x10000 - 0x800); break;
        default: cp = 0x10000 + rng() % (0x110000 - 0x10000); break;
      }
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) continue;
      char b[4];
      int n = utf8_put_cp(b, cp);
      text.append(b, n);
    }
    Bytes in(text.begin(), text.end());
    Result mine = convert(STR_UTF8, STR_UTF16LE, in, 512);
    ASSERT_EQ(mine.rc, static_cast<int64_t>(mine.out.size()));

    Bytes theirs(512);
    char* src = text.data();
    size_t left = text.size();
    char* dst = reinterpret_cast<char*>(theirs.data());
    size_t room = theirs.size();
    ASSERT_NE(iconv(to16, &src, &left, &dst, &room), static_cast<size_t>(-1));
    theirs.resize(theirs.size() - room);
    ASSERT_EQ(mine.out, theirs);

    Result back = convert(STR_UTF16LE, STR_UTF8, mine.out, 512);
    ASSERT_EQ(back.out, in);
    Bytes theirs8(512);
    src = reinterpret_cast<char*>(mine.out.data());
    left = mine.out.size();
    dst = reinterpret_cast<char*>(theirs8.data());
    room = theirs8.size();
    ASSERT_NE(iconv(to8, &src, &left, &dst, &room), static_cast<size_t>(-1));
    theirs8.resize(theirs8.size() - room);
    ASSERT_EQ(back.out, theirs8);
  }
  iconv_close(to16);
  iconv_close(to8);
}

}  // namespace
