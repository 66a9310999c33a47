#include "libcrypt/crypt_bs2.h"

#include <dirent.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "libcrypt/internal/crypt_aes.h"
#include "libcrypt/internal/crypt_bs_test_hooks.h"
#include "libpal/env/malloc.h"
#include "libpal/env/tid_name.h"
#include "libpal/os/os_host.h"
#include "libpal/string/str_vec.h"
#include "support/fs_fixture.h"
#include "support/log_capture.h"
#include "support/time_bound.h"
#include "support/wait_until.h"

namespace {

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out(h.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Reproducible pseudo-random bytes (splitmix64: fast enough for 128 MiB).
std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (size_t j = 0; j < 8 && i + j < n; ++j) v[i + j] = static_cast<uint8_t>(z >> (8 * j));
  }
  return v;
}

// Every block step this processor can run: the hardware one (where there is one) and mbed TLS.
std::vector<aes_impl> usable_steps() {
  std::vector<aes_impl> v;
  for (aes_impl i : {AES_IMPL_MBEDTLS, AES_IMPL_AESNI, AES_IMPL_POWER, AES_IMPL_VAES})
    if (aes_impl_usable(i)) v.push_back(i);
  return v;
}

// Sets the step for the scope, then goes back to the best one.
struct forced_step {
  explicit forced_step(aes_impl i) { EXPECT_EQ(aes_impl_force(i), 0); }
  ~forced_step() { (void)aes_impl_force(-1); }
};

struct key_block_owner {
  aes_key_block* kb = static_cast<aes_key_block*>(os_malloc0_align(sizeof(aes_key_block), 16));
  ~key_block_owner() {
    aes_key_block_clear(kb);
    os_free_align(kb);
  }
};

struct ctx_owner {
  cipher_bs_ctx* c;
  explicit ctx_owner(cipher_bs_ctx* ctx) : c(ctx) {}
  ~ctx_owner() { cipher_bs_free(c); }
};

// A context keyed with the first 32 bytes of key (the rest of the 64-byte buffer zero).
cipher_bs_ctx* keyed(const std::vector<uint8_t>& key, int32_t workers = 0) {
  cipher_bs_ctx* c = workers > 0 ? cipher_bs_open_workers("aes", workers) : cipher_bs_open("aes");
  if (c == nullptr) return nullptr;
  uint8_t buf[CIPHER_BS_KEY_BUF] = {};
  memcpy(buf, key.data(), std::min(key.size(), sizeof buf));
  EXPECT_EQ(cipher_bs_set_key(c, buf), 0);
  return c;
}

