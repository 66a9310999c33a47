// Every streaming digest against the outside tool for the same algorithm, on random files of
// awkward lengths (around block and buffer edges): hashed in one call, in uneven pieces, and
// resumed from a saved state in a fresh context. The SHA-extension block functions are also
// compared with the portable ones directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/hash/internal/sha512_block.h"
#include "libpal/hash/internal/sha_block.h"
#include "libpal/hash/md5.h"
#include "libpal/hash/sha1.h"
#include "libpal/hash/sha256.h"
#include "libpal/hash/sha512.h"
#include "libpal/hash/sm3.h"
#include "libpal/hash/xxh3.h"
#include "support/digest_tool.h"
#include "support/fs_fixture.h"

namespace {

using qv_test::hex;
using qv_test::tool_digests;

// Feeds [p, p + n) in uneven pieces (1, 2, 3, ... bytes, then the rest).
template <typename F>
void feed_uneven(const uint8_t* p, size_t n, F&& update) {
  size_t step = 1;
  while (n > 0) {
    size_t k = std::min(step, n);
    update(p, k);
    p += k;
    n -= k;
    step = step * 3 + 1;
  }
}

struct result {
  std::string oneshot, pieces, resumed;
};

template <typename Ctx, size_t N, void (*Init)(Ctx*), void (*Update)(Ctx*, const void*, size_t),
          void (*Final)(Ctx*, uint8_t*), int (*Get)(const Ctx*, char*, size_t),
          int (*Set)(Ctx*, const char*), void (*Sum)(const void*, size_t, uint8_t*)>
result run_plain(const std::vector<uint8_t>& d, size_t split) {
  result r;
  uint8_t out[N];
  Sum(d.data(), d.size(), out);
  r.oneshot = hex(out, N);

  Ctx a;
  Init(&a);
  feed_uneven(d.data(), d.size(), [&](const uint8_t* p, size_t k) { Update(&a, p, k); });
  Final(&a, out);
  r.pieces = hex(out, N);

  Ctx b;
  Init(&b);
  feed_uneven(d.data(), split, [&](const uint8_t* p, size_t k) { Update(&b, p, k); });
  char text[PL_DIGEST_CTX_STR_MAX];
  EXPECT_EQ(Get(&b, text, sizeof text), 0);
  Ctx c;
  std::memset(&c, 0xA5, sizeof c);  // a fresh context holds whatever the stack held
  EXPECT_EQ(Set(&c, text), 0);
  Update(&c, d.data() + split, d.size() - split);
  Final(&c, out);
  r.resumed = hex(out, N);
  return r;
}

result run_xxh3(const std::vector<uint8_t>& d, size_t split) {
  result r;
  uint8_t out[16];
  pl_xxh3_128_sum(d.data(), d.size(), out);
  r.oneshot = hex(out, 16);

  pl_xxh3_128_ctx* a = pl_xxh3_128_new();
  feed_uneven(d.data(), d.size(), [&](const uint8_t* p, size_t k) { pl_xxh3_128_update(a, p, k); });
  EXPECT_EQ(pl_xxh3_128_final(a, out), 0);
  r.pieces = hex(out, 16);
  pl_xxh3_128_free(a);

  pl_xxh3_128_ctx* b = pl_xxh3_128_new();
  feed_uneven(d.data(), split, [&](const uint8_t* p, size_t k) { pl_xxh3_128_update(b, p, k); });
  char text[PL_XXH3_CTX_STR_MAX];
  EXPECT_EQ(pl_xxh3_128_get_ctx(b, text, sizeof text), 0);
  pl_xxh3_128_free(b);
  pl_xxh3_128_ctx* c = pl_xxh3_128_new();
  EXPECT_EQ(pl_xxh3_128_set_ctx(c, text), 0);
  pl_xxh3_128_update(c, d.data() + split, d.size() - split);
  EXPECT_EQ(pl_xxh3_128_final(c, out), 0);
  r.resumed = hex(out, 16);
  pl_xxh3_128_free(c);
  return r;
}

struct algo {
  const char* name;
  std::vector<std::string> tool;  // the program and its options; the files follow
  result (*run)(const std::vector<uint8_t>&, size_t);
};

const algo kAlgos[] = {
    {"md5",
     {"md5sum"},
     run_plain<pl_md5_ctx, 16, pl_md5_init, pl_md5_update, pl_md5_final, pl_md5_get_ctx,
               pl_md5_set_ctx, pl_md5_sum>},
    {"sha1",
     {"sha1sum"},
     run_plain<pl_sha1_ctx, 20, pl_sha1_init, pl_sha1_update, pl_sha1_final, pl_sha1_get_ctx,
               pl_sha1_set_ctx, pl_sha1_sum>},
    {"sha256",
     {"sha256sum"},
     run_plain<pl_sha256_ctx, 32, pl_sha256_init, pl_sha256_update, pl_sha256_final,
               pl_sha256_get_ctx, pl_sha256_set_ctx, pl_sha256_sum>},
    {"sha512",
     {"sha512sum"},
     run_plain<pl_sha512_ctx, 64, pl_sha512_init, pl_sha512_update, pl_sha512_final,
               pl_sha512_get_ctx, pl_sha512_set_ctx, pl_sha512_sum>},
    {"sm3",
     {"openssl", "dgst", "-sm3", "-r"},
     run_plain<pl_sm3_ctx, 32, pl_sm3_init, pl_sm3_update, pl_sm3_final, pl_sm3_get_ctx,
               pl_sm3_set_ctx, pl_sm3_sum>},
    {"xxh3", {"xxhsum", "-H2"}, run_xxh3},
};

TEST(DigestTools, AwkwardLengthsOneShotPiecesAndResumed) {
  std::mt19937 rng(2024);
  const size_t lengths[] = {0,   1,   3,    55,   56,   57,   63,    64,     65,  100,
                            111, 112, 113,  127,  128,  129,  239,   240,    241, 255,
                            256, 257, 1023, 1024, 1025, 4097, 65537, 1048583};
  std::vector<std::vector<uint8_t>> inputs;
  qv_test::temp_dir d;
  std::vector<std::string> paths;
  for (size_t len : lengths) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string path = d.sub("in" + std::to_string(len));
    ASSERT_TRUE(qv_test::write_file(path, std::string(data.begin(), data.end())));
    inputs.push_back(std::move(data));
    paths.push_back(path);
  }
  for (const algo& a : kAlgos) {
    // One run of the tool over every file; one output line per file, in order.
    std::vector<std::string> args = a.tool;
    args.insert(args.end(), paths.begin(), paths.end());
    std::vector<std::string> want = tool_digests(args);
    ASSERT_EQ(want.size(), inputs.size()) << a.tool[0];
    for (size_t k = 0; k < inputs.size(); ++k) {
      const size_t len = inputs[k].size();
      SCOPED_TRACE(std::string(a.name) + " len=" + std::to_string(len));
      // Resume points: after 100 bytes (or at the middle for short inputs) and near the end.
      for (size_t split : {len > 100 ? size_t{100} : len / 2, len - std::min(len, size_t{3})}) {
        result r = a.run(inputs[k], split);
        EXPECT_EQ(r.oneshot, want[k]);
        EXPECT_EQ(r.pieces, want[k]);
        EXPECT_EQ(r.resumed, want[k]) << "resumed at " << split;
      }
    }
  }
}

