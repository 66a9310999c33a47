#include "libssl/ssl_rsa.h"

#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <string>
#include <vector>

#include "libssl/internal/ssl_compat.h"
#include "libssl/internal/ssl_int.h"
#include "support/fs_fixture.h"

namespace {

using bytes = std::vector<unsigned char>;
using qv_test::run_capture;

// One 2048-bit key made by the outside tool, loaded by the library, for the whole program.
class RsaPkcs1 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv_test::temp_dir();
    key_ = dir_->sub("key.pem");
    pub_ = dir_->sub("pub.pem");
    int st = -1;
    (void)run_capture({"openssl", "genrsa", "-out", key_, "2048"}, &st);
    ASSERT_EQ(0, st);
    (void)run_capture({"openssl", "rsa", "-in", key_, "-pubout", "-out", pub_}, &st);
    ASSERT_EQ(0, st);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    mbedtls_pk_init(&pk_);
    ASSERT_EQ(0, ssl_seed(&drbg_, &entropy_, "test"));
    ASSERT_EQ(0, qv_tls::pk_parse_keyfile(&pk_, key_.c_str(), &drbg_));
  }
  static void TearDownTestSuite() {
    mbedtls_pk_free(&pk_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
    delete dir_;
    dir_ = nullptr;
  }
  static mbedtls_rsa_context* rsa() { return mbedtls_pk_rsa(pk_); }
  static size_t k() { return mbedtls_rsa_get_len(rsa()); }

  // Runs "openssl <args> -in <file of in>"; its output, or "!" when it failed.
  static bytes tool(std::vector<std::string> args, const bytes& in) {
    const std::string path = dir_->sub("in.bin");
    EXPECT_TRUE(qv_test::write_file(path, std::string(in.begin(), in.end())));
    args.insert(args.begin(), "openssl");
    args.insert(args.end(), {"-in", path});
    int st = -1;
    const std::string out = run_capture(args, &st);
    return st == 0 ? bytes(out.begin(), out.end()) : bytes{'!'};
  }

  using op_fn = int (*)(mbedtls_rsa_context*, unsigned char*, size_t*, const unsigned char*,
                        size_t);
  // Runs op on in with room bytes of output: its result and the output cut to *out_size.
  static int run(op_fn op, const bytes& in, bytes* out, size_t room = 512) {
    out->assign(room, 0);
    size_t n = room;
    const int r = op(rsa(), out->data(), &n, in.data(), in.size());
    out->resize(r == 0 ? n : 0);
    return r;
  }

  // The raw key operation on a hand-made block.
  static bytes raw(const bytes& block, bool priv) {
    bytes out(k());
    const int r =
        priv ? mbedtls_rsa_private(rsa(), mbedtls_ctr_drbg_random, &drbg_, block.data(), out.data())
             : mbedtls_rsa_public(rsa(), block.data(), out.data());
    EXPECT_EQ(0, r);
    return out;
  }

  // 0x00, type, pad bytes of fill, 0x00, data of the remaining length.
  static bytes block(unsigned char type, size_t pad, unsigned char fill) {
    bytes b(k(), 0x5A);
    b[0] = 0;
    b[1] = type;
    for (size_t i = 0; i < pad; i++) b[2 + i] = fill;
    b[2 + pad] = 0;
    return b;
  }

  static qv_test::temp_dir* dir_;
  static std::string key_, pub_;
  static mbedtls_entropy_context entropy_;
  static mbedtls_ctr_drbg_context drbg_;
  static mbedtls_pk_context pk_;
};
qv_test::temp_dir* RsaPkcs1::dir_ = nullptr;
std::string RsaPkcs1::key_, RsaPkcs1::pub_;
mbedtls_entropy_context RsaPkcs1::entropy_;
mbedtls_ctr_drbg_context RsaPkcs1::drbg_;
mbedtls_pk_context RsaPkcs1::pk_;