// IEEE 1619-2007 vectors 10 to 14: XTS-AES-256, Key1 and Key2 below, 512-byte data units holding
// the bytes 00..ff twice, data unit sequence numbers 0xff to 0xffffffffff.
const char* const kKey1 = "2718281828459045235360287471352662497757247093699959574966967627";
const char* const kKey2 = "3141592653589793238462643383279502884197169399375105820974944592";
struct kat {
  int vector;
  uint64_t unit;
  const char* ct;
};
const kat kVectors[] = {
    {10, 0xffULL,
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"
     "5d31e276f8fe4a8d66b317f9ac683f44680a86ac35adfc3345befecb4bb188fd"
     "5776926c49a3095eb108fd1098baec70aaa66999a72a82f27d848b21d4a741b0"
     "c5cd4d5fff9dac89aeba122961d03a757123e9870f8acf1000020887891429ca"
     "2a3e7a7d7df7b10355165c8b9a6d0a7de8b062c4500dc4cd120c0f7418dae3d0"
     "b5781c34803fa75421c790dfe1de1834f280d7667b327f6c8cd7557e12ac3a0f"
     "93ec05c52e0493ef31a12d3d9260f79a289d6a379bc70c50841473d1a8cc81ec"
     "583e9645e07b8d9670655ba5bbcfecc6dc3966380ad8fecb17b6ba02469a020a"
     "84e18e8f84252070c13e9f1f289be54fbc481457778f616015e1327a02b140f1"
     "505eb309326d68378f8374595c849d84f4c333ec4423885143cb47bd71c5edae"
     "9be69a2ffeceb1bec9de244fbe15992b11b77c040f12bd8f6a975a44a0f90c29"
     "a9abc3d4d893927284c58754cce294529f8614dcd2aba991925fedc4ae74ffac"
     "6e333b93eb4aff0479da9a410e4450e0dd7ae4c6e2910900575da401fc07059f"
     "645e8b7e9bfdef33943054ff84011493c27b3429eaedb4ed5376441a77ed4385"
     "1ad77f16f541dfd269d50d6a5f14fb0aab1cbb4c1550be97f7ab4066193c4caa"
     "773dad38014bd2092fa755c824bb5e54c4f36ffda9fcea70b9c6e693e148c151"},
    {11, 0xffffULL,
     "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11"
     "e1d0225438e093242d6db274fde801d4cae06f2092c728b2478559df58e837c2"
     "469ee4a4fa794e4bbc7f39bc026e3cb72c33b0888f25b4acf56a2a9804f1ce6d"
     "3d6e1dc6ca181d4b546179d55544aa7760c40d06741539c7e3cd9d2f6650b201"
     "3fd0eeb8c2b8e3d8d240ccae2d4c98320a7442e1c8d75a42d6e6cfa4c2eca179"
     "8d158c7aecdf82490f24bb9b38e108bcda12c3faf9a21141c3613b58367f922a"
     "aa26cd22f23d708dae699ad7cb40a8ad0b6e2784973dcb605684c08b8d6998c6"
     "9aac049921871ebb65301a4619ca80ecb485a31d744223ce8ddc2394828d6a80"
     "470c092f5ba413c3378fa6054255c6f9df4495862bbb3287681f931b687c888a"
     "bf844dfc8fc28331e579928cd12bd2390ae123cf03818d14dedde5c0c24c8ab0"
     "18bfca75ca096f2d531f3d1619e785f1ada437cab92e980558b3dce1474afb75"
     "bfedbf8ff54cb2618e0244c9ac0d3c66fb51598cd2db11f9be39791abe447c63"
     "094f7c453b7ff87cb5bb36b7c79efb0872d17058b83b15ab0866ad8a58656c5a"
     "7e20dbdf308b2461d97c0ec0024a2715055249cf3b478ddd4740de654f75ca68"
     "6e0d7345c69ed50cdc2a8b332b1f8824108ac937eb050585608ee734097fc090"
     "54fbff89eeaeea791f4a7ab1f9868294a4f9e27b42af8100cb9d59cef9645803"},
    {12, 0xffffffULL,
     "e387aaa58ba483afa7e8eb469778317ecf4cf573aa9d4eac23f2cdf914e4e200"
     "a8b490e42ee646802dc6ee2b471b278195d60918ececb44bf79966f83faba049"
     "9298ebc699c0c8634715a320bb4f075d622e74c8c932004f25b41e361025b5a8"
     "7815391f6108fc4afa6a05d9303c6ba68a128a55705d415985832fdeaae6c8e1"
     "9110e84d1b1f199a2692119edc96132658f09da7c623efcec712537a3d94c0bf"
     "5d7e352ec94ae5797fdb377dc1551150721adf15bd26a8efc2fcaad56881fa9e"
     "62462c28f30ae1ceaca93c345cf243b73f542e2074a705bd2643bb9f7cc79bb6"
     "e7091ea6e232df0f9ad0d6cf502327876d82207abf2115cdacf6d5a48f6c1879"
     "a65b115f0f8b3cb3c59d15dd8c769bc014795a1837f3901b5845eb491adfefe0"
     "97b1fa30a12fc1f65ba22905031539971a10f2f36c321bb51331cdefb39e3964"
     "c7ef079994f5b69b2edd83a71ef549971ee93f44eac3938fcdd61d01fa71799d"
     "a3a8091c4c48aa9ed263ff0749df95d44fef6a0bb578ec69456aa5408ae32c7a"
     "f08ad7ba8921287e3bbee31b767be06a0e705c864a769137df28292283ea81a2"
     "480241b44d9921cdbec1bc28dc1fda114bd8e5217ac9d8ebafa720e9da4f9ace"
     "231cc949e5b96fe76ffc21063fddc83a6b8679c00d35e09576a875305bed5f36"
     "ed242c8900dd1fa965bc950dfce09b132263a1eef52dd6888c309f5a7d712826"},
    {13, 0xffffffffULL,
     "bf53d2dade78e822a4d949a9bc6766b01b06a8ef70d26748c6a7fc36d80ae4c5"
     "520f7c4ab0ac8544424fa405162fef5a6b7f229498063618d39f0003cb5fb8d1"
     "c86b643497da1ff945c8d3bedeca4f479702a7a735f043ddb1d6aaade3c4a0ac"
     "7ca7f3fa5279bef56f82cd7a2f38672e824814e10700300a055e1630b8f1cb0e"
     "919f5e942010a416e2bf48cb46993d3cb6a51c19bacf864785a00bc2ecff15d3"
     "50875b246ed53e68be6f55bd7e05cfc2b2ed6432198a6444b6d8c247fab941f5"
     "69768b5c429366f1d3f00f0345b96123d56204c01c63b22ce78baf116e525ed9"
     "0fdea39fa469494d3866c31e05f295ff21fea8d4e6e13d67e47ce722e9698a1c"
     "1048d68ebcde76b86fcf976eab8aa9790268b7068e017a8b9b749409514f1053"
     "027fd16c3786ea1bac5f15cb79711ee2abe82f5cf8b13ae73030ef5b9e4457e7"
     "5d1304f988d62dd6fc4b94ed38ba831da4b7634971b6cd8ec325d9c61c00f1df"
     "73627ed3745a5e8489f3a95c69639c32cd6e1d537a85f75cc844726e8a72fc00"
     "77ad22000f1d5078f6b866318c668f1ad03d5a5fced5219f2eabbd0aa5c0f460"
     "d183f04404a0d6f469558e81fab24a167905ab4c7878502ad3e38fdbe62a4155"
     "6cec37325759533ce8f25f367c87bb5578d667ae93f9e2fd99bcbc5f2fbba88c"
     "f6516139420fcff3b7361d86322c4bd84c82f335abb152c4a93411373aaa8220"},
    {14, 0xffffffffffULL,
     "64497e5a831e4a932c09be3e5393376daa599548b816031d224bbf50a818ed23"
     "50eae7e96087c8a0db51ad290bd00c1ac1620857635bf246c176ab463be30b80"
     "8da548081ac847b158e1264be25bb0910bbc92647108089415d45fab1b3d2604"
     "e8a8eff1ae4020cfa39936b66827b23f371b92200be90251e6d73c5f86de5fd4"
     "a950781933d79a28272b782a2ec313efdfcc0628f43d744c2dc2ff3dcb66999b"
     "50c7ca895b0c64791eeaa5f29499fb1c026f84ce5b5c72ba1083cddb5ce45434"
     "631665c333b60b11593fb253c5179a2c8db813782a004856a1653011e93fb6d8"
     "76c18366dd8683f53412c0c180f9c848592d593f8609ca736317d356e13e2bff"
     "3a9f59cd9aeb19cd482593d8c46128bb32423b37a9adfb482b99453fbe25a41b"
     "f6feb4aa0bef5ed24bf73c762978025482c13115e4015aac992e5613a3b5c2f6"
     "85b84795cb6e9b2656d8c88157e52c42f978d8634c43d06fea928f2822e465aa"
     "6576e9bf419384506cc3ce3c54ac1a6f67dc66f3b30191e698380bc999b05abc"
     "e19dc0c6dcc2dd001ec535ba18deb2df1a101023108318c75dc98611a09dc48a"
     "0acdec676fabdf222f07e026f059b672b56e5cbc8e1d21bbd867dd9272120546"
     "81d70ea737134cdfce93b6f82ae22423274e58a0821cc5502e2d0ab4585e94de"
     "6975be5e0b4efce51cd3e70c25a1fbbbd609d273ad5b0d59631c531f6a0a57b9"},
};