TEST(DigestTools, ShaExtensionBlocksMatchPortable) {
  if (!pl_hash::sha_hw_available()) GTEST_SKIP() << "processor without SHA extensions";
  std::mt19937 rng(99);
  std::vector<uint8_t> data(64 * 37);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t blocks : {1u, 2u, 37u}) {
    SCOPED_TRACE(blocks);
    uint32_t s1a[5], s1b[5], s2a[8], s2b[8];
    for (auto* s : {s1a, s1b})
      for (int i = 0; i < 5; ++i) s[i] = 0x01020304u * (i + 1) + static_cast<uint32_t>(blocks);
    for (auto* s : {s2a, s2b})
      for (int i = 0; i < 8; ++i) s[i] = 0x9e3779b9u * (i + 3) + static_cast<uint32_t>(blocks);
    pl_hash::sha1_blocks_portable(s1a, data.data(), blocks);
    pl_hash::sha1_blocks_hw(s1b, data.data(), blocks);
    pl_hash::sha256_blocks_portable(s2a, data.data(), blocks);
    pl_hash::sha256_blocks_hw(s2b, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(s1a, s1b, sizeof s1a));
    EXPECT_EQ(0, std::memcmp(s2a, s2b, sizeof s2a));
  }
}

TEST(DigestTools, Sha512BlockFormsMatchPortable) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool bmi2 = __builtin_cpu_supports("bmi2");
  const bool avx2 = bmi2 && __builtin_cpu_supports("avx2");
  if (!bmi2) GTEST_SKIP() << "processor without BMI2";
  std::mt19937 rng(98);
  std::vector<uint8_t> data(128 * 19);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t blocks : {1u, 2u, 19u}) {
    SCOPED_TRACE(blocks);
    uint64_t want[8], got[8];
    for (int i = 0; i < 8; ++i) want[i] = 0x9e3779b97f4a7c15ull * (i + 1) + blocks;
    std::memcpy(got, want, sizeof got);
    pl_hash::sha512_blocks_portable(want, data.data(), blocks);
    pl_hash::sha512_blocks_bmi2(got, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(want, got, sizeof got));
    if (avx2) {
      for (int i = 0; i < 8; ++i) got[i] = 0x9e3779b97f4a7c15ull * (i + 1) + blocks;
      pl_hash::sha512_blocks_avx2(got, data.data(), blocks);
      EXPECT_EQ(0, std::memcmp(want, got, sizeof got));
    }
  }
#else
  GTEST_SKIP() << "no other forms on this architecture";
#endif
}

}  // namespace
