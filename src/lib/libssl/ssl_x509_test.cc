#include "libssl/ssl_x509.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <sys/stat.h>

#include <string>

#include "support/fs_fixture.h"
#include "support/log_capture.h"

namespace {

using qv_test::read_file;
using qv_test::run_capture;

// One generated key and certificate for the whole program: key generation takes a while.
class X509Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qv_test::temp_dir();
    key_ = dir_->sub("qvsd.key");
    crt_ = dir_->sub("qvsd.crt");
    ASSERT_EQ(0, ssl_create_key_x509_file(key_.c_str(), crt_.c_str()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static qv_test::temp_dir* dir_;
  static std::string key_;
  static std::string crt_;
};
qv_test::temp_dir* X509Files::dir_ = nullptr;
std::string X509Files::key_;
std::string X509Files::crt_;

TEST_F(X509Files, CertificateFieldsAsTheToolReadsThem) {
  int st = -1;
  std::string text = run_capture({"openssl", "x509", "-in", crt_, "-noout", "-text"}, &st);
  ASSERT_EQ(0, st);
  for (const char* part :
       {"Version: 3 (0x2)", "Serial Number: 1 (0x1)", "Signature Algorithm: sha256WithRSAEncryption",
        "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)", "Issuer: CN = CA, O = mavex, C = CN",
        "Subject: CN = CA, O = mavex, C = CN", "CA:FALSE", "X509v3 Subject Key Identifier",
        "X509v3 Authority Key Identifier"}) {
    EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
  }
  EXPECT_EQ(std::string::npos, text.find("Key Usage"));
  const std::string year = std::to_string(1900 + [] {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    return t.tm_year;
  }());
  std::string dates = run_capture({"openssl", "x509", "-in", crt_, "-noout", "-dates"});
  EXPECT_NE(std::string::npos, dates.find("notBefore=Jan  1 00:00:00 " + year)) << dates;
  EXPECT_NE(std::string::npos,
            dates.find("notAfter=Dec 31 23:59:59 " + std::to_string(std::stoi(year) + 10)))
      << dates;
}

TEST_F(X509Files, VerifiesAgainstItselfAndMatchesTheKey) {
  int st = -1;
  std::string out = run_capture({"openssl", "verify", "-CAfile", crt_, crt_}, &st);
  EXPECT_EQ(0, st);
  EXPECT_NE(std::string::npos, out.find(": OK")) << out;
  std::string m1 = run_capture({"openssl", "x509", "-in", crt_, "-noout", "-modulus"});
  std::string m2 = run_capture({"openssl", "rsa", "-inform", "DER", "-in", key_, "-noout", "-modulus"});
  EXPECT_FALSE(m1.empty());
  EXPECT_EQ(m1, m2);
}

TEST_F(X509Files, KeyFileIsOwnerOnlyDer) {
  struct stat sk {};
  struct stat sc {};
  ASSERT_EQ(0, stat(key_.c_str(), &sk));
  ASSERT_EQ(0, stat(crt_.c_str(), &sc));
  EXPECT_EQ(0600u, sk.st_mode & 0777);
  EXPECT_NE(0u, sc.st_mode & 0044);
  std::string der = read_file(key_);
  ASSERT_FALSE(der.empty());
  EXPECT_EQ(0x30, static_cast<unsigned char>(der[0]));
  std::string pem = read_file(crt_);
  EXPECT_EQ(0, pem.rfind("-----BEGIN CERTIFICATE-----", 0));
  EXPECT_EQ(std::string::npos, pem.find('\0'));
}

TEST_F(X509Files, KeyFileThroughALinkIsRefused) {
  std::string target = dir_->sub("target");
  std::string link = dir_->sub("link.key");
  ASSERT_TRUE(qv_test::write_file(target, "keep"));
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  log_capture cap;
  EXPECT_EQ(-1, ssl_create_key_x509_file(link.c_str(), dir_->sub("other.crt").c_str()));
  EXPECT_EQ("keep", read_file(target));
  EXPECT_FALSE(qv_test::exists_nofollow(dir_->sub("other.crt")));
}

TEST_F(X509Files, ValidityFollowsTheYearAndAnOldClockFails) {
  char pem[4096];
  unsigned char der[4096];
  size_t dlen = sizeof(der);
  ASSERT_GT(ssl_create_pem_der(pem, sizeof(pem), der, &dlen), 0);
  char crt[4096];
  ASSERT_EQ(0, ssl_create_x509_year(pem, crt, sizeof(crt), 2030));
  std::string path = dir_->sub("y2030.crt");
  ASSERT_TRUE(qv_test::write_file(path, crt));
  std::string dates = run_capture({"openssl", "x509", "-in", path, "-noout", "-dates"});
  EXPECT_NE(std::string::npos, dates.find("notBefore=Jan  1 00:00:00 2030 GMT")) << dates;
  EXPECT_NE(std::string::npos, dates.find("notAfter=Dec 31 23:59:59 2040 GMT")) << dates;
  log_capture cap;
  EXPECT_EQ(-1, ssl_create_x509_year(pem, crt, sizeof(crt), 2023));
  EXPECT_TRUE(cap.has("Please set the correct time for the system"));
}

TEST(PemBody, Cases) {
  const std::string body = "TUFWRVg=";  // "MAVEX"
  struct row {
    std::string pem;
    int result;
    size_t len;
  } rows[] = {
      {"-----BEGIN X-----\n" + body + "\n-----END X-----\n", 0, 5},
      {"-----BEGIN X-----\r\n" + body + "\r\n-----END X-----\r\n", 0, 5},
      {"-----BEGIN X-----\nTU*WRVg=\n-----END X-----\n", MBEDTLS_ERR_BASE64_INVALID_CHARACTER, 0},
      {"-----BEGIN X-----\n-----END X-----\n", -1, 0},
      {body + "\n-----END X-----\n", -1, 0},
      {"-----BEGIN X-----\n" + body + "\n", -1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.pem);
    unsigned char out[16];
    size_t size = sizeof(out);
    EXPECT_EQ(r.result, pem_body_to_der(r.pem.data(), r.pem.size(), out, &size));
    if (r.result == 0) {
      EXPECT_EQ(r.len, size);
      EXPECT_EQ(0, memcmp(out, "MAVEX", 5));
    }
  }
  unsigned char small[4];
  size_t size = sizeof(small);
  std::string pem = "-----BEGIN X-----\n" + body + "\n-----END X-----\n";
  EXPECT_EQ(-1, pem_body_to_der(pem.data(), pem.size(), small, &size));
}

}  // namespace