TEST(XtsKnownAnswer, IeeeVectorsThroughEveryBlockStep) {
  const std::vector<aes_impl> steps = usable_steps();
  ASSERT_GE(steps.size(), 1u);
#if defined(__x86_64__) || defined(__powerpc64__)
  // Both hardware targets have a hardware step (the ppc64le suite runs on an emulated POWER9).
  EXPECT_GE(steps.size(), 2u) << "no hardware AES step detected";
#endif
  std::vector<uint8_t> pt(512);
  for (size_t i = 0; i < pt.size(); ++i) pt[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> k1 = unhex(kKey1);
  const std::vector<uint8_t> k2 = unhex(kKey2);
  for (aes_impl step : steps) {
    SCOPED_TRACE(aes_impl_name(step));
    forced_step f(step);
    key_block_owner data, tweak;
    ASSERT_EQ(aes_key_block_set(data.kb, k1.data()), 0);
    ASSERT_EQ(aes_key_block_set(tweak.kb, k2.data()), 0);
    EXPECT_EQ(data.kb->impl, step);
    for (const kat& v : kVectors) {
      SCOPED_TRACE(v.vector);
      std::vector<uint8_t> buf = pt;
      cipher_xts_encrypt(buf.data(), 512, v.unit, 0, data.kb, tweak.kb, CIPHER_KIND_AES);
      EXPECT_EQ(hex(buf.data(), buf.size()), v.ct);
      cipher_xts_decrypt(buf.data(), 512, v.unit, 0, data.kb, tweak.kb, CIPHER_KIND_AES);
      EXPECT_EQ(buf, pt);
      // In two pieces: the second starts at block 11 of the unit (a group of eight blocks and a
      // remainder on both sides of the cut).
      buf = pt;
      cipher_xts_encrypt(buf.data(), 11 * 16, v.unit, 0, data.kb, tweak.kb, CIPHER_KIND_AES);
      cipher_xts_encrypt(buf.data() + 11 * 16, 512 - 11 * 16, v.unit, 11, data.kb, tweak.kb,
                         CIPHER_KIND_AES);
      EXPECT_EQ(hex(buf.data(), buf.size()), v.ct);
    }
  }
}

// Every step gives the bytes of the mbed TLS step over whole and partial units: a buffer that
// starts at block 5 of a unit and ends inside a later one.
TEST(XtsKnownAnswer, EveryStepAgreesOnPartialAndWholeUnits) {
  const std::vector<uint8_t> key = random_bytes(32, 21);
  const std::vector<uint8_t> plain = random_bytes(16 * (27 + 32 * 9 + 13), 22);
  std::vector<uint8_t> ref;
  for (aes_impl step : usable_steps()) {
    SCOPED_TRACE(aes_impl_name(step));
    forced_step f(step);
    key_block_owner kb;
    ASSERT_EQ(aes_key_block_set(kb.kb, key.data()), 0);
    std::vector<uint8_t> buf = plain;
    cipher_xts_encrypt(buf.data(), static_cast<int64_t>(buf.size()), 77, 5, kb.kb, kb.kb,
                       CIPHER_KIND_AES);
    if (ref.empty()) ref = buf;  // the mbed TLS step comes first
    EXPECT_TRUE(buf == ref);
    cipher_xts_decrypt(buf.data(), static_cast<int64_t>(buf.size()), 77, 5, kb.kb, kb.kb,
                       CIPHER_KIND_AES);
    EXPECT_TRUE(buf == plain);
  }
}

// The volume's ciphertext is checked by an independent implementation: python's cryptography
// package decrypts every 512-byte unit with the key K||K and the tweak struct.pack('<QQ', unit, 0),
// where unit is the unit's absolute device offset / 512. (It refuses to encrypt with equal halves,
// so the direction is ours to it.)
std::string python_decrypt(const qv_test::temp_dir& dir, const std::vector<uint8_t>& key256,
                           int64_t offset, const std::vector<uint8_t>& ct) {
  const std::string in = dir.sub("ct.bin");
  const std::string out = dir.sub("pt.bin");
  EXPECT_TRUE(qv_test::write_file(in, std::string(ct.begin(), ct.end())));
  const char* script =
      "import struct, sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "k = bytes.fromhex(sys.argv[1]); unit = int(sys.argv[2]) // 512\n"
      "data = open(sys.argv[3], 'rb').read(); res = b''\n"
      "for i in range(0, len(data), 512):\n"
      "    d = Cipher(algorithms.AES(k + k), modes.XTS(struct.pack('<QQ', unit + i // 512, 0)))"
      ".decryptor()\n"
      "    res += d.update(data[i:i + 512]) + d.finalize()\n"
      "open(sys.argv[4], 'wb').write(res)\n";
  int status = -1;
  (void)qv_test::run_capture({"/usr/bin/python3", "-c", script, hex(key256.data(), 32),
                              std::to_string(offset), in, out},
                             &status);
  EXPECT_EQ(status, 0);
  return qv_test::read_file(out);
}

TEST(SectorCipher, IndependentDecryptionOfWhatWeWrote) {
  qv_test::temp_dir dir;
  struct tcase {
    const char* what;
    size_t key_len;  // bytes given; the rest of the 32 are zero
    int64_t offset;
    size_t len;
  };
  const tcase cases[] = {
      {"one unit at 0", 32, 0, 512},
      {"64 KiB at 1 MiB (calling thread)", 32, 1 << 20, 0x10000},
      {"pool split, unit numbers past 2^32", 32, int64_t{0x3ffffffff} * 512, 0x30200},
      {"16-byte key, zero-padded", 16, 4096, 0x2000},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> key = random_bytes(c.key_len, 7);
    ctx_owner ctx(keyed(key));
    ASSERT_NE(ctx.c, nullptr);
    const std::vector<uint8_t> plain = random_bytes(c.len, 11);
    std::vector<uint8_t> buf = plain;
    cipher_bs_encrypt(ctx.c, c.offset, buf.data(), static_cast<int64_t>(buf.size()));
    EXPECT_NE(buf, plain);
    key.resize(32, 0);
    const std::string back = python_decrypt(dir, key, c.offset, buf);
    EXPECT_TRUE(back == std::string(plain.begin(), plain.end()));
    cipher_bs_decrypt(ctx.c, c.offset, buf.data(), static_cast<int64_t>(buf.size()));
    EXPECT_EQ(buf, plain);
  }
}

TEST(SectorCipher, PoolSplitGivesTheBytesOfOneThread) {
  const std::vector<uint8_t> key = random_bytes(32, 3);
  const int64_t offset = 3 << 20;
  struct tcase {
    int32_t workers;  // 0: one per processor
    size_t len;
  };
  const tcase cases[] = {{0, 0x10000},      {0, 0x10200},       {3, 0x10200}, {3, 0x20000},
                         {5, 0x20000 + 7}, {0, size_t{128} << 20}};
  for (const tcase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes, workers " << c.workers);
    ctx_owner ctx(keyed(key, c.workers));
    ASSERT_NE(ctx.c, nullptr);
    const std::vector<uint8_t> plain = random_bytes(c.len, 5);
    std::vector<uint8_t> one = plain;
    cipher_xts_encrypt(one.data(), static_cast<int64_t>(one.size()),
                       static_cast<uint64_t>(offset) / 512, 0, ctx.c->keys, ctx.c->keys,
                       ctx.c->kind);
    std::vector<uint8_t> pooled = plain;
    cipher_bs_encrypt(ctx.c, offset, pooled.data(), static_cast<int64_t>(pooled.size()));
    EXPECT_TRUE(one == pooled);
    if (c.len <= 0x20000 + 7) {
      cipher_bs_decrypt(ctx.c, offset, pooled.data(), static_cast<int64_t>(pooled.size()));
      EXPECT_TRUE(pooled == plain);
    }
  }
}

TEST(SectorCipher, SlicesAreWholeUnitsAndTheLastTakesTheRest) {
  const std::vector<uint8_t> key = random_bytes(32, 3);
  ctx_owner ctx(keyed(key, 3));
  ASSERT_NE(ctx.c, nullptr);
  std::vector<uint8_t> buf(0x20000 + 100);
  cipher_bs_encrypt(ctx.c, 1 << 20, buf.data(), static_cast<int64_t>(buf.size()));
  const int64_t lens[] = {85 * 512, 85 * 512, 86 * 512 + 100};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ctx.c->tasks[i].len, lens[i]);
    EXPECT_EQ(ctx.c->tasks[i].offset, (1 << 20) + i * 85 * 512);
  }
  // The 100 bytes past the last whole block stay as they were.
  for (size_t i = 0x20000 + 96; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0);
}