// Each direction of each operation against the tool, at the shortest, a middle and the longest
// data a 2048-bit key takes.
TEST_F(RsaPkcs1, AgreesWithTheToolBothWays) {
  for (size_t len : {size_t{1}, size_t{64}, size_t{100}, k() - 11}) {
    SCOPED_TRACE(len);
    bytes data(len);
    for (size_t i = 0; i < len; i++) data[i] = static_cast<unsigned char>(i * 7);
    bytes out;

    ASSERT_EQ(0, run(rsa_pkcs1_public_encrypt, data, &out));
    EXPECT_EQ(k(), out.size());
    EXPECT_EQ(data, tool({"pkeyutl", "-decrypt", "-inkey", key_}, out));

    ASSERT_EQ(0, run(rsa_pkcs1_private_decrypt,
                     tool({"pkeyutl", "-encrypt", "-pubin", "-inkey", pub_}, data), &out));
    EXPECT_EQ(data, out);

    // Type 1 blocks are deterministic: ours is the tool's raw signature, byte for byte. The
    // tool's pkeyutl signs at most 64 bytes of raw data (a digest's length); its older rsautl
    // signs up to k - 11.
    const bytes sig = tool({len <= 64 ? "pkeyutl" : "rsautl", "-sign", "-inkey", key_}, data);
    ASSERT_EQ(0, run(rsa_pkcs1_private_encrypt, data, &out));
    EXPECT_EQ(sig, out);
    EXPECT_EQ(data, tool({"pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub_}, out));

    ASSERT_EQ(0, run(rsa_pkcs1_public_decrypt, sig, &out));
    EXPECT_EQ(data, out);
  }
}

TEST_F(RsaPkcs1, LengthsAndBlockFormsAreChecked) {
  const bytes longest(k() - 11, 1), too_long(k() - 10, 1);
  bytes sig, enc, out;
  ASSERT_EQ(0, run(rsa_pkcs1_private_encrypt, longest, &sig));
  ASSERT_EQ(0, run(rsa_pkcs1_public_encrypt, longest, &enc));
  bytes short_in = sig;
  short_in.pop_back();
  struct row {
    const char* what;
    op_fn op;
    bytes in;
    size_t room;
    bool minus_one;  // -1 rather than a library error
  } rows[] = {
      {"public encrypt, data too long", rsa_pkcs1_public_encrypt, too_long, 512, true},
      {"private encrypt, data too long", rsa_pkcs1_private_encrypt, too_long, 512, true},
      {"public encrypt, out smaller than k", rsa_pkcs1_public_encrypt, longest, k() - 1, true},
      {"private encrypt, out smaller than k", rsa_pkcs1_private_encrypt, longest, k() - 1, true},
      {"public decrypt, short block", rsa_pkcs1_public_decrypt, short_in, 512, true},
      {"private decrypt, short block", rsa_pkcs1_private_decrypt, short_in, 512, true},
      {"public decrypt of a type 2 block", rsa_pkcs1_public_decrypt, enc, 512, true},
      {"private decrypt of a type 1 block", rsa_pkcs1_private_decrypt, sig, 512, false},
      {"public decrypt, data larger than out", rsa_pkcs1_public_decrypt, sig, k() - 12, true},
      {"private decrypt, data larger than out", rsa_pkcs1_private_decrypt, enc, k() - 12, false},
      {"public decrypt, 7 padding bytes", rsa_pkcs1_public_decrypt, raw(block(1, 7, 0xFF), true),
       512, true},
      {"public decrypt, a padding byte not 0xFF", rsa_pkcs1_public_decrypt,
       raw(
           [] {
             bytes b = block(1, 9, 0xFF);
             b[5] = 0xFE;
             return b;
           }(),
           true),
       512, true},
      {"private decrypt, 7 padding bytes", rsa_pkcs1_private_decrypt, raw(block(2, 7, 0x33), false),
       512, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const int rc = run(r.op, r.in, &out, r.room);
    if (r.minus_one) {
      EXPECT_EQ(-1, rc);
    } else {
      EXPECT_LT(rc, -1);
    }
  }
  // Eight padding bytes are enough.
  ASSERT_EQ(0, run(rsa_pkcs1_public_decrypt, raw(block(1, 8, 0xFF), true), &out));
  EXPECT_EQ(k() - 11, out.size());
  ASSERT_EQ(0, run(rsa_pkcs1_private_decrypt, raw(block(2, 8, 0x33), false), &out));
  EXPECT_EQ(bytes(k() - 11, 0x5A), out);
}

}  // namespace
