// Saved-state texts: their exact form, item counts, and every way a restore must refuse a text
// (wrong count, malformed item, inconsistent SHA-256 fill, implausible XXH3 state) without
// leaving a context that later yields a meaningless digest. Also the finals' documented
// side effects and the MD5 convenience forms.
#define XXH_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "support/fs_fixture.h"

namespace {

size_t items(const std::string& s) {
  return 1 + std::count(s.begin(), s.end(), ',');
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> v;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    v.push_back(s.substr(start, c - start));
    if (c == std::string::npos) return v;
    start = c + 1;
  }
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
  return s;
}

const uint8_t* bytes100() {
  static uint8_t b[100];
  for (int i = 0; i < 100; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(DigestState, FreshMd5Text) {
  pl_md5_ctx ctx;
  pl_md5_init(&ctx);
  char text[PL_DIGEST_CTX_STR_MAX];
  ASSERT_EQ(pl_md5_get_ctx(&ctx, text, sizeof text), 0);
  std::string want = "67452301,efcdab89,98badcfe,10325476,0,0";
  for (int i = 0; i < 64; ++i) want += ",0";
  EXPECT_EQ(text, want);
}

TEST(DigestState, ItemCountsAndRoundTrip) {
  char text[PL_DIGEST_CTX_STR_MAX];
  pl_md5_ctx m;
  pl_md5_init(&m);
  pl_md5_update(&m, bytes100(), 100);
  ASSERT_EQ(pl_md5_get_ctx(&m, text, sizeof text), 0);
  EXPECT_EQ(items(text), 70u);
  pl_sha1_ctx s1;
  pl_sha1_init(&s1);
  pl_sha1_update(&s1, bytes100(), 100);
  ASSERT_EQ(pl_sha1_get_ctx(&s1, text, sizeof text), 0);
  EXPECT_EQ(items(text), 71u);
  pl_sha256_ctx s2;
  pl_sha256_init(&s2);
  pl_sha256_update(&s2, bytes100(), 100);
  ASSERT_EQ(pl_sha256_get_ctx(&s2, text, sizeof text), 0);
  EXPECT_EQ(items(text), 74u);
  EXPECT_EQ(split(text)[0], "320");  // 100 bytes = 0x320 bits
  EXPECT_EQ(split(text)[9], "24");   // block fill 36
  pl_sha512_ctx s5;
  pl_sha512_init(&s5);
  pl_sha512_update(&s5, bytes100(), 100);
  ASSERT_EQ(pl_sha512_get_ctx(&s5, text, sizeof text), 0);
  EXPECT_EQ(items(text), 138u);
  pl_sm3_ctx s3;
  pl_sm3_init(&s3);
  pl_sm3_update(&s3, bytes100(), 100);
  ASSERT_EQ(pl_sm3_get_ctx(&s3, text, sizeof text), 0);
  EXPECT_EQ(items(text), 74u);
  EXPECT_EQ(split(text)[0], "64");  // SM3 counts bytes

  // Upper-case digits and blanks around items read back the same.
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  upper = " " + upper;
  pl_sm3_ctx r;
  ASSERT_EQ(pl_sm3_set_ctx(&r, upper.c_str()), 0);
  EXPECT_EQ(0, std::memcmp(&r, &s3, sizeof r));
}

// A restore that fails leaves the context exactly as it was.
template <typename Ctx>
void expect_refused(int (*set)(Ctx*, const char*), const std::string& text) {
  Ctx ctx;
  std::memset(&ctx, 0x5c, sizeof ctx);
  Ctx before = ctx;
  EXPECT_EQ(set(&ctx, text.c_str()), -1) << text;
  EXPECT_EQ(0, std::memcmp(&ctx, &before, sizeof ctx));
}

TEST(DigestState, MalformedTextsAreRefused) {
  pl_sha256_ctx s;
  pl_sha256_init(&s);
  pl_sha256_update(&s, bytes100(), 100);
  char text[PL_DIGEST_CTX_STR_MAX];
  ASSERT_EQ(pl_sha256_get_ctx(&s, text, sizeof text), 0);
  const std::vector<std::string> good = split(text);

  struct variant {
    const char* what;
    size_t index;
    const char* item;  // replaces the item; NULL drops it
  } cases[] = {
      {"73 items", 73, nullptr},
      {"empty item", 5, ""},
      {"not hex", 5, "12g4"},
      {"0x prefix", 5, "0x12"},
      {"negative", 5, "-1"},
      {"word too wide", 5, "100000000"},
      {"byte too wide", 40, "100"},
      {"fill 64", 9, "40"},
      {"fill disagrees with count", 9, "23"},
      {"count not whole bytes", 0, "321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> v = good;
    if (c.item == nullptr)
      v.erase(v.begin() + static_cast<long>(c.index));
    else
      v[c.index] = c.item;
    expect_refused(pl_sha256_set_ctx, join(v));
  }
  expect_refused(pl_sha256_set_ctx, std::string(text) + ",0");
  expect_refused(pl_md5_set_ctx, "");
  expect_refused(pl_sha1_set_ctx, "1,2,3");

  // Every family refuses a malformed item inside a complete text.
  pl_md5_ctx m;
  pl_md5_init(&m);
  ASSERT_EQ(pl_md5_get_ctx(&m, text, sizeof text), 0);
  auto v = split(text);
  v[2] = "zz";
  expect_refused(pl_md5_set_ctx, join(v));
  pl_sha512_ctx s5;
  pl_sha512_init(&s5);
  ASSERT_EQ(pl_sha512_get_ctx(&s5, text, sizeof text), 0);
  v = split(text);
  v[8] = "10000000000000000";  // 17 digits: wider than 64 bits
  expect_refused(pl_sha512_set_ctx, join(v));
  pl_sm3_ctx s3;
  pl_sm3_init(&s3);
  ASSERT_EQ(pl_sm3_get_ctx(&s3, text, sizeof text), 0);
  v = split(text);
  v[73] = "1 2";
  expect_refused(pl_sm3_set_ctx, join(v));
}

TEST(DigestState, SmallBufferFailsWithEmptyText) {
  pl_sha512_ctx s;
  pl_sha512_init(&s);
  char text[100];
  EXPECT_EQ(pl_sha512_get_ctx(&s, text, sizeof text), -1);
  EXPECT_STREQ(text, "");
}

TEST(DigestState, FinalSideEffects) {
  // SHA-512 final without an output leaves the context untouched.
  pl_sha512_ctx s5;
  pl_sha512_init(&s5);
  pl_sha512_update(&s5, "abc", 3);
  pl_sha512_ctx before = s5;
  pl_sha512_final(&s5, nullptr);
  EXPECT_EQ(0, std::memcmp(&s5, &before, sizeof s5));

  // MD5 and SHA-1 finals clear the context; SHA-256 keeps it.
  uint8_t out[64];
  pl_md5_ctx m;
  pl_md5_init(&m);
  pl_md5_update(&m, "abc", 3);
  pl_md5_final(&m, out);
  pl_md5_ctx zero{};
  EXPECT_EQ(0, std::memcmp(&m, &zero, sizeof m));
  pl_sha1_ctx s1;
  pl_sha1_init(&s1);
  pl_sha1_update(&s1, "abc", 3);
  pl_sha1_final(&s1, out);
  pl_sha1_ctx zero1{};
  EXPECT_EQ(0, std::memcmp(&s1, &zero1, sizeof s1));
  pl_sha256_ctx s2;
  pl_sha256_init(&s2);
  pl_sha256_update(&s2, "abc", 3);
  pl_sha256_final(&s2, out);
  EXPECT_EQ(s2.count, 512u);  // padded to one whole block, not cleared
}

TEST(DigestState, Md5ConvenienceForms) {
  char out[33] = "x";
  EXPECT_STREQ(pl_md5_str("", out), "");
  EXPECT_STREQ(pl_md5_str("abc", out), "900150983cd24fb0d6963f7d28e17f72");

  qv_test::temp_dir d;
  const std::string path = d.sub("abc");
  ASSERT_TRUE(qv_test::write_file(path, "abc"));
  EXPECT_EQ(pl_md5_file_str(path.c_str(), out), 0);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_EQ(unlink(path.c_str()), 0);
  uint8_t digest[16] = {1};
  EXPECT_EQ(pl_md5_file(path.c_str(), digest), -1);
  EXPECT_EQ(digest[0], 1);  // not written
  EXPECT_LT(pl_md5_file_str(path.c_str(), out), 0);
  EXPECT_STREQ(out, "");
}

class Xxh3State : public testing::Test {
 protected:
  void SetUp() override {
    ctx_ = pl_xxh3_128_new();
    ASSERT_NE(ctx_, nullptr);
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    pl_xxh3_128_update(ctx_, data.data(), data.size());
    ASSERT_EQ(pl_xxh3_128_get_ctx(ctx_, text_, sizeof text_), 0);
  }
  void TearDown() override { pl_xxh3_128_free(ctx_); }

  // The saved text with the little-endian field at byte offset off replaced.
  std::string with_field(size_t off, size_t width, uint64_t v) {
    std::string t = text_;
    for (size_t i = 0; i < width; ++i) {
      char h[3];
      std::snprintf(h, sizeof h, "%02x", static_cast<unsigned>((v >> (8 * i)) & 0xff));
      t.replace(2 * (off + i), 2, h);
    }
    return t;
  }

  pl_xxh3_128_ctx* ctx_ = nullptr;
  char text_[PL_XXH3_CTX_STR_MAX];
};

TEST_F(Xxh3State, SavedTextCarriesNoAddress) {
  EXPECT_EQ(std::strlen(text_), 1152u);
  EXPECT_EQ(std::string(text_ + 2 * 568), "0000000000000000");  // the secret pointer
  char small[1152];
  EXPECT_EQ(pl_xxh3_128_get_ctx(ctx_, small, sizeof small), -1);
}

// Whatever vector unit the bulk loop runs on, the state is the library's plain one: after the same
// pieces the saved text is the hex of the record the library's plain update leaves (secret
// pointer zeroed), and the digests are its digests. Lengths straddle the 256-byte buffer and the
// 1024-byte block.
TEST(Xxh3Plain, StateAndDigestsMatchTheLibrarysPlainLoop) {
  std::vector<uint8_t> data(70001);
  std::mt19937 rng(5);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t len : {0u, 1u, 255u, 256u, 257u, 1023u, 1024u, 1025u, 4099u, 70001u}) {
    for (size_t piece : {1u, 64u, 100u, 7000u, 100000u}) {
      SCOPED_TRACE(testing::Message() << "len " << len << " piece " << piece);
      if (piece == 1 && len > 4099) continue;
      pl_xxh3_128_ctx* ctx = pl_xxh3_128_new();
      alignas(64) XXH3_state_t plain;
      std::memset(&plain, 0, sizeof plain);
      (void)XXH3_128bits_reset(&plain);
      for (size_t off = 0; off < len; off += piece) {
        const size_t n = std::min(piece, len - off);
        pl_xxh3_128_update(ctx, data.data() + off, n);
        (void)XXH3_128bits_update(&plain, data.data() + off, n);
      }
      char text[PL_XXH3_CTX_STR_MAX];
      ASSERT_EQ(pl_xxh3_128_get_ctx(ctx, text, sizeof text), 0);
      plain.extSecret = nullptr;
      std::string want;
      const auto* raw = reinterpret_cast<const uint8_t*>(&plain);
      for (size_t i = 0; i < sizeof plain; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", raw[i]);
        want += h;
      }
      EXPECT_EQ(text, want);
      XXH128_canonical_t canon;
      XXH128_canonicalFromHash(&canon, XXH3_128bits(data.data(), len));
      uint8_t out[16], sum[16];
      ASSERT_EQ(pl_xxh3_128_final(ctx, out), 0);
      pl_xxh3_128_sum(data.data(), len, sum);
      EXPECT_EQ(std::memcmp(out, canon.digest, 16), 0);
      EXPECT_EQ(std::memcmp(sum, canon.digest, 16), 0);
      pl_xxh3_128_free(ctx);
    }
  }
}

TEST_F(Xxh3State, BadTextsSpoilTheState) {
  // Offsets in the library's record: buffered size 512, seed flag 516, stripes so far 520,
  // total length 528, stripes per block 536, secret limit 544, seed 552.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"odd length", std::string(text_).substr(1)},
      {"short", std::string(text_).substr(2)},
      {"too long", std::string(text_) + "00"},
      {"bad digit", "g" + std::string(text_).substr(1)},
      {"buffered size 257", with_field(512, 4, 257)},
      {"buffered size beyond total", with_field(528, 8, 10)},
      {"stripes so far 16", with_field(520, 8, 16)},
      {"seeded", with_field(552, 8, 1)},
      {"seed flag", with_field(516, 4, 1)},
      {"other secret size", with_field(544, 8, 200)},
      {"stripes per block", with_field(536, 8, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pl_xxh3_128_ctx* x = pl_xxh3_128_new();
    EXPECT_EQ(pl_xxh3_128_set_ctx(x, c.text.c_str()), -1);
    uint8_t out[16];
    EXPECT_EQ(pl_xxh3_128_final(x, out), -1);
    EXPECT_EQ(out[0] | out[7] | out[15], 0);
    // A good text makes the state usable again.
    EXPECT_EQ(pl_xxh3_128_set_ctx(x, text_), 0);
    EXPECT_EQ(pl_xxh3_128_final(x, out), 0);
    pl_xxh3_128_free(x);
  }
}

}  // namespace