TEST(SectorCipher, UnitNumberIsTheDeviceOffsetOver512) {
  const std::vector<uint8_t> key = random_bytes(32, 9);
  ctx_owner ctx(keyed(key));
  ASSERT_NE(ctx.c, nullptr);
  const std::vector<uint8_t> plain = random_bytes(1024, 1);
  std::vector<uint8_t> at_1m = plain;
  cipher_bs_encrypt(ctx.c, 1 << 20, at_1m.data(), 1024);
  std::vector<uint8_t> unit_2048 = plain;
  cipher_xts_encrypt(unit_2048.data(), 1024, 2048, 0, ctx.c->keys, ctx.c->keys, ctx.c->kind);
  EXPECT_EQ(at_1m, unit_2048);
  // The second unit of the buffer is unit 2049 however the buffer was cut.
  std::vector<uint8_t> second(plain.begin() + 512, plain.end());
  cipher_bs_encrypt(ctx.c, (1 << 20) + 512, second.data(), 512);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), at_1m.begin() + 512));
  std::vector<uint8_t> elsewhere = plain;
  cipher_bs_encrypt(ctx.c, 0, elsewhere.data(), 1024);
  EXPECT_NE(elsewhere, at_1m);
}

TEST(SectorCipher, EncryptToLeavesTheSourceAndMatchesInPlace) {
  const std::vector<uint8_t> key = random_bytes(32, 4);
  ctx_owner ctx(keyed(key));
  ASSERT_NE(ctx.c, nullptr);
  for (size_t len : {size_t{512}, size_t{0x10000}, size_t{0x40000}, size_t{0x40000 + 5}}) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> plain = random_bytes(len, 2);
    std::vector<uint8_t> src = plain;
    std::vector<uint8_t> dst(len, 0xee);
    cipher_bs_encrypt_to(ctx.c, 8192, src.data(), dst.data(), static_cast<int64_t>(len));
    EXPECT_TRUE(src == plain);
    std::vector<uint8_t> in_place = plain;
    cipher_bs_encrypt(ctx.c, 8192, in_place.data(), static_cast<int64_t>(len));
    EXPECT_TRUE(dst == in_place);
  }
}

TEST(SectorCipher, KeyRule) {
  // A 16-byte key is that key followed by 16 zero bytes; bytes past 32 have no effect.
  std::vector<uint8_t> k16 = random_bytes(16, 8);
  std::vector<uint8_t> k32 = k16;
  k32.resize(32, 0);
  std::vector<uint8_t> k64a = random_bytes(64, 12);
  std::vector<uint8_t> k64b = k64a;
  k64b[40] ^= 1;
  auto encrypt_with = [](const std::vector<uint8_t>& key) {
    ctx_owner ctx(cipher_bs_open("aes"));
    uint8_t buf[CIPHER_BS_KEY_BUF] = {};
    memcpy(buf, key.data(), key.size());
    EXPECT_EQ(cipher_bs_set_key(ctx.c, buf), 0);
    // The key buffer is wiped once the schedules are set.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), sizeof buf), std::string(sizeof buf, '\0'));
    std::vector<uint8_t> data(4096, 0x5a);
    cipher_bs_encrypt(ctx.c, 0, data.data(), 4096);
    return data;
  };
  EXPECT_EQ(encrypt_with(k16), encrypt_with(k32));
  EXPECT_EQ(encrypt_with(k64a), encrypt_with(k64b));
  EXPECT_NE(encrypt_with(k64a), encrypt_with(k32));
}

TEST(SectorCipher, KeyTextAndWarning) {
  uint8_t key[CIPHER_BS_KEY_BUF];
  const std::string k32 = std::string(64, 'a');
  const std::string k16 = "00112233445566778899aabbccddeeff";
  struct tcase {
    std::string hex;
    int64_t want;
    bool warns;
  };
  const tcase cases[] = {
      {k32, 32, false},       {k16, 16, true},      {k32 + k32, 64, true},
      {"", -1, false},        {"abc", -1, false},   {"zz" + k16, -1, false},
      {k32 + k32 + "00", -1, false},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.hex);
    log_capture cap;
    EXPECT_EQ(cipher_bs_key_from_hex(c.hex.c_str(), key), c.want);
    EXPECT_EQ(log_capture::has("aes key of"), c.warns);
    // The key never reaches the log.
    if (!c.hex.empty()) {
      EXPECT_FALSE(log_capture::has(c.hex.substr(0, 16)));
    }
    if (c.want == 16) {
      EXPECT_EQ(hex(key, 32), k16 + std::string(32, '0'));
    }
    if (c.want < 0) {
      EXPECT_EQ(hex(key, 64), std::string(128, '0'));
    }
  }
  EXPECT_EQ(cipher_bs_key_from_hex(nullptr, key), -1);
}

TEST(SectorCipher, OnlyAes) {
  str_vector* v = cipher_bs_list();
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->top, 1);
  EXPECT_STREQ(v->items[0], "aes");
  str_vector_free(v);
  for (const char* bad : {"AES", "aes-xts", "", "des"}) EXPECT_EQ(cipher_bs_open(bad), nullptr) << bad;
  EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
}

}  // namespace

namespace {

// Threads of this process.
int count_threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

// Many contexts at once, used from several threads: the pooled calls of every context run on the
// one worker pool of the process (one worker per processor), and each call gets the bytes of
// the one-thread path.
TEST(SectorCipher, EveryContextSharesTheProcessPool) {
  const int cpus = os_cpu_count();
  const int threads_before = count_threads();
  constexpr int kContexts = 40;
  std::vector<std::unique_ptr<ctx_owner>> ctxs;
  for (int i = 0; i < kContexts; ++i) {
    ctxs.push_back(std::make_unique<ctx_owner>(keyed(random_bytes(32, 100 + i), i % 2 == 0 ? 0 : 3)));
    ASSERT_NE(ctxs.back()->c, nullptr);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (int i = t; i < kContexts; i += 4) {
        cipher_bs_ctx* c = ctxs[i]->c;
        const int64_t offset = int64_t{i} << 20;
        const std::vector<uint8_t> plain = random_bytes(0x40000 + 512 * i, i);
        std::vector<uint8_t> one = plain;
        cipher_xts_encrypt(one.data(), static_cast<int64_t>(one.size()),
                           static_cast<uint64_t>(offset) / 512, 0, c->keys, c->keys, c->kind);
        std::vector<uint8_t> pooled = plain;
        cipher_bs_encrypt(c, offset, pooled.data(), static_cast<int64_t>(pooled.size()));
        if (pooled != one) ++wrong;
        cipher_bs_decrypt(c, offset, pooled.data(), static_cast<int64_t>(pooled.size()));
        if (pooled != plain) ++wrong;
      }
    });
  }
  for (std::thread& u : users) u.join();
  EXPECT_EQ(wrong.load(), 0);
  // A joined thread may stay listed for a moment after its join returned (the user-mode
  // emulator ends its host thread after waking the joiner); a pool that grew past one worker
  // per processor stays over the bound.
  EXPECT_TRUE(qv_test::wait_until([&] { return count_threads() - threads_before <= cpus; }))
      << count_threads() - threads_before << " threads more than before, " << cpus << " processors";
  ctxs.clear();
  // Freeing the contexts leaves the pool to the next one.
  ctx_owner again(keyed(random_bytes(32, 1)));
  std::vector<uint8_t> buf = random_bytes(0x20000, 2), copy = buf;
  cipher_bs_encrypt(again.c, 0, buf.data(), static_cast<int64_t>(buf.size()));
  cipher_bs_decrypt(again.c, 0, buf.data(), static_cast<int64_t>(buf.size()));
  EXPECT_TRUE(buf == copy);
}

namespace {

// The pool workers that ran chunks of the pooled calls of RecordingEncrypt, by index.
std::mutex g_runners_mu;
std::set<int> g_runners;

// cipher_bs_encrypt_task, noting which pool worker runs it ("cipher_thread_pool_<i>_..." as the
// thread's label; the caller's thread is none of them).
void recording_encrypt_task(void* task) {
  char buf[256] = {};
  (void)os_thread_name_get(buf, sizeof buf);
  const std::string name(buf);
  const std::string prefix = "cipher_thread_pool_";
  if (name.rfind(prefix, 0) == 0) {
    const std::lock_guard g(g_runners_mu);
    g_runners.insert(std::atoi(name.c_str() + prefix.size()));
  }
  cipher_bs_encrypt_task(task);
}

}  // namespace

// A call cut into n slices posts the first n-1 to the pool's workers 0 to n-2 every time (the
// caller runs the last): the workers that ran the last call and still watch their queues get
// the next one, the others sleep instead of each being woken in turn. Only those workers ever
// run chunks, and every call gives the bytes of one thread.
TEST(SectorCipher, PooledCallsKeepEachSliceOnItsWorker) {
  const std::vector<uint8_t> key = random_bytes(32, 21);
  ctx_owner all(keyed(key));
  ASSERT_NE(all.c, nullptr);
  const int pool_workers = all.c->workers;
  if (pool_workers < 2) GTEST_SKIP() << "a pool of one worker has no choice";
  for (int32_t slices : {2, 3}) {
    SCOPED_TRACE(testing::Message() << slices << " slices");
    ctx_owner ctx(keyed(key, slices));
    ASSERT_NE(ctx.c, nullptr);
    {
      const std::lock_guard g(g_runners_mu);
      g_runners.clear();
    }
    const std::vector<uint8_t> plain = random_bytes(1 << 20, 22);
    for (int call = 0; call < 40; ++call) {
      const int64_t offset = int64_t{call} << 20;
      std::vector<uint8_t> one = plain;
      cipher_xts_encrypt(one.data(), static_cast<int64_t>(one.size()),
                         static_cast<uint64_t>(offset) / 512, 0, ctx.c->keys, ctx.c->keys,
                         ctx.c->kind);
      std::vector<uint8_t> pooled = plain;
      cipher_bs(ctx.c, offset, pooled.data(), static_cast<int64_t>(pooled.size()),
                recording_encrypt_task);
      ASSERT_TRUE(pooled == one) << "call " << call;
    }
    std::set<int> allowed;
    for (int i = 0; i + 1 < slices; ++i) allowed.insert(i % pool_workers);
    const std::lock_guard g(g_runners_mu);
    for (int w : g_runners) EXPECT_TRUE(allowed.count(w) == 1) << "worker " << w << " ran a chunk";
  }
}

// After a burst of pooled calls the workers watch their queues for a few microseconds and then
// sleep: the process takes next to no processor time while it is idle.
TEST(SectorCipher, IdlePoolSleeps) {
  ctx_owner ctx(keyed(random_bytes(32, 23)));
  ASSERT_NE(ctx.c, nullptr);
  std::vector<uint8_t> buf = random_bytes(1 << 20, 24);
  for (int call = 0; call < 64; ++call)
    cipher_bs_encrypt(ctx.c, int64_t{call} << 20, buf.data(), static_cast<int64_t>(buf.size()));
  const double cpu0 = qv_test::process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A worker spinning through the idle time alone would take 200 ms.
  EXPECT_LT(qv_test::process_cpu_ms() - cpu0, 40);
}

namespace {

// The body of PoolFollowsTheProcessorsItMayUse in its own process: its exit status.
[[noreturn]] void bound_to_two_processors() {
  cpu_set_t now;
  cpu_set_t two;
  CPU_ZERO(&two);
  if (sched_getaffinity(0, sizeof now, &now) != 0) _exit(2);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &now)) CPU_SET(cpu, &two);
  }
  if (CPU_COUNT(&two) != 2 || sched_setaffinity(0, sizeof two, &two) != 0) _exit(2);
  const int before = count_threads();
  cipher_bs_ctx* c = keyed(random_bytes(32, 6));
  if (c == nullptr || c->workers != 2 || count_threads() - before != 2) _exit(3);
  const std::vector<uint8_t> plain = random_bytes(0x40000 + 512, 7);
  std::vector<uint8_t> one = plain;
  std::vector<uint8_t> pooled = plain;
  cipher_xts_encrypt(one.data(), static_cast<int64_t>(one.size()), 8, 0, c->keys, c->keys,
                     c->kind);
  cipher_bs_encrypt(c, 4096, pooled.data(), static_cast<int64_t>(pooled.size()));
  const bool same = one == pooled && c->tasks[1].len == 0x20000 + 512;
  cipher_bs_free(c);
  _exit(same ? 0 : 4);
}

}  // namespace

// The pool and the slices of a call follow the processors the process may run on, not every
// processor of the machine: a process bound to two processors starts two workers and cuts a
// pooled call into two slices, and its calls still give the bytes of one thread. Run in a fresh
// process, since the pool is started once per process.
TEST(SectorCipherDeathTest, PoolFollowsTheProcessorsItMayUse) {
  cpu_set_t now;
  if (sched_getaffinity(0, sizeof now, &now) != 0 || CPU_COUNT(&now) < 2)
    GTEST_SKIP() << "this process may run on one processor only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(bound_to_two_processors(), testing::ExitedWithCode(0), "");
}
